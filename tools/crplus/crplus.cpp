#include "crplus.h"

#include "rewrite.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace eos::crplus {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("\nCRPLUS %s - %s\n", version, kAttribution);
  std::puts("\nUsage: CRPLUS <infile>");
  std::puts("Adds a line feed for every carraige return");
  std::puts("found in the source file.");
}

struct CrPlus : rewrite::Steps {
  // Copies the runs up to and including each carriage return, a line feed
  // behind each. Input comes in runs of at most half a chunk so that even a
  // run of carriage returns alone fits the room.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (inFile.next(data, n, rewrite::kChunk / 2)) {
      uint8_t* const start = outFile.room(2 * n);
      if (start == nullptr)
        return;
      uint8_t* to = start;
      const uint8_t* const end = data + n;
      while (data < end) {
        const auto* cr = static_cast<const uint8_t*>(std::memchr(data, '\r', static_cast<size_t>(end - data)));
        if (cr == nullptr) {
          to = std::copy(data, end, to);
          break;
        }
        to = std::copy(data, cr + 1, to);
        *to++ = '\n';
        data = cr + 1;
      }
      outFile.used(static_cast<size_t>(to - start));
    }
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrPlus steps;
  return rewrite::run(argc, argv, usage, steps);
}

} // namespace eos::crplus
