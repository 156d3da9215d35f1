#include "wpconv.h"

#include "lanes.h"
#include "rewrite.h"
#include "tool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace eos::wpconv {

namespace {

constexpr const char* version = "1.00";

// The widest right margin that a line of 256 bytes holds: columns 0 to
// rightMargin + 1 and the NUL after them, as the conversion was made for.
constexpr int kMaxRightMargin = 253;

void usage() {
  std::printf("WPCONV %s - %s\n", version, kAttribution);
  std::puts("\nUsage: WPCONV <infile>");
  std::puts("Converts a SmartWriter file to a DOS text file.");
}

// Ends the header check: a short file gets the message, a read error none
// (the rewrite reports it).
bool refuse(const rewrite::Source& inFile, const char* message) {
  if (!inFile.failed())
    std::puts(message);
  return false;
}

using rewrite::kLanes;
using rewrite::Lanes;

// The conversion takes two passes over each run of the source. The first
// stages the text: bit 7 cleared, the dropped codes left out and a form feed
// turned into a carriage return, so that every staged byte is a character of
// a line or a line end; it marks the line ends and the spaces in bitmaps. A
// line is then a stretch of the staged text, cut where a line end or a break
// falls; a break carries nothing over, as the carried word is where the next
// line starts. The second pass lays the lines out one at a time: it copies
// all the text that a line may hold, and finds from the bitmaps its first
// line end and its last space, and from those where it ends. What holds up
// the next line is only that search, a few loads and bit counts long, and
// not the copy, nor the bytes of the line one by one.

// The longest stretch of staged text that a line is cut from: the columns
// from the margin to rightMargin + 1, which holds the character that breaks
// the line.
constexpr size_t kMaxWindow = kMaxRightMargin + 2;

// The source is staged in runs this long, which stay in the first-level
// cache until their lines are laid out.
constexpr size_t kStageRun = 16 * 1024;

// Text is staged, marked and copied in blocks of 64 bytes. A line's copy
// reaches this far into the output from where the line starts.
constexpr size_t kBlock = rewrite::Blocks::kSize;
constexpr size_t kLineReach = kMaxWindow + 2 * kBlock;

// The bitmaps are read 64 bits at a time from any byte, of which 56 from a
// given bit on, or back from it, are whole: a line's window is read in
// pieces of that many.
constexpr unsigned kBitsRead = 56;

// The spaces are read back from the end of a line's window to the piece
// before its start, which reaches this far before the first staged byte.
constexpr size_t kSpacesFrom = 8;

// The unfinished line and a run after it, with room for the reach of the
// last line's window, and their marks. Bytes and marks past the staged text
// are stale: a window reaches them only at the end of the source, and then
// only past the line end that closes its line.
struct Staged {
  static constexpr size_t kSize = (kMaxWindow + kStageRun + kLineReach + kBlock - 1) / kBlock * kBlock;
  uint8_t text[kSize];
  uint8_t ends[kSize / 8 + 8];             // bit n % 8 of byte n / 8 set for a line end at text[n]
  uint8_t spaces[kSpacesFrom + kSize / 8]; // the same from kSpacesFrom on for a space
};

// The margins as the lay-out takes them.
struct Lines {
  size_t margin; // the spaces that begin a line
  size_t room;   // the characters it holds before the one that breaks it
};

uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Marks the line ends and the spaces among the first n staged bytes.
template <class Blocks>
void markWith(Staged& staged, size_t n) {
  for (size_t at = 0; at < n; at += kBlock) {
    const auto block = Blocks::load(staged.text + at);
    const uint64_t ends = Blocks::equal(block, '\r');
    const uint64_t spaces = Blocks::equal(block, ' ');
    std::memcpy(staged.ends + at / 8, &ends, sizeof ends);
    std::memcpy(staged.spaces + kSpacesFrom + at / 8, &spaces, sizeof spaces);
  }
}

// Lays out the lines of staged text that start from at up to stop, while the
// output has room from out up to limit. Returns where the next line starts.
// A line's window, its room and the character after it, takes kWords pieces
// of the bitmaps.
template <class Blocks, unsigned kWords>
size_t layOutWith(const Staged& staged, size_t at, size_t stop, uint8_t*& out, const uint8_t* limit,
                  const Lines& lines) {
  constexpr size_t kBlocks = (std::min<size_t>(kWords * kBitsRead, kMaxWindow) + kBlock - 1) / kBlock;
  constexpr uint64_t kEndSentinel = uint64_t{1} << kBitsRead;
  constexpr uint64_t kSpaceSentinel = uint64_t{1} << (63 - kBitsRead);
  const size_t margin = lines.margin;
  const size_t room = lines.room;
  const size_t window = room + 1;
  const auto marginSpaces = Blocks::splat(' ');
  uint8_t* to = out;
  while (at < stop && to <= limit) {
    for (size_t column = 0; column < margin; column += kBlock)
      Blocks::store(to + column, marginSpaces);
    to += margin;
#pragma GCC unroll 4
    for (size_t block = 0; block < kBlocks; ++block)
      Blocks::store(to + block * kBlock, Blocks::load(staged.text + at + block * kBlock));
    // The first line end, a piece at a time from the window's start, and the
    // last space, a piece at a time back from its end. A bit set past each
    // piece ends the count in it where the piece ends, and a count that gets
    // there goes on into the next piece. A space found before the window
    // counts as none.
    const uint8_t* const endBits = staged.ends + at / 8;
    const size_t shift = at % 8;
    size_t lineEnd = static_cast<size_t>(std::countr_zero(load64(endBits) >> shift | kEndSentinel));
    const size_t last = at + window - 1;
    const uint8_t* const spaceBits = staged.spaces + kSpacesFrom + last / 8 - 7;
    const size_t up = 7 - last % 8;
    size_t gap = static_cast<size_t>(std::countl_zero(load64(spaceBits) << up | kSpaceSentinel));
#pragma GCC unroll 4
    for (unsigned word = 1; word < kWords; ++word) {
      const size_t moreToEnd =
          static_cast<size_t>(std::countr_zero(load64(endBits + word * 7) >> shift | kEndSentinel));
      lineEnd = lineEnd == word * kBitsRead ? lineEnd + moreToEnd : lineEnd;
      const size_t moreGap =
          static_cast<size_t>(std::countl_zero(load64(spaceBits - word * 7) << up | kSpaceSentinel));
      gap = gap == word * kBitsRead ? gap + moreGap : gap;
    }
    // A line end closes the line; else it breaks after its last space, or
    // after its room when it has none. A branch, which is often mispredicted
    // but lets the next line start before this one is done, is the quicker.
    size_t length = lineEnd;
    size_t next = lineEnd + 1;
    if (lineEnd >= window) [[unlikely]]
      length = next = gap < window ? window - gap : room;
    std::memcpy(to + length, "\r\n", 2);
    to += length + 2;
    at += next;
  }
  out = to;
  return at;
}

// The lay-out for the number of pieces that a line's window takes.
template <class Blocks>
size_t layOutFor(const Staged& staged, size_t at, size_t stop, uint8_t*& out, const uint8_t* limit,
                 const Lines& lines) {
  static_assert(kMaxWindow <= 5 * kBitsRead);
  switch (lines.room / kBitsRead) {
  case 0:
    return layOutWith<Blocks, 1>(staged, at, stop, out, limit, lines);
  case 1:
    return layOutWith<Blocks, 2>(staged, at, stop, out, limit, lines);
  case 2:
    return layOutWith<Blocks, 3>(staged, at, stop, out, limit, lines);
  case 3:
    return layOutWith<Blocks, 4>(staged, at, stop, out, limit, lines);
  default:
    return layOutWith<Blocks, 5>(staged, at, stop, out, limit, lines);
  }
}

// Sixteen bytes at a time, the dropped codes among them left out.
uint8_t* stageText(const uint8_t* from, size_t n, uint8_t* to) {
  const uint8_t* const end = from + n;
  while (end - from >= kLanes) {
    Lanes bytes = rewrite::loadLanes(from) & 0x7F;
    const Lanes ends = (bytes | 1) == '\r'; // a form feed, 0x0C, too
    bytes |= ends & 1;
    from += rewrite::storeKept(bytes, rewrite::laneMask((bytes < 0x20) & ~ends), to);
  }
  for (; from < end; ++from) {
    const uint8_t byte = *from & 0x7F;
    if (byte >= 0x20)
      *to++ = byte;
    else if ((byte | 1) == '\r')
      *to++ = '\r';
  }
  return to;
}

// Stages n bytes from from after the first kept staged ones, and marks them
// all. Returns how many are staged.
size_t stage(Staged& staged, size_t kept, const uint8_t* from, size_t n) {
  const size_t end = static_cast<size_t>(stageText(from, n, staged.text + kept) - staged.text);
  markWith<rewrite::Blocks>(staged, end);
  return end;
}

size_t layOut(const Staged& staged, size_t at, size_t stop, uint8_t*& out, const uint8_t* limit,
              const Lines& lines) {
  return layOutFor<rewrite::Blocks>(staged, at, stop, out, limit, lines);
}

#ifdef EOS_LANES_AVX512
// Sixty-four bytes at a time, the kept ones packed together in one step
// however many are dropped. Returns where the next go.
EOS_TARGET_AVX512 uint8_t* stageBlockAvx512(__m512i bytes, __mmask64 inRun, uint8_t* to) {
  bytes = _mm512_and_si512(bytes, _mm512_set1_epi8(0x7F));
  const __mmask64 ends = _mm512_cmpeq_epi8_mask(_mm512_or_si512(bytes, _mm512_set1_epi8(1)), _mm512_set1_epi8('\r'));
  bytes = _mm512_mask_mov_epi8(bytes, ends, _mm512_set1_epi8('\r'));
  const __mmask64 kept = inRun & (_mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(0x20)) | ends);
  _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(kept, bytes));
  return to + _mm_popcnt_u64(kept);
}

