#include "wpconv.h"

#include "rewrite.h"
#include "tool.h"

#include <algorithm>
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
bool refuse(const rewrite::Source& in, const char* message) {
  if (!in.failed())
    std::puts(message);
  return false;
}

// The bytes of a line up to its NUL, at most room of them.
size_t lineLength(const char8_t* line, size_t room) {
  const void* nul = std::memchr(line, 0, room);
  return nul == nullptr ? room : static_cast<size_t>(static_cast<const char8_t*>(nul) - line);
}

// The line is held as char8_t, which unlike char cannot alias the counters:
// they stay in registers while characters are stored.
struct WpConv : rewrite::Steps {
  char8_t lineBuffer[256] = {};
  int16_t curPosition = 0;
  int16_t lastSpace = 0;
  int16_t leftMargin = 0;
  int16_t rightMargin = 0;

  // The header: its length at offsets 0 and 1 counts from offset 3, offset 2
  // must be 1, the margins are at 5 and 6, and the text starts at 3 + length
  // (at 7 for a length of 4 or less).
  bool check(rewrite::Source& in) override {
    const int low = in.get();
    const int high = in.get();
    if (in.get() != 1)
      return refuse(in, "Not a SmartWriter file!");
    const auto headerSize = static_cast<int16_t>(static_cast<uint16_t>(low + 256 * high));
    in.get(); // offsets 3 and 4 are not used
    in.get();
    const int left = in.get();
    const int right = in.get();
    if (right < 0)
      return refuse(in, "Error reading SmartWriter file");
    for (int16_t count = 4; count < headerSize; ++count) {
      if (in.get() < 0)
        return refuse(in, "Error reading SmartWriter file");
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
  void transform(rewrite::Source& in, rewrite::Output& out) override {
    startNewLine();
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (in.next(data, n)) {
      if (!convertRun(data, n, out))
        return;
    }
  }

  // Each byte of a run of text in turn. The two counters that change with
  // every character are kept in locals, which stay in registers, and are
  // handed back and forth around the routines that use them.
  bool convertRun(const uint8_t* data, size_t n, rewrite::Output& out) {
    int16_t position = curPosition;
    int16_t space = lastSpace;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t inChar = data[i] & 0x7F;
      if (inChar == '\r' || inChar == '\f') {
        if (!writeLine(out))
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
          if (!processWordWrap(out))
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

  void reportWriteError() override { std::puts("Error writing file"); }

  // The line up to its NUL and the line end.
  bool writeLine(rewrite::Output& out) {
    return out.write(lineBuffer, lineLength(lineBuffer, sizeof lineBuffer)) && out.write("\r\n", 2);
  }

  void startNewLine() {
    std::memset(lineBuffer, 0, 255);
    for (curPosition = 0; curPosition < leftMargin; ++curPosition)
      lineBuffer[curPosition] = u8' ';
    lastSpace = rightMargin;
  }

  // The character just stored sits at column rightMargin + 1: the line is
  // written up to its last space and what follows that space starts the next.
  int16_t processWordWrap(rewrite::Output& out) {
    char8_t tempBuf[256];
    const size_t start = static_cast<size_t>(lastSpace) + 1;
    const size_t carried = lineLength(lineBuffer + start, sizeof lineBuffer - start);
    std::copy_n(lineBuffer + start, carried, tempBuf);
    lineBuffer[start] = u8'\0';
    if (!writeLine(out))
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
