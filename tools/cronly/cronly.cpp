#include "cronly.h"

#include "rewrite.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace eos::cronly {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("\nCRONLY %s - %s\n", version, kAttribution);
  std::puts("\nUsage: CRONLY <infile>");
  std::puts("Removes all linefeeds from the source file.");
}

struct CrOnly : rewrite::Steps {
  // Copies the runs between line feeds.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (inFile.next(data, n)) {
      uint8_t* const start = outFile.room(n);
      if (start == nullptr)
        return;
      uint8_t* to = start;
      const uint8_t* const end = data + n;
      while (data < end) {
        const auto* lineFeed = static_cast<const uint8_t*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const uint8_t* const stop = lineFeed == nullptr ? end : lineFeed;
        to = std::copy(data, stop, to);
        data = lineFeed == nullptr ? end : lineFeed + 1;
      }
      outFile.used(static_cast<size_t>(to - start));
    }
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrOnly steps;
  return rewrite::run(argc, argv, usage, steps);
}

} // namespace eos::cronly
