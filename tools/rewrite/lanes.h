// Sixteen bytes side by side in one vector register (GCC's and Clang's vector
// extension), and blocks of sixty-four, for the converters' inner loops: they
// test and move text a vector at a time and fall back to single bytes only
// where a byte of interest lies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
// x86 processors may have AVX-512, which is looked for when the program runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define EOS_LANES_AVX512 1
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

// Stores sixteen bytes at to with the lanes set in dropped left out: after
// the first of them the bytes move down a lane over it. That takes the
// sixteen or, with a second dropped lane, the bytes before that one. Returns
// how many bytes were taken, and moves to past those kept.
inline int storeKept(Lanes bytes, unsigned dropped, uint8_t*& to) {
  storeLanes(to, pick(lanesBelow(firstLane(dropped)), bytes, shiftDown(bytes)));
  const unsigned others = dropped & (dropped - 1);
  if (others == 0) {
    to += kLanes - (dropped != 0);
    return kLanes;
  }
  const int second = firstLane(others);
  to += second - 1;
  return second;
}

// Sixty-four bytes at a time, as blocks whose comparisons give the bits of
// one 64-bit word. Blocks holds them in four vectors of lanes, for any
// processor; Avx512Blocks holds them in one register, for code compiled for
// EOS_TARGET_AVX512 and run where hasAvx512() tells.
struct Blocks {
  struct Block {
    Lanes part[4];
  };
  static constexpr int kSize = sizeof(Block);

  static Block load(const uint8_t* p) {
    return {{loadLanes(p), loadLanes(p + kLanes), loadLanes(p + 2 * kLanes), loadLanes(p + 3 * kLanes)}};
  }
  static void store(uint8_t* p, const Block& block) {
    storeLanes(p, block.part[0]);
    storeLanes(p + kLanes, block.part[1]);
    storeLanes(p + 2 * kLanes, block.part[2]);
    storeLanes(p + 3 * kLanes, block.part[3]);
  }
  static Block splat(uint8_t byte) {
    const Lanes lanes = rewrite::splat(byte);
    return {{lanes, lanes, lanes, lanes}};
  }
  // Bit n set for each byte n of the block that equals byte.
  static uint64_t equal(const Block& block, uint8_t byte) {
    return uint64_t{laneMask(block.part[0] == byte)} | uint64_t{laneMask(block.part[1] == byte)} << kLanes |
           uint64_t{laneMask(block.part[2] == byte)} << 2 * kLanes |
           uint64_t{laneMask(block.part[3] == byte)} << 3 * kLanes;
  }
};

#ifdef EOS_LANES_AVX512
// The subsets of AVX-512 that the converters use, with the bit instructions
// that the compiler takes for counts and shifts.
#define EOS_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))

inline bool hasAvx512() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

struct Avx512Blocks {
  // The register in a struct, which code compiled for any processor may
  // pass on as it does any other, as the same template is instantiated for
  // both kinds of blocks.
  struct Block {
    __m512i bytes;
  };
  static constexpr int kSize = sizeof(Block);

  EOS_TARGET_AVX512 static Block load(const uint8_t* p) { return {_mm512_loadu_si512(p)}; }
  EOS_TARGET_AVX512 static void store(uint8_t* p, Block block) { _mm512_storeu_si512(p, block.bytes); }
  EOS_TARGET_AVX512 static Block splat(uint8_t byte) { return {_mm512_set1_epi8(static_cast<char>(byte))}; }
  EOS_TARGET_AVX512 static uint64_t equal(Block block, uint8_t byte) {
    return _mm512_cmpeq_epi8_mask(block.bytes, _mm512_set1_epi8(static_cast<char>(byte)));
  }
};
#endif

} // namespace eos::rewrite
