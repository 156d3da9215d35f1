/*
 * Rewrites a host file without its line feeds, run by run. The shared rewrite code calls
 * transform, which takes runs from the source and reserves output room before filling it. It ends
 * when the source runs dry or no room is given.
 */
#include "cronly.h"

#include "lanes.h"
#include "rewrite.h"
#include "tool.h"

#include <cstdio>

namespace eos::cronly {

namespace {

constexpr const char* version = "1.00";

using rewrite::kLanes;
using rewrite::Lanes;

void usage() {
  std::printf("\nCRONLY %s - %s\n", version, kAttribution);
  std::puts("\nUsage: CRONLY <infile>");
  std::puts("Removes all linefeeds from the source file.");
}

struct CrOnly : rewrite::Steps {
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (inFile.next(data, n)) {
      uint8_t* const start = outFile.room(n);
      if (start == nullptr)
        return;
      // Dropping bytes never lengthens a run, so room for n is enough: "a\r\n" reserves 3 and
      // counts 2 as used.
      outFile.used(static_cast<size_t>(dropLineFeeds(data, n, start) - start));
    }
  }

  // Sixteen bytes at a time, the line feeds among them left out. Writes no
  // further than to + n.
  static uint8_t* dropLineFeeds(const uint8_t* from, size_t n, uint8_t* to) {
    const uint8_t* const end = from + n;
    while (end - from >= kLanes) {
      const Lanes bytes = rewrite::loadLanes(from);
      from += rewrite::storeKept(bytes, rewrite::laneMask(bytes == '\n'), to);
    }
    // Fewer than kLanes bytes remain, and a full load would read past end.
    for (; from < end; ++from) {
      if (*from != '\n')
        *to++ = *from;
    }
    return to;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrOnly steps;
  return rewrite::run(argc, argv, usage, steps);
}

const Tool tool{"CRONLY", version, usage, main};

} // namespace eos::cronly
