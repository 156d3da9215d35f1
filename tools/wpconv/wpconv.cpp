#include "wpconv.h"

#include "lanes.h"
#include "rewrite.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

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

// Text moves sixteen bytes at a time. The bytes of a line past its end are of
// no meaning, so a store may reach past it.
using rewrite::kLanes;
using rewrite::Lanes;

// The line is built in place in the temporary file's buffer, where it is
// written out once it has ended, so it is never copied. Its room holds the
// columns 0 to rightMargin + 1 and what a store at the last of them covers;
// the line end goes in the columns after the line's last.
constexpr size_t kLineRoom = kMaxRightMargin + 1 + kLanes;

// n bytes from src to dst, sixteen at a time: up to fifteen more of each.
void copyLanes(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i += kLanes)
    rewrite::storeLanes(dst + i, rewrite::loadLanes(src + i));
}

struct WpConv : rewrite::Steps {
  uint8_t* line = nullptr;
  int curPosition = 0; // the column of the next character: the line's length so far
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

  // With 0 <= leftMargin <= rightMargin <= 253, curPosition stays within
  // leftMargin to rightMargin + 1 between characters, so every store lies
  // within the line's room.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    if (!startNewLine(outFile))
      return;
    const uint8_t* data = nullptr;
    size_t n = 0;
    while (inFile.next(data, n)) {
      if (!convertRun(data, n, outFile))
        return;
    }
  }

  // Each byte of a run of text in turn, sixteen at a time: the bytes before
  // the first control code among them are characters, stored with bit 7
  // cleared all at once. The line and its column are kept in locals, which
  // stay in registers, and handed back and forth around the routines that
  // use them.
  bool convertRun(const uint8_t* data, size_t n, rewrite::Output& outFile) {
    const int breakColumn = rightMargin + 1; // a character stored here breaks the line
    uint8_t* text = line;
    int position = curPosition;
    size_t i = 0;
    while (i < n) {
      const Lanes bytes = rewrite::loadLanes(data + i) & 0x7F; // past the run too: Source has the room
      rewrite::storeLanes(text + position, bytes);
      const unsigned controls = rewrite::laneMask(bytes < 0x20);
      // Most often all sixteen are characters that fit before the break: the
      // next step then starts without waiting for this one.
      if (controls == 0 && position + kLanes <= breakColumn && n - i >= kLanes) {
        position += kLanes;
        i += kLanes;
        continue;
      }
      const auto taken = std::min(static_cast<size_t>(rewrite::firstLane(controls)), n - i);
      position += static_cast<int>(taken);
      i += taken;
      if (position > breakColumn) {
        // The character at the break column breaks the line; those after it
        // are taken again on the next line.
        i -= static_cast<size_t>(position - breakColumn - 1);
        if (!processWordWrap(outFile))
          return false;
      } else if (i == n) {
        break; // the run ended among the sixteen
      } else {
        const uint8_t inChar = data[i++] & 0x7F; // a control code: only these two end a line
        if (inChar != '\r' && inChar != '\f')
          continue;
        if (!endLine(position, outFile))
          return false;
      }
      text = line;
      position = curPosition;
    }
    curPosition = position;
    return true;
  }

  void reportWriteError() override { std::puts("Error writing file"); }

  // A new line at the left margin, in room of its own after what is written.
  bool startNewLine(rewrite::Output& outFile) {
    line = outFile.room(kLineRoom);
    if (line == nullptr)
      return false;
    for (int column = 0; column < leftMargin; column += kLanes)
      rewrite::storeLanes(line + column, rewrite::splat(' '));
    curPosition = leftMargin;
    return true;
  }

  // Writes the line's first length columns and the line end, and starts the next.
  bool endLine(int length, rewrite::Output& outFile) {
    line[length] = '\r';
    line[length + 1] = '\n';
    outFile.used(static_cast<size_t>(length) + 2);
    return startNewLine(outFile);
  }

  // The line holds the columns 0 to rightMargin + 1: it is written up to its
  // last typed space (or up to rightMargin when it has none) and the word
  // after that space starts the next line.
  bool processWordWrap(rewrite::Output& outFile) {
    const auto from = std::make_reverse_iterator(line + rightMargin + 2);
    const auto to = std::make_reverse_iterator(line + leftMargin);
    const auto space = std::find(from, to, ' ');
    const int lastSpace = space == to ? rightMargin : static_cast<int>(space.base() - 1 - line);
    const auto carried = static_cast<size_t>(rightMargin + 1 - lastSpace);
    uint8_t tempBuf[kLineRoom];
    copyLanes(tempBuf, line + lastSpace + 1, carried);
    if (!endLine(lastSpace + 1, outFile))
      return false;
    copyLanes(line + curPosition, tempBuf, carried);
    curPosition += static_cast<int>(carried);
    return true;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  WpConv steps;
  return rewrite::run(argc, argv, usage, steps);
}

const Tool tool{"WPCONV", version, usage, main};

} // namespace eos::wpconv
