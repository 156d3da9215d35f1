#include "crplus.h"

#include "lanes.h"
#include "rewrite.h"
#include "tool.h"

#include <cstdio>

namespace eos::crplus {

namespace {

constexpr const char* version = "1.00";

using rewrite::kLanes;
using rewrite::Lanes;

void usage() {
  std::printf("\nCRPLUS %s - %s\n", version, kAttribution);
  std::puts("\nUsage: CRPLUS <infile>");
  std::puts("Adds a line feed for every carraige return");
  std::puts("found in the source file.");
}

// The room below which the temporary file's buffer is written out.
constexpr size_t kLeastRoom = 4096;

struct CrPlus : rewrite::Steps {
  // A run grows to at most twice its length: the runs taken fit the room the
  // buffer has left, so that it goes out nearly full.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    const uint8_t* data = nullptr;
    size_t n = 0;
    for (;;) {
      uint8_t* const start = outFile.room(kLeastRoom);
      if (start == nullptr || !inFile.next(data, n, outFile.roomLeft() / 2))
        return;
      outFile.used(static_cast<size_t>(addLineFeeds(data, n, start) - start));
    }
  }

  // Fifteen bytes at a time, loaded as sixteen: after a carriage return among
  // them the bytes move up a lane and a line feed takes the lane they leave.
  // That takes the fifteen or, with a second carriage return among them, the
  // bytes before that one. Writes no further than to + 2 * n.
  static uint8_t* addLineFeeds(const uint8_t* from, size_t n, uint8_t* to) {
    constexpr int kTaken = kLanes - 1;
    const Lanes lineFeeds = rewrite::splat('\n');
    const uint8_t* const end = from + n;
    while (end - from >= kLanes) {
      const Lanes bytes = rewrite::loadLanes(from);
      const unsigned returns = rewrite::laneMask(bytes == '\r') & ((1u << kTaken) - 1);
      const Lanes upToFirst = rewrite::lanesBelow(rewrite::firstLane(returns, kTaken) + 1);
      // The first one's lane, moved up, holds the line feed.
      const Lanes movedUp = rewrite::shiftUp(rewrite::pick(upToFirst, lineFeeds, bytes));
      rewrite::storeLanes(to, rewrite::pick(upToFirst, bytes, movedUp));
      const unsigned others = returns & (returns - 1);
      if (others == 0) {
        to += kTaken + (returns != 0);
        from += kTaken;
      } else {
        const int second = rewrite::firstLane(others);
        to += second + 1;
        from += second;
      }
    }
    for (; from < end; ++from) {
      *to++ = *from;
      if (*from == '\r')
        *to++ = '\n';
    }
    return to;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  CrPlus steps;
  return rewrite::run(argc, argv, usage, steps);
}

const Tool tool{"CRPLUS", version, usage, main};

} // namespace eos::crplus
