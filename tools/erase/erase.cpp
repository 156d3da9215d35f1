#include "erase.h"

#include "eosdir.h"
#include "sector.h"
#include "tool.h"

#include <cstdio>
#include <cstring>

namespace eos::erase {

namespace {

constexpr const char* version = "v1.01";

void usage() {
  std::printf("ERASE %s - %s\n\n", version, kAttribution);
  std::printf("Usage: ERASE <ADAM filename to delete>\n");
  std::printf("\n");
}

// VOLUME, SYSTEM, the x bit and the free-space bit: such entries are never
// deleted.
constexpr uint8_t kProtected = 0x8B;

struct Erase {
  char delFileName[kNameField] = {};
  Directory myDir{};
  Directory onDisk{}; // myDir as loaded
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) {
    if (argc != 2) {
      usage();
      return 0;
    }
    if (!copyName(delFileName, argv[1])) {
      std::fputs(kArgumentTooLong, stdout);
      return 0;
    }
    return 1;
  }

  // The first entry not deleted whose name is exactly fileNameP, from entry 0
  // up to the free-space entry; 0 when there is none (a match on the volume
  // entry is none too).
  int16_t findFCB(const char* fileNameP) const {
    uint8_t newName[kNameField];
    const size_t len = std::strlen(fileNameP);
    std::memcpy(newName, fileNameP, len);
    newName[len] = kNameEnd;
    for (int16_t i = 0; i < kDirEntries && !myDir[i].isFreeSpace(); ++i) {
      if (!myDir[i].isDeleted() && compareName(std::span<const uint8_t>(newName, len + 1), myDir[i].fileName))
        return i;
    }
    return 0;
  }

  int16_t deleteFile(const char* fileNameP) {
    const int16_t deleteFCB = findFCB(fileNameP);
    if (deleteFCB == 0) {
      std::printf("Can't find file: %s\n", fileNameP);
      return 0;
    }
    EOS_FCB& file = myDir[deleteFCB];
    if (file.status & kProtected) {
      std::printf("File is protected, can't delete it!\n");
      return 0;
    }
    onDisk = myDir;
    EOS_FCB& next = myDir[deleteFCB + 1];
    if (next.isFreeSpace()) {
      // The last file: the free space begins at its first block and takes
      // its blocks, and the free-space entry moves into its slot.
      next.startBlock = file.startBlock;
      next.blocksAllocated = static_cast<uint16_t>(next.blocksAllocated + file.blocksAllocated);
      file = next;
    } else {
      file.status |= kDeleted;
    }
    return static_cast<int16_t>(writeDirectory(myDir, buffer, &onDisk));
  }
};

} // namespace

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  Erase erase;
  if (!erase.processArgs(argc, argv))
    return kExitUsage;
  if (!readDirectory(erase.myDir, erase.buffer, DirReport::Detailed))
    return kExitFailure;
  return erase.deleteFile(erase.delFileName) ? kExitOk : kExitFailure;
}

const Tool tool{"ERASE", version, usage, main};

} // namespace eos::erase