// The last block, loaded only as far as the run goes, is taken on its own:
// a mask for the full blocks that were set anew in each step would tie each
// step to the one before.
EOS_TARGET_AVX512 __attribute__((flatten)) size_t stageAvx512(Staged& staged, size_t kept, const uint8_t* from,
                                                              size_t n) {
  uint8_t* to = staged.text + kept;
  size_t i = 0;
  for (; n - i >= kBlock; i += kBlock)
    to = stageBlockAvx512(_mm512_loadu_si512(from + i), ~__mmask64{0}, to);
  if (i < n) {
    const __mmask64 inRun = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n - i));
    to = stageBlockAvx512(_mm512_maskz_loadu_epi8(inRun, from + i), inRun, to);
  }
  const size_t end = static_cast<size_t>(to - staged.text);
  markWith<rewrite::Avx512Blocks>(staged, end);
  return end;
}

EOS_TARGET_AVX512 __attribute__((flatten)) size_t layOutAvx512(const Staged& staged, size_t at, size_t stop,
                                                               uint8_t*& out, const uint8_t* limit,
                                                               const Lines& lines) {
  return layOutFor<rewrite::Avx512Blocks>(staged, at, stop, out, limit, lines);
}
#endif

// The two passes as one kind of processor runs them.
struct Passes {
  size_t (*stage)(Staged& staged, size_t kept, const uint8_t* from, size_t n);
  size_t (*layOut)(const Staged& staged, size_t at, size_t stop, uint8_t*& out, const uint8_t* limit,
                   const Lines& lines);
};

