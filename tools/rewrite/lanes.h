// Sixteen bytes side by side in one vector register (GCC's and Clang's vector
// extension), for the converters' inner loops: they test and move text a
// vector at a time and fall back to single bytes only where a byte of
// interest lies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace eos::rewrite {

using Lanes = uint8_t __attribute__((vector_size(16)));
constexpr int kLanes = sizeof(Lanes);

inline Lanes loadLanes(const uint8_t* p) {
  Lanes lanes;
  std::memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

// Lanes 0 to n - 1 set (all bits), the others clear; n from 0 to 16. Read
// off a run of set bytes followed by clear ones.
inline Lanes lanesBelow(int n) {
  static constexpr uint8_t ramp[2 * kLanes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return loadLanes(ramp + kLanes - n);
}

inline Lanes splat(uint8_t byte) { return Lanes{} + byte; }

inline void storeLanes(uint8_t* p, Lanes lanes) { std::memcpy(p, &lanes, sizeof lanes); }

// Bit n set for each lane n that a comparison found true (all its bits set).
inline unsigned laneMask(Lanes isTrue) {
#ifdef __SSE2__
  return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(isTrue)));
#else
  unsigned mask = 0;
  for (int n = 0; n < kLanes; ++n)
    mask |= (isTrue[n] & 1u) << n;
  return mask;
#endif
}

// The lowest lane set in mask; limit when none below it is.
inline int firstLane(unsigned mask, int limit = kLanes) { return std::countr_zero(mask | 1u << limit); }

// Lane n takes the picked lane n of a, the others those of b.
inline Lanes pick(Lanes picked, Lanes a, Lanes b) { return (a & picked) | (b & ~picked); }

// The lanes one place down (lane n takes lane n + 1) and up (n takes n - 1).
inline Lanes shiftDown(Lanes a) {
  return __builtin_shufflevector(a, Lanes{}, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
}
inline Lanes shiftUp(Lanes a) {
  return __builtin_shufflevector(a, Lanes{}, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
}

} // namespace eos::rewrite
