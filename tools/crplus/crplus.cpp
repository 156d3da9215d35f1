#include "crplus.h"

#include "rewrite.h"
#include "tool.h"

#include <cstdio>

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
  // Every byte is copied and a line feed is written after it; the output
  // moves past that line feed only behind a carriage return. Input comes in
  // runs of at most half a chunk so that the doubled run fits the room.
  void transform(rewrite::Source& in, rewrite::Output& out) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (in.next(data, n, rewrite::kChunk / 2)) {
      uint8_t* to = out.room(2 * n);
      if (to == nullptr)
        return;
      size_t put = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t inChar = data[i];
        to[put] = inChar;
        to[put + 1] = '\n';
        put += inChar == '\r' ? 2 : 1;
      }
      out.used(put);
    }
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrPlus steps;
  return rewrite::run(argc, argv, usage, steps);
}

} // namespace eos::crplus