Passes passesFor([[maybe_unused]] Kernels kernels) {
#ifdef EOS_LANES_AVX512
  if (kernels == Kernels::avx512)
    return {stageAvx512, layOutAvx512};
#endif
  return {stage, layOut};
}

struct WpConv : rewrite::Steps {
  explicit WpConv(Kernels kernels) : passes(passesFor(kernels)) {}

  const Passes passes;
  Staged staged = {};
  int leftMargin = 0;
  int rightMargin = 0;

  // The header: its length at offsets 0 and 1 counts from offset 3, offset 2
  // must be 1, the margins are at 5 and 6, and the text starts at 3 + length
  // (at 7 for a length of 4 or less).
  bool check(rewrite::Source& inFile) override {
    const int low = inFile.get();
    const int high = inFile.get();
    if (inFile.get() != 1)
      return refuse(inFile, "Not a SmartWriter file!");
    const auto headerSize = static_cast<int16_t>(static_cast<uint16_t>(low + 256 * high));
    inFile.get(); // offsets 3 and 4 are not used
    inFile.get();
    const int left = inFile.get();
    const int right = inFile.get();
    if (right < 0)
      return refuse(inFile, "Error reading SmartWriter file");
    for (int16_t count = 4; count < headerSize; ++count) {
      if (inFile.get() < 0)
        return refuse(inFile, "Error reading SmartWriter file");
    }
    if (left > right || right > kMaxRightMargin) {
      std::printf("Unsupported margins: left %d, right %d\n", left, right);
      return false;
    }
    leftMargin = left;
    rightMargin = right;
    return true;
  }

