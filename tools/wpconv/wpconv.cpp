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

// Text moves sixteen bytes at a time. The bytes of a line past its end are of
// no meaning, so a store may reach past it.
using rewrite::kLanes;
using rewrite::Lanes;

// A line's room: the columns 0 to rightMargin + 1 and the sixteen bytes
// after them, which a load or store of sixteen from one of them may reach.
constexpr size_t kLineRoom = kMaxRightMargin + 2 + kLanes;

// n bytes from src to dst, sixteen at a time: up to fifteen more of each.
void copyLanes(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i += kLanes)
    rewrite::storeLanes(dst + i, rewrite::loadLanes(src + i));
}

// n bytes from src up to dst over them, sixteen at a time from the last, so
// that each is read before a store reaches it: up to fifteen more of each,
// and sixteen when n is 0, which spares the loop a branch it cannot foresee.
void moveLanesUp(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = (std::max(n, size_t{1}) + kLanes - 1) / kLanes * kLanes; i > 0; i -= kLanes)
    rewrite::storeLanes(dst + i - kLanes, rewrite::loadLanes(src + i - kLanes));
}

// A carriage return or a form feed, bit 7 aside: the codes that end a line.
bool isLineEnd(uint8_t byte) { return (byte & 0x7F) == '\r' || (byte & 0x7F) == '\f'; }

// Bits 0 to n - 1 set, n from 0 to 16.
unsigned bitsBelow(int n) { return (1u << n) - 1; }

// The column of the last space among the lanes set in spaces, lane 0 being
// at column position; space when none is set. The bit put below the lanes
// lets the count go without a branch.
int lastSpaceIn(unsigned spaces, int position, int space) {
  const int upToLast = std::bit_width(spaces << 1 | 1u) - 1;
  return upToLast != 0 ? position + upToLast - 1 : space;
}

struct WpConv : rewrite::Steps {
  // The line is typed in place in the temporary file's buffer, the column n
  // at line[n], and stays there once it has ended. Between runs of the
  // source, when the buffer may be written out, it waits in lineBuffer.
  uint8_t* line = nullptr;
  uint8_t lineBuffer[kLineRoom] = {};
  int curPosition = 0; // the column of the next character: the line's length so far
  int lastSpace = 0;   // the column of the line's last typed space; rightMargin when none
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

  // A byte of text moves the end of the line on by at most itself, a line
  // end and a left margin, so a run of the source is taken no longer than
  // the room left holds besides the unfinished line and the last line's
  // room: the buffer is written out only between runs, while the unfinished
  // line waits in lineBuffer.
  void transform(rewrite::Source& inFile, rewrite::Output& outFile) override {
    line = lineBuffer;
    startNewLine();
    const size_t perByte = 3 + static_cast<size_t>(leftMargin);
    const uint8_t* data = nullptr;
    size_t n = 0;
    for (;;) {
      uint8_t* const room = outFile.room(2 * kLineRoom + kLanes * perByte);
      if (room == nullptr || !inFile.next(data, n, (outFile.roomLeft() - 2 * kLineRoom) / perByte))
        return;
      copyLanes(room, lineBuffer, static_cast<size_t>(curPosition));
      line = room;
      convertRun(data, n);
      outFile.used(static_cast<size_t>(line - room));
      copyLanes(lineBuffer, line, static_cast<size_t>(curPosition));
      line = lineBuffer;
    }
  }

  // The text sixteen bytes at a time, with bit 7 cleared all at once. Most
  // often they hold no line end and one control code at most, which is
  // dropped as the bytes after it move down a lane over it, and their
  // characters are stored on the line at once: the next step then starts
  // without waiting for this one. Otherwise the characters before the first
  // control code are taken and the code after them. The column and the last
  // space are kept in locals, which stay in registers, and handed back and
  // forth around the routines that use them.
  void convertRun(const uint8_t* data, size_t n) {
    const int breakColumn = rightMargin + 1; // a character stored here breaks the line
    const size_t lastFull = n >= kLanes ? n - kLanes : SIZE_MAX; // where the last sixteen of the run start
    uint8_t* text = line;
    int position = curPosition;
    int space = lastSpace;
    size_t i = 0;
    while (i < n) {
      const Lanes bytes = rewrite::loadLanes(data + i) & 0x7F; // past the run too: Source has the room
      const unsigned controls = rewrite::laneMask(bytes < 0x20);
      const unsigned ends = rewrite::laneMask((bytes == '\r') | (bytes == '\f'));
      const int first = rewrite::firstLane(controls);
      const Lanes typed = rewrite::pick(rewrite::lanesBelow(first), bytes, rewrite::shiftDown(bytes));
      rewrite::storeLanes(text + position, typed);
      const unsigned spaces = rewrite::laneMask(typed == ' ');
      const int breakLane = breakColumn - position; // the lane stored at the break column
      if (ends == 0 && (controls & (controls - 1)) == 0 && i <= lastFull) [[likely]] {
        const int count = first == kLanes ? kLanes : kLanes - 1;
        if (count <= breakLane) [[likely]] {
          space = lastSpaceIn(spaces, position, space);
          position += count;
          i += kLanes;
          continue;
        }
        // The character at the break column breaks the line; those after it
        // are taken again on the next line.
        lastSpace = lastSpaceIn(spaces & bitsBelow(breakLane + 1), position, space);
        i += static_cast<size_t>(breakLane + 1 + (first <= breakLane));
        processWordWrap();
      } else {
        // The characters before the first control code, up to the run's end
        // or the one at the break column.
        const int taken = std::min({first, static_cast<int>(std::min(n - i, size_t{kLanes})), breakLane + 1});
        const unsigned before = spaces & bitsBelow(taken);
        i += static_cast<size_t>(taken);
        if (taken > breakLane) {
          lastSpace = lastSpaceIn(before, position, space);
          processWordWrap();
        } else if (i < n && isLineEnd(data[i])) {
          ++i;
          endLine(position + taken);
          startNewLine();
        } else {
          space = lastSpaceIn(before, position, space);
          position += taken;
          if (i == n)
            break; // the run ended among the sixteen
          ++i;     // a control code that is dropped
          continue;
        }
      }
      text = line;
      position = curPosition;
      space = lastSpace;
    }
    curPosition = position;
    lastSpace = space;
  }

  void reportWriteError() override { std::puts("Error writing file"); }

  // An empty line at the left margin.
  void startNewLine() {
    for (int column = 0; column < leftMargin; column += kLanes)
      rewrite::storeLanes(line + column, rewrite::splat(' '));
    curPosition = leftMargin;
    lastSpace = rightMargin;
  }

  // Ends the line after its first length columns; the next starts after the
  // line end.
  void endLine(int length) {
    line[length] = '\r';
    line[length + 1] = '\n';
    line += length + 2;
  }

  // The line holds the columns 0 to rightMargin + 1: it ends after its last
  // space (after rightMargin when it has none), and the word after that space
  // moves up, once, to start the next line after the margin, which is then
  // filled to the byte in front of it.
  void processWordWrap() {
    const int carried = rightMargin + 1 - lastSpace;
    moveLanesUp(line + lastSpace + 3 + leftMargin, line + lastSpace + 1, static_cast<size_t>(carried));
    endLine(lastSpace + 1);
    if (leftMargin > 0) // most documents have none
      std::memset(line, ' ', static_cast<size_t>(leftMargin));
    curPosition = leftMargin + carried;
    lastSpace = rightMargin;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  WpConv steps;
  return rewrite::run(argc, argv, usage, steps);
}

const Tool tool{"WPCONV", version, usage, main};

} // namespace eos::wpconv
