/*
 * Deletes one named file by editing the directory in memory and writing it back. main parses the
 * name and loads myDir before deleteFile runs, which needs both. A missing or protected file ends
 * the run before anything is written.
 */
#include "erase.h"

#include "eosdir.h"
#include "filestore.h"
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

struct Erase {
  char delFileName[kNameField] = {};
  Directory myDir{};
  Directory onDisk{}; // myDir as loaded
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) { return takeOneName(argc, argv, delFileName, usage) ? 1 : 0; }

  int16_t deleteFile(const char* fileNameP) {
    // Index 0 can mean "not found" because entry 0 is the volume itself, never a file.
    const int16_t deleteFCB = findFile(myDir, fileNameP);
    if (deleteFCB == 0) {
      std::printf("Can't find file: %s\n", fileNameP);
      return 0;
    }
    if (isProtected(myDir[deleteFCB])) {
      std::printf("File is protected, can't delete it!\n");
      return 0;
    }
    // Copied before deleteEntry changes myDir, so that writeDirectory can order its writes against
    // what the image still holds.
    onDisk = myDir;
    deleteEntry(myDir, deleteFCB);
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

const Tool tool{"ERASE", version, usage, main, kDriveEnvironment};

} // namespace eos::erase
