#include "catalog.h"

#include "eosdir.h"
#include "tool.h"

#include <cstdio>
#include <cstring>

namespace eos::catalog {

namespace {

constexpr const char* version = "v1.00";

// The flag letters, one per status bit, lowest bit first.
constexpr char kFlagLetters[] = "exdsurw*";

void usage() {
  std::printf("\nCATALOG %s - %s\n\n", version, kAttribution);
  std::printf("Usage: CATALOG <-d> <-l>\n\n");
  std::printf("-d option shows deleted files\n");
  std::printf("-l option shows directory long form\n\n");
}

bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

struct Catalog {
  uint8_t deletedFlag = 0;
  uint8_t longFlag = 0;
  Directory myDir{};
  Block buffer{};

  // Only the first two characters of an option are looked at: -dl sets only
  // the deleted option, -long the long form.
  int processArgs(int argc, char* argv[]) {
    int result = 1;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (arg[0] == '-' && (arg[1] == 'd' || arg[1] == 'D')) {
        deletedFlag = 1;
      } else if (arg[0] == '-' && (arg[1] == 'l' || arg[1] == 'L')) {
        longFlag = 1;
      } else {
        std::printf("Bad argument: %s\n", arg);
        result = 0;
      }
    }
    return result;
  }

  // False when the listing found no free-space entry to end it.
  bool showNames() {
    showVol();
    if (longFlag) {
      std::printf("flags    t name       start alloc used  bytes date       \n");
      std::printf("-------- - ---------- ----- ----- ----- ----- -----------\n");
    }
    int i = 1;
    for (; i < kDirEntries && !myDir[i].isFreeSpace(); ++i) {
      if (!myDir[i].isDeleted() || deletedFlag)
        showFCB(i);
    }
    if (i < kDirEntries) {
      showHole(i);
      return true;
    }
    std::printf("\n\nNo 'HOLE' found!\n");
    return false;
  }

  // Every printable byte of the first 11 of the name field, the terminator
  // skipped but not stopped at.
  void showVol() const {
    const EOS_FCB& vol = myDir[0];
    std::printf("\n\nVolume: ");
    for (int i = 0; i < kNameSize - 1; ++i)
      if (printable(vol.fileName[i]))
        std::putchar(vol.fileName[i]);
    std::printf(" %u", static_cast<unsigned>(vol.status & 0x7F));
    std::printf(" %u\n\n", static_cast<unsigned>(vol.blocksAllocated));
  }

  void showFCB(int fcbNum) const {
    if (longFlag)
      showLong(fcbNum);
    else
      showShort(fcbNum);
  }

  void showShort(int fcbNum) const {
    const EOS_FCB& fcb = myDir[fcbNum];
    std::printf("%c", (fcb.status & 0x80) ? '*' : ' ');
    showName(fcb, [&] { std::printf("%-6u", static_cast<unsigned>(fcb.blocksAllocated)); });
    if (fcb.isDeleted())
      std::printf("[deleted]");
    std::printf("\n");
  }

  void showLong(int fcbNum) const {
    const EOS_FCB& fcb = myDir[fcbNum];
    showFlags(fcb.status);
    showName(fcb, [] {});
    std::printf("%-6ld", static_cast<long>(static_cast<int32_t>(fcb.startBlock)));
    std::printf("%-6u", static_cast<unsigned>(fcb.blocksAllocated));
    std::printf("%-6u", static_cast<unsigned>(fcb.blocksUsed));
    std::printf("%-6u", static_cast<unsigned>(fcb.bytesInLastBlock));
    std::printf("%u/%u/%u\n", unsigned{fcb.date[0]}, unsigned{fcb.date[1]}, unsigned{fcb.date[2]});
  }

  void showFlags(uint8_t flags) const {
    for (int bit = 0; bit < 8; ++bit)
      std::putchar((flags & (1 << bit)) ? kFlagLetters[bit] : ' ');
    std::putchar(' ');
  }

  // The type column, then whatever stands between it and the name (the
  // short form's block count), then the name padded to 11 columns. The type
  // character is the printable byte just before the first 0x03; it is left
  // out of the name. The name ends early at a zero byte.
  template <typename Between> void showName(const EOS_FCB& fcb, Between between) const {
    const uint8_t* name = fcb.fileName.data();
    const void* end = std::memchr(name, kNameEnd, kNameSize);
    int nameLen = end ? static_cast<int>(static_cast<const uint8_t*>(end) - name) : kNameSize;
    char type = ' ';
    if (end && nameLen >= 1 && printable(name[nameLen - 1]))
      type = static_cast<char>(name[--nameLen]);
    std::printf("%c ", type);
    between();
    char text[kNameSize + 1] = {};
    std::memcpy(text, name, static_cast<size_t>(nameLen));
    std::printf("%-11s", text);
  }

  void showHole(int fcbNum) const {
    const EOS_FCB& hole = myDir[fcbNum];
    std::printf("\nBlocks Used     : %ld", static_cast<long>(static_cast<int32_t>(hole.startBlock)));
    std::printf("\nBlocks Free     : %u\n", static_cast<unsigned>(hole.blocksAllocated));
  }
};

} // namespace

int main(int argc, char* argv[]) {
  Catalog catalog;
  if (!catalog.processArgs(argc, argv)) {
    usage();
    return kExitUsage;
  }
  if (!readDirectory(catalog.myDir, catalog.buffer, DirReport::Silent)) {
    std::printf("Error reading directory\n");
    return kExitFailure;
  }
  return catalog.showNames() ? kExitOk : kExitFailure;
}

const Tool tool{"CATALOG", version, usage, main, kDriveEnvironment};

} // namespace eos::catalog
