// WPCONV on arbitrary bytes: the header check, the margins, the wrapping and
// the in-place rewrite, on a file named by its absolute path in a scratch
// directory in memory.
#include "fuzzsupport.h"
#include "wpconv.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  static const std::string doc = eos::fuzz::scratchDir() + "/doc";
  // WPCONV makes its temporary file beside the document.
  static const std::string temp = eos::fuzz::scratchDir() + "/xxxcbxxx.tmp";
  std::FILE* f = std::fopen(doc.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
    std::abort();
  eos::fuzz::callMain(eos::wpconv::main, {"WPCONV", doc.c_str()});
  // Whatever happened, no temporary file is left behind.
  if (::access(temp.c_str(), F_OK) == 0)
    std::abort();
  return 0;
}
