/*
 * Dumps one block of the volume: main has the argument checked, reads the whole block into the
 * buffer and only then prints it, so a failed read gives an error line and no partial dump.
 */
#include "peek.h"

#include "driveimage.h"
#include "readblk.h"
#include "tool.h"

#include <cstdio>

namespace eos::peek {

namespace {

constexpr const char* version = "v1.00";

void usage() {
  std::printf("PEEK %s - %s\n\n", version, kAttribution);
  std::printf("\nUsage: PEEK <Block number>\n\n");
}

struct Peek {
  int16_t blockNumber = 0;
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) {
    if (argc != 2)
      return 0;
    blockNumber = parseNumber(argv[1]);
    // The last block itself is accepted; a number out of range ends in the usage text, just as a
    // wrong argument count does.
    return blockNumber >= 0 && blockNumber <= lastRawBlock();
  }

  // 64 lines of 16 bytes: offset, two groups of eight hex values, and the
  // bytes as characters, "." for anything outside 0x20-0x7E.
  void showHex() const {
    for (int line = 0; line < 64; ++line) {
      // Sixteen characters, a space after each group of eight, and the final zero: 16 + 2 + 1 =
      // 19.
      char myChars[19];
      int c = 0;
      std::printf("%03x: ", line * 16);
      for (int group = 0; group < 2; ++group) {
        for (int i = 0; i < 8; ++i) {
          const uint8_t byte = buffer[line * 16 + group * 8 + i];
          std::printf("%02x ", byte);
          myChars[c++] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
        }
        myChars[c++] = ' ';
        std::printf(" ");
      }
      std::printf(" ");
      myChars[c] = '\0';
      std::puts(myChars);
    }
  }
};

} // namespace

int main(int argc, char* argv[]) {
  Peek peek;
  if (!peek.processArgs(argc, argv)) {
    usage();
    return kExitUsage;
  }
  if (readBlock(peek.blockNumber, peek.buffer) != 0) {
    std::printf("Error reading block %d\n", peek.blockNumber);
    return kExitFailure;
  }
  peek.showHex();
  return kExitOk;
}

const Tool tool{"PEEK", version, usage, main, kDriveEnvironment};

} // namespace eos::peek
