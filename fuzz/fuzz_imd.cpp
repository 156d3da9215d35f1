// The programs through the libdsk drive: the input's disk image (see
// fuzzsupport.h), written out by libdsk as an ImageDisk image with one
// sector left out where the input's second byte says, then listed, dumped,
// checked, stored to and erased from through the image drive, its copy and
// rename included.
#include "catalog.h"
#include "chkvol.h"
#include "erase.h"
#include "fuzzsupport.h"
#include "peek.h"
#include "stow.h"
#include "sector.h"

#include <cstddef> // libdsk.h uses size_t without including it
#include <libdsk.h>
#include <cstdio>
#include <string>

namespace {

constexpr int kTracks = 40;
constexpr int kSectors = 8;

void quiet(const char*) {}
void quietEnd() {}

// The image's first 160 blocks, one side of a diskette; the sector
// `missing` (of 320) has no data.
bool writeImageDisk(const std::string& path, const std::vector<uint8_t>& image, int missing) {
  dsk_reportfunc_set(quiet, quietEnd);
  DSK_PDRIVER disk = nullptr;
  if (dsk_creat(&disk, path.c_str(), "imd", nullptr) != DSK_ERR_OK)
    return false;
  DSK_GEOMETRY geometry {};
  dg_stdformat(&geometry, FMT_160K, nullptr, nullptr);
  bool ok = true;
  for (int track = 0; track < kTracks && ok; ++track) {
    DSK_FORMAT ids[kSectors];
    int count = 0;
    for (int s = 1; s <= kSectors; ++s)
      if (track * kSectors + s - 1 != missing)
        ids[count++] = DSK_FORMAT{static_cast<dsk_pcyl_t>(track), 0, static_cast<dsk_psect_t>(s), size_t{512}};
    geometry.dg_sectors = static_cast<dsk_psect_t>(count);
    ok = dsk_pformat(disk, &geometry, track, 0, ids, 0xe5) == DSK_ERR_OK;
    for (int i = 0; i < count && ok; ++i)
      ok = dsk_pwrite(disk, &geometry, image.data() + (static_cast<size_t>(track) * kSectors + ids[i].fmt_sector - 1) * 512,
                      track, 0, ids[i].fmt_sector) == DSK_ERR_OK;
  }
  return dsk_close(&disk) == DSK_ERR_OK && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  static eos::testing::MemoryDrive drive({});
  eos::fuzz::loadDrive(drive, data, size, eos::fuzz::Extent::Volume);
  if (drive.image.size() < size_t{kTracks} * kSectors * 512)
    return 0;
  static const std::string path = eos::fuzz::scratchDir() + "/disk.imd";
  if (!writeImageDisk(path, drive.image, size > 1 ? data[1] + (data[0] & 0x40 ? 256 : 0) : -1))
    return 0;
  // Each run opens the image anew, as a program's own run does.
  const auto run = [](int (*main)(int, char**), std::initializer_list<const char*> args) {
    eos::setDriveImage(path.c_str());
    eos::fuzz::callMain(main, args);
  };
  static const std::string note = eos::fuzz::scratchDir() + "/n.txt";
  if (FILE* f = std::fopen(note.c_str(), "wb")) {
    std::fputs("a note\r", f);
    std::fclose(f);
  }
  run(eos::catalog::main, {"CATALOG", "-l", "-d"});
  run(eos::peek::main, {"PEEK", "1"});
  run(eos::chkvol::main, {"CHKVOL"});
  run(eos::stow::main, {"STOW", note.c_str()});
  run(eos::erase::main, {"ERASE", "n.txt"});
  eos::setDriveImage(nullptr);
  return 0;
}