  // A line is laid out once all the text it may hold is staged; what is left
  // over, shorter than that, is the unfinished line, which moves to the front
  // for the next run. At the end of the source the lines left over that a
  // line end closes are laid out, and the rest is not written.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    const Lines lines{static_cast<size_t>(leftMargin), static_cast<size_t>(rightMargin + 1 - leftMargin)};
    const size_t window = lines.room + 1;
    size_t unfinished = 0;
    const uint8_t* data = nullptr;
    size_t n = 0;
    for (;;) {
      const bool more = inFile.next(data, n, kStageRun);
      if (!more && inFile.failed())
        return;
      // The unfinished line is marked anew where it now lies.
      const size_t end = passes.stage(staged, unfinished, data, more ? n : 0);
      const size_t stop = more ? (end >= window ? end - window + 1 : 0) : lastLineEnd(end);
      size_t at = 0;
      while (at < stop) {
        uint8_t* const start = outFile.room(kLineReach);
        if (start == nullptr)
          return;
        uint8_t* out = start;
        at = passes.layOut(staged, at, stop, out, start + outFile.roomLeft() - kLineReach, lines);
        outFile.used(static_cast<size_t>(out - start));
      }
      if (!more)
        return;
      unfinished = end - at;
      std::memmove(staged.text, staged.text + at, unfinished);
    }
  }

  // Past the last line end among the first end staged bytes; 0 when there is
  // none.
  size_t lastLineEnd(size_t end) const {
    while (end > 0 && staged.text[end - 1] != '\r')
      --end;
    return end;
  }

  void reportWriteError() override { std::puts("Error writing file"); }
};

} // namespace

bool runsHere(Kernels kernels) {
#ifdef EOS_LANES_AVX512
  if (kernels == Kernels::avx512)
    return rewrite::hasAvx512();
#endif
  return kernels == Kernels::portable;
}

int mainWith(Kernels kernels, int argc, char* argv[]) {
  WpConv steps(kernels);
  return rewrite::run(argc, argv, usage, steps);
}

int main(int argc, char* argv[]) {
  return mainWith(runsHere(Kernels::avx512) ? Kernels::avx512 : Kernels::portable, argc, argv);
}

const Tool tool{"WPCONV", version, usage, main};

} // namespace eos::wpconv
