// Loads a directory from arbitrary bytes and lists it in both forms, on a
// disk or a data pack as the input's first byte says (see fuzzsupport.h).
#include "catalog.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  eos::testing::MemoryDrive drive = eos::fuzz::driveFrom(data, size, eos::fuzz::Extent::Directory);
  eos::testing::ScopedSectorService use(drive);
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG", "-d"});
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG", "-l", "-d"});
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG"});
  return 0;
}
