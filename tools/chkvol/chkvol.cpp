#include "chkvol.h"

#include "eosdir.h"
#include "sector.h"
#include "tool.h"
#include "volcheck.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace eos::chkvol {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("CHKVOL %s - %s\n\n", version, kAttribution);
  std::printf("Usage: CHKVOL [-r]\n\n");
  std::printf("Checks the volume's directory and prints a line for each thing wrong.\n");
  std::printf("-r option repairs the free-space entry where it has one sound answer\n\n");
}

void summary(const VolumeCheck& check, int repaired) {
  std::printf("%s, %s used, %lld free, %d deleted, %s", counted(check.files, "file", "files").c_str(),
              counted(check.blocksUsed, "block", "blocks").c_str(), static_cast<long long>(check.blocksFree),
              check.deleted, counted(static_cast<int64_t>(check.findings.size()), "finding", "findings").c_str());
  if (repaired > 0)
    std::printf(" (%d repaired)", repaired);
  std::printf("\n");
}

struct ChkVol {
  bool repair = false;
  Directory myDir{};
  Directory onDisk{}; // myDir as loaded
  Block buffer{};

  int processArgs(int argc, char* argv[]) {
    if (argc == 1)
      return 1;
    if (argc == 2 && (std::strcmp(argv[1], "-r") == 0 || std::strcmp(argv[1], "-R") == 0)) {
      repair = true;
      return 1;
    }
    usage();
    return 0;
  }

  // The directory with the free-space entry changed, stored.
  bool store(int hole, uint32_t start, uint16_t count) {
    onDisk = myDir;
    myDir[hole].startBlock = start;
    myDir[hole].blocksAllocated = count;
    return writeDirectory(myDir, buffer, &onDisk) == 1;
  }

  // Stores the free-space entry's new start and count. Entry 19 of a
  // directory block straddles its two sectors: its start and the low byte
  // of its count lie in the first, the high byte in the second, so that a
  // stop between the two could pair an old byte with a new one and give a
  // free run larger than either, past the volume or over a file. There the
  // count goes to 0 first, then the start changes, then the count is set:
  // whatever a stop or a power cut keeps, the free run lies inside the old
  // one or inside the new.
  bool storeFreeSpace(int hole, uint32_t start, uint16_t count) {
    const EOS_FCB old = myDir[hole];
    if (hole % kFcbsPerBlock == kStraddlingEntry && count != old.blocksAllocated) {
      if (old.blocksAllocated != 0 && !store(hole, old.startBlock, 0))
        return false;
      if (start != old.startBlock && !store(hole, start, 0))
        return false;
    }
    return store(hole, start, count);
  }

  int run() {
    if (!readDirectory(myDir, buffer, DirReport::Detailed)) {
      std::printf("The directory cannot be read: the volume was not checked\n");
      return kExitFailure;
    }
    const int64_t imageBlocks = driveImageBlocks();
    const VolumeCheck check = checkVolume(myDir, imageBlocks);
    if (!repair) {
      for (const Finding& f : check.findings)
        std::printf("%s\n", f.text.c_str());
      summary(check, 0);
      return check.sound() ? kExitOk : kExitFailure;
    }

    // The free-space entry alone changes, in the store's crash-safe order.
    bool repaired = false;
    bool writeFailed = false;
    if (check.freeSpaceRepair) {
      repaired = storeFreeSpace(check.freeEntry, check.soundStart, check.soundCount);
      writeFailed = !repaired;
    }
    for (const Finding& f : check.findings) {
      std::printf("%s\n", f.text.c_str());
      if (f.repairable && repaired)
        std::printf("  repaired: the free space is now %u blocks from block %lu\n", unsigned{check.soundCount},
                    static_cast<unsigned long>(check.soundStart));
      else if (f.repairable && writeFailed)
        std::printf("  not repaired: the directory could not be written\n");
      else
        std::printf("  left as it is: %s\n", f.help.c_str());
    }
    if (!repaired) {
      summary(check, 0);
      return check.sound() ? kExitOk : kExitFailure;
    }
    // What the volume is now.
    const VolumeCheck after = checkVolume(myDir, imageBlocks);
    summary(after, static_cast<int>(check.findings.size() - after.findings.size()));
    return after.sound() ? kExitOk : kExitFailure;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  ChkVol chkvol;
  if (!chkvol.processArgs(argc, argv))
    return kExitUsage;
  setDriveAccess(chkvol.repair ? DriveAccess::ReadWrite : DriveAccess::ReadOnly);
  return chkvol.run();
}

const Tool tool{"CHKVOL", version, usage, main, kDriveEnvironment};

} // namespace eos::chkvol
