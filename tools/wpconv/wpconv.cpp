#include "wpconv.h"

#include "rewrite.h"
#include "tool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace eos::wpconv {

namespace {

constexpr const char* version = "1.00";

// The widest right margin whose lines fit lineBuffer: columns 0 to
// rightMargin + 1 and the NUL after them.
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

// The bytes of a line up to its NUL, at most room of them.
size_t lineLength(const char8_t* line, size_t room) {
  const void* nul = std::memchr(line, 0, room);
  return nul == nullptr ? room : static_cast<size_t>(static_cast<const char8_t*>(nul) - line);
}

// The line is held as char8_t, which unlike char cannot alias the margins and
// counters, so storing a character does not make the compiler read them anew.
struct WpConv : rewrite::Steps {
  char8_t lineBuffer[256] = {};
  int16_t curPosition = 0;
  int16_t lastSpace = 0;
  int16_t leftMargin = 0;
  int16_t rightMargin = 0;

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
    leftMargin = static_cast<int16_t>(left);
    rightMargin = static_cast<int16_t>(right);
    return true;
  }

  // With 0 <= leftMargin <= rightMargin <= 253, a character is stored at most
  // at column rightMargin + 1 before the line breaks, lastSpace stays within
  // leftMargin to rightMargin + 1, and the NUL after it within the buffer.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    startNewLine();
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (inFile.next(data, n)) {
      if (!convertRun(data, n, outFile))
        return;
    }
  }

  // Each byte of a run of text in turn, plain characters up to eight at a
  // time. The two counters that change with every character are kept in
  // locals, which stay in registers, and are handed back and forth around the
  // routines that use them.
  bool convertRun(const uint8_t* data, size_t n, rewrite::Output& outFile) {
    int16_t position = curPosition;
    int16_t space = lastSpace;
    size_t i = 0;
    while (i < n) {
      if (n - i >= 8 && position <= rightMargin && position <= kLastEight) {
        const size_t taken = storePlain(data + i, position, space);
        i += taken;
        if (taken == 8)
          continue;
      }
      const uint8_t inChar = data[i++] & 0x7F;
      if (inChar == '\r' || inChar == '\f') {
        if (!writeLine(outFile))
          return false;
        startNewLine();
        position = curPosition;
        space = lastSpace;
      } else if (inChar >= 0x20) {
        if (inChar == ' ')
          space = position;
        lineBuffer[position] = inChar;
        if (position > rightMargin) {
          curPosition = position;
          lastSpace = space;
          if (!processWordWrap(outFile))
            return false;
          position = curPosition;
          space = lastSpace;
        } else {
          ++position;
        }
      }
    }
    curPosition = position;
    lastSpace = space;
    return true;
  }

  // The eight bytes storePlain writes must lie within lineBuffer.
  static constexpr int kLastEight = static_cast<int>(sizeof lineBuffer) - 8;

  // The steps for those of the next eight bytes at text that come before any
  // control code and land at or before the right margin, all at once: each is
  // stored with bit 7 cleared and moves the column on by one, and the last
  // space among them becomes lastSpace. Returns how many it took (0 to 8); the
  // byte after them, if any of the eight, is a control code or would break
  // the line.
  size_t storePlain(const uint8_t* text, int16_t& position, int16_t& space) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
    constexpr uint64_t high = 0x8080808080808080;
    constexpr uint64_t blanks = 0x2020202020202020;
    uint64_t block;
    std::memcpy(&block, text, 8);
    if constexpr (std::endian::native == std::endian::big)
      block = __builtin_bswap64(block); // the first byte in the lowest bits
    block &= low7;
    // A byte below 0x20 sets its high bit here; no byte before the first of
    // them borrows, so the lowest bit set marks the first control code.
    const uint64_t controls = (block - blanks) & ~block & high;
    const int room = rightMargin + 1 - position;
    const int count = std::min(controls == 0 ? 8 : std::countr_zero(controls) / 8, room);
    if (count < 8)
      block &= (uint64_t{1} << (8 * count)) - 1; // NUL beyond them, as the line is there
    // The high bit of each byte that is a space.
    const uint64_t other = block ^ blanks;
    const uint64_t spaces = ~(((other & low7) + low7) | other | low7);
    if (spaces != 0)
      space = static_cast<int16_t>(position + (63 - std::countl_zero(spaces)) / 8);
    if constexpr (std::endian::native == std::endian::big)
      block = __builtin_bswap64(block);
    std::memcpy(lineBuffer + position, &block, 8);
    position = static_cast<int16_t>(position + count);
    return static_cast<size_t>(count);
  }

  void reportWriteError() override { std::puts("Error writing file"); }

  // The line up to its NUL and the line end.
  bool writeLine(rewrite::Output& outFile) {
    return outFile.write(lineBuffer, lineLength(lineBuffer, sizeof lineBuffer)) && outFile.write("\r\n", 2);
  }

  // Clears the line. Only columns up to rightMargin + 1 ever hold a
  // character, so clearing up to there leaves the same line as clearing all
  // 255 bytes, at a third of the cost for common margins.
  void startNewLine() {
    std::memset(lineBuffer, 0, static_cast<size_t>(rightMargin) + 2);
    for (curPosition = 0; curPosition < leftMargin; ++curPosition)
      lineBuffer[curPosition] = u8' ';
    lastSpace = rightMargin;
  }

  // The character just stored sits at column rightMargin + 1: the line is
  // written up to its last space and what follows that space starts the next.
  int16_t processWordWrap(rewrite::Output& outFile) {
    char8_t tempBuf[256];
    const size_t start = static_cast<size_t>(lastSpace) + 1;
    const size_t carried = lineLength(lineBuffer + start, sizeof lineBuffer - start);
    std::copy_n(lineBuffer + start, carried, tempBuf);
    lineBuffer[start] = u8'\0';
    if (!writeLine(outFile))
      return 0;
    startNewLine();
    for (size_t i = 0; i < carried; ++i)
      lineBuffer[curPosition++] = tempBuf[i];
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  WpConv steps;
  return rewrite::run(argc, argv, usage, steps);
}

} // namespace eos::wpconv
