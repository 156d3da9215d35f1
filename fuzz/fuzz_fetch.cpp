// FETCH of every file of an arbitrary image, into a scratch directory that is
// emptied after each run.
#include "fetch.h"
#include "fuzzsupport.h"
#include "memorydrive.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  const std::string& dir = eos::fuzz::scratchDir("/tmp");
  static const bool ready = ::chdir(dir.c_str()) == 0;
  if (!ready)
    std::abort();
  eos::testing::MemoryDrive drive(eos::fuzz::imageFrom(data, size, 160 * 1024));
  eos::testing::ScopedSectorService use(drive);
  eos::fuzz::callMain(eos::fetch::main, {"FETCH", "*"});
  eos::fuzz::callMain(eos::fetch::main, {"FETCH", ""});
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(entry.path());
  return 0;
}
