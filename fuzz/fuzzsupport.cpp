/*
 * Builds in-memory drives from fuzz input and runs program mains in the same process. loadDrive
 * reads the medium from the first byte and pads the image with zeros up to the extent a target
 * needs; driveFrom does this on a new drive. The scratch directory is set up once and shared by
 * later inputs.
 */
#include "fuzzsupport.h"

#include "blockmap.h"
#include "eosdir.h"
#include "medium.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace eos::fuzz {

namespace {

// The bytes an extent takes on a medium. Directory blocks 1 to 8 fill the
// first three tracks of a disk (four blocks a track) and the first nine
// blocks of a data pack.
size_t extentSize(Medium medium, Extent extent) {
  int64_t blocks = 0;
  if (medium == Medium::DataPack)
    blocks = extent == Extent::Volume ? kDataPackBlocks : kMaxDirBlocks + 1;
  else
    blocks = extent == Extent::Volume ? 160 : (kMaxDirBlocks / 4 + 1) * 4;
  return static_cast<size_t>(blocks) * kBlockSize;
}

} // namespace

eos::testing::MemoryDrive driveFrom(const uint8_t* data, size_t size, Extent extent) {
  eos::testing::MemoryDrive drive({});
  loadDrive(drive, data, size, extent);
  return drive;
}

void loadDrive(eos::testing::MemoryDrive& drive, const uint8_t* data, size_t size, Extent extent) {
  // Only bit 0 picks the medium, so a target may use the other bits itself.
  const Medium medium = size > 0 && (data[0] & 1) != 0 ? Medium::DataPack : Medium::Disk;
  if (size > 0) {
    ++data;
    --size;
  }
  drive.restart(medium);
  // An input longer than the extent is kept whole.
  drive.image.assign(std::max(size, extentSize(medium, extent)), 0);
  std::copy_n(data, size, drive.image.begin());
}

int callMain(int (*main)(int, char**), std::initializer_list<const char*> args) {
  // main takes writable strings, so it gets copies, all made before their addresses are taken.
  std::vector<std::string> copies(args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return main(static_cast<int>(copies.size()), argv.data());
}

const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/dev/shm/fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    return tmpl;
  }();
  // Registered after dir is built, so the handler runs before dir is destroyed.
  static const bool cleanup = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)cleanup;
  return dir;
}

void quietStdout() {
  static bool done = false;
  if (!done && std::freopen("/dev/null", "w", stdout) != nullptr)
    done = true;
}

} // namespace eos::fuzz
