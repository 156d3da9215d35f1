// Where the two 512-byte halves of a 1024-byte EOS block lie on the diskette.
#pragma once

#include "medium.h"

#include <array>
#include <cstdint>
#include <span>

namespace eos {

using Block = std::array<uint8_t, kBlockSize>;

struct BlockPlace {
  int head;
  int track;
  int firstSector;  // holds bytes 0-511
  int secondSector; // holds bytes 512-1023
};

// Four blocks to a track, head 0 first; within a track the halves are
// interleaved so that the two halves of a block are never adjacent sectors.
// Not range-checked: a block past 319 maps to head 1, track 40 or more,
// which the sector service finds only in an image large enough to hold it.
constexpr BlockPlace blockPlace(int16_t blockNum) {
  int track = blockNum / 4;
  int head = 0;
  if (track > 39) {
    head = 1;
    track -= 40;
  }
  int k = blockNum % 4;
  int first = 2 * k + 1;
  int second = first + 5;
  if (second > 8)
    second -= 8;
  return {head, track, first, second};
}

inline std::span<uint8_t, 512> firstHalf(Block& b) { return std::span<uint8_t, 512>(b.data(), 512); }
inline std::span<uint8_t, 512> secondHalf(Block& b) { return std::span<uint8_t, 512>(b.data() + 512, 512); }
inline std::span<const uint8_t, 512> firstHalf(const Block& b) {
  return std::span<const uint8_t, 512>(b.data(), 512);
}
inline std::span<const uint8_t, 512> secondHalf(const Block& b) {
  return std::span<const uint8_t, 512>(b.data() + 512, 512);
}

// A sector operation tried at most three times, one right after the other,
// with no reset between: the status of the last try.
template <typename Op> uint16_t threeTries(Op op) {
  uint8_t status = 0;
  for (int tries = 3; tries > 0; --tries) {
    status = op();
    if (status == 0)
      break;
  }
  return status;
}

} // namespace eos
