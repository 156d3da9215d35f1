#include "cronly.h"

#include "rewrite.h"
#include "tool.h"

#include <cstdio>

namespace eos::cronly {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("\nCRONLY %s - %s\n", version, kAttribution);
  std::puts("\nUsage: CRONLY <infile>");
  std::puts("Removes all linefeeds from the source file.");
}

struct CrOnly : rewrite::Steps {
  // Every byte is stored; the output moves past it unless it is a line feed,
  // which the next byte then overwrites.
  void transform(rewrite::Source& in, rewrite::Output& out) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (in.next(data, n)) {
      uint8_t* to = out.room(n);
      if (to == nullptr)
        return;
      size_t put = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t inChar = data[i];
        to[put] = inChar;
        put += inChar != '\n';
      }
      out.used(put);
    }
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrOnly steps;
  return rewrite::run(argc, argv, usage, steps);
}

} // namespace eos::cronly
