// The volume check and SQUEEZE on an arbitrary image, a disk or a data pack
// as the input's first byte says (see fuzzsupport.h), then CHKVOL and
// CHKVOL -r on it. Besides what the sanitizers catch: a volume the check
// calls sound is squeezed, and every squeeze keeps each listed file's
// bytes, names and order and leaves a volume the check calls sound, with
// and without -t.
#include "chkvol.h"
#include "eosdir.h"
#include "filestore.h"
#include "fuzzsupport.h"
#include "readblk.h"
#include "squeeze.h"
#include "volcheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using eos::Directory;
using Files = std::vector<std::pair<std::array<uint8_t, eos::kNameSize>, std::string>>;

// The listed files of the loaded directory, in directory order, with their
// bytes as FETCH copies them; false when a block of one cannot be read.
bool listedFiles(const Directory& dir, Files& files) {
  eos::Block buffer{};
  const int hole = eos::findFreeSpace(dir);
  for (int i = 3; i < hole; ++i) {
    const eos::EOS_FCB& fcb = dir[i];
    if (fcb.isDeleted())
      continue;
    std::string data;
    for (uint32_t b = 0; b < fcb.blocksUsed; ++b) {
      if (eos::readBlock(eos::fileBlock(fcb, b), buffer) != 0)
        return false;
      data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(eos::bytesInBlock(fcb, b)));
    }
    files.emplace_back(fcb.fileName, std::move(data));
  }
  return true;
}

void fail(const char* why) {
  std::fprintf(stderr, "fuzz_volume: %s\n", why);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  static eos::testing::MemoryDrive drive({});
  eos::fuzz::loadDrive(drive, data, size, eos::fuzz::Extent::Volume);
  const eos::Medium medium = drive.medium;
  const int64_t blocks = eos::imageBlocks(medium, static_cast<int64_t>(drive.image.size()));
  {
    eos::testing::ScopedSectorService use(drive);
    Directory dir{};
    eos::Block buffer{};
    if (eos::readDirectory(dir, buffer, eos::DirReport::Silent) != 1)
      return 0;
    const eos::VolumeCheck check = eos::checkVolume(dir, blocks);
    Files before;
    const bool readable = listedFiles(dir, before);

    for (const bool trim : {false, true}) {
      eos::squeeze::Squeezed out;
      const int squeezed = eos::squeeze::prepare(dir, blocks, trim, out);
      if (!squeezed) {
        if (check.sound())
          fail("a volume the check calls sound was not squeezed");
        continue;
      }
      eos::squeeze::report(out);
      if (!readable)
        fail("squeezed a volume with a file that cannot be read");
      std::vector<uint8_t> image = drive.image;
      if (!eos::squeeze::placeBlocks(out.blocks, medium, image))
        fail("the squeezed volume does not fit in the image");

      eos::testing::MemoryDrive result(std::move(image), medium);
      eos::testing::ScopedSectorService useResult(result);
      Directory now{};
      if (eos::readDirectory(now, buffer, eos::DirReport::Silent) != 1)
        fail("the squeezed directory does not load");
      if (!eos::checkVolume(now, blocks).sound())
        fail("the check finds fault with the squeezed volume");
      Files after;
      if (!listedFiles(now, after) || after != before)
        fail("the squeeze changed the listed files");
    }
  }
  // The program that prints the check, and its repair, on the same image.
  eos::testing::ScopedSectorService use(drive);
  eos::fuzz::callMain(eos::chkvol::main, {"CHKVOL"});
  eos::fuzz::callMain(eos::chkvol::main, {"CHKVOL", "-r"});
  return 0;
}
