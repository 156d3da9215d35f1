// ERASE and STOW on an arbitrary image, a disk or a data pack as the input's
// first byte says (see fuzzsupport.h): the directory they change and store
// back, and the blocks STOW writes, whatever the entries say.
#include "erase.h"
#include "fuzzsupport.h"
#include "stow.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Two host files for STOW, made once: one of two blocks and an empty one.
const std::string& scratch() {
  static const std::string dir = [] {
    const std::string d = eos::fuzz::scratchDir();
    std::FILE* f = std::fopen((d + "/F").c_str(), "wb");
    std::FILE* e = std::fopen((d + "/E").c_str(), "wb");
    if (f == nullptr || e == nullptr)
      std::abort();
    for (int i = 0; i < 1500; ++i)
      std::fputc(i & 0xFF, f);
    std::fclose(f);
    std::fclose(e);
    return d;
  }();
  return dir;
}

// The characters of entry 3's name as the image holds it: block 1's first
// half is the image's third sector on both media.
std::string entryThreeName(const std::vector<uint8_t>& image) {
  std::string name;
  for (size_t i = 1024 + 3 * 26; i < 1024 + 3 * 26 + 11 && image[i] != 0x03 && image[i] != 0; ++i)
    name += static_cast<char>(image[i]);
  return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  const std::string& dir = scratch();
  eos::testing::MemoryDrive drive = eos::fuzz::driveFrom(data, size, eos::fuzz::Extent::Volume);
  eos::testing::ScopedSectorService use(drive);
  const std::string name = entryThreeName(drive.image);
  eos::fuzz::callMain(eos::erase::main, {"ERASE", name.c_str()});
  eos::fuzz::callMain(eos::erase::main, {"ERASE", "BOOT"});
  eos::fuzz::callMain(eos::stow::main, {"STOW", (dir + "/F").c_str()});
  eos::fuzz::callMain(eos::stow::main, {"STOW", (dir + "/*").c_str(), "-T:x"});
  eos::fuzz::callMain(eos::stow::main, {"STOW", (dir + "/E").c_str(), name.c_str()});
  return 0;
}
