// Loads a directory from arbitrary bytes and lists it in both forms.
#include "catalog.h"
#include "fuzzsupport.h"
#include "memorydrive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  // Directory blocks 1 to 8 lie in the first three tracks, 12 KiB.
  eos::testing::MemoryDrive drive(eos::fuzz::imageFrom(data, size, 12 * 1024));
  eos::testing::ScopedSectorService use(drive);
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG", "-d"});
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG", "-l", "-d"});
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG"});
  return 0;
}
