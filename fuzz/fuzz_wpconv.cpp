// WPCONV on arbitrary bytes: the header check, the margins, the wrapping and
// the in-place rewrite, on a file in a scratch directory in memory.
#include "fuzzsupport.h"
#include "wpconv.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  static const bool ready = ::chdir(eos::fuzz::scratchDir("/dev/shm").c_str()) == 0;
  if (!ready)
    std::abort();
  std::FILE* f = std::fopen("doc", "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
    std::abort();
  eos::fuzz::callMain(eos::wpconv::main, {"WPCONV", "doc"});
  // Whatever happened, no temporary file is left behind.
  if (::access("xxxcbxxx.tmp", F_OK) == 0)
    std::abort();
  return 0;
}
