#include "unerase.h"

#include "eosdir.h"
#include "filestore.h"
#include "sector.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace eos::unerase {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("UNERASE %s - %s\n\n", version, kAttribution);
  std::printf("Usage: UNERASE <ADAM filename to undelete>\n");
  std::printf("\n");
}

// "block 5", "blocks 5-9", or "no blocks": count blocks from first.
std::string blocks(uint64_t first, uint64_t count) {
  if (count == 0)
    return "no blocks";
  if (count == 1)
    return "block " + std::to_string(first);
  return "blocks " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string runOf(const EOS_FCB& fcb) { return blocks(fcb.startBlock, fcb.blocksAllocated); }

struct Unerase {
  char undelFileName[kNameField] = {};
  Directory myDir{};
  Directory onDisk{}; // myDir as loaded
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) { return takeOneName(argc, argv, undelFileName, usage) ? 1 : 0; }

  // Why the deleted entry cannot come back as it is: each listed file and
  // the free space that holds one of its blocks, and a status that would
  // read as the free-space entry's. None when it can.
  std::vector<std::string> whyNot(int entry) const {
    std::vector<std::string> why;
    const EOS_FCB& fcb = myDir[entry];
    if ((fcb.status & ~kDeleted) == kFreeSpace)
      why.push_back("without its deleted bit its status would mark the free space");
    for (int user : entriesUsing(myDir, fcb.startBlock, fcb.blocksAllocated)) {
      const EOS_FCB& other = myDir[user];
      // The blocks the two runs share.
      const uint64_t first = std::max<uint64_t>(fcb.startBlock, other.startBlock);
      const uint64_t end = std::min<uint64_t>(uint64_t{fcb.startBlock} + fcb.blocksAllocated,
                                              uint64_t{other.startBlock} + other.blocksAllocated);
      const std::string shared = blocks(first, end - first);
      const char* verb = end - first == 1 ? " is" : " are";
      if (other.isFreeSpace())
        why.push_back(shared + verb + " in the free space (" + runOf(other) + ")");
      else
        why.push_back(shared + verb + " used by " + std::string(nameChars(other.fileName)) + " (" + runOf(other) +
                      ")");
    }
    return why;
  }

  int16_t undeleteFile(const char* fileNameP) {
    if (findDeleted(myDir, fileNameP) == 0) {
      std::printf("Can't find deleted file: %s\n", fileNameP);
      if (findFile(myDir, fileNameP) != 0)
        std::printf("A file of that name is listed: it is not deleted\n");
      else
        std::printf("A file erased as the last before the free space, or whose entry a new file took, cannot "
                    "come back\n");
      return 0;
    }
    // The first deleted entry of the name whose blocks nothing holds comes
    // back; those before it are passed over, and said why. A listed file of
    // the name keeps every one of them deleted.
    const bool listed = findFile(myDir, fileNameP) != 0;
    std::vector<std::string> reasons;
    int chosen = 0;
    for (int i = findDeleted(myDir, fileNameP); i != 0; i = findDeleted(myDir, fileNameP, i + 1)) {
      const std::vector<std::string> why = whyNot(i);
      if (why.empty() && !listed) {
        chosen = i;
        break;
      }
      for (const std::string& reason : why)
        reasons.push_back(std::string(fileNameP) + " (" + runOf(myDir[i]) + "): " + reason);
    }
    if (chosen == 0) {
      if (listed)
        std::printf("Can't undelete %s: a file of that name is listed\n", fileNameP);
      for (const std::string& line : reasons)
        std::printf("Can't undelete %s\n", line.c_str());
      return 0;
    }
    for (const std::string& line : reasons)
      std::printf("Passed over %s\n", line.c_str());
    onDisk = myDir;
    myDir[chosen].status = static_cast<uint8_t>(myDir[chosen].status & ~kDeleted);
    if (!writeDirectory(myDir, buffer, &onDisk))
      return 0;
    if (!reasons.empty())
      std::printf("Undeleted %s (%s)\n", fileNameP, runOf(myDir[chosen]).c_str());
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  Unerase unerase;
  if (!unerase.processArgs(argc, argv))
    return kExitUsage;
  if (!readDirectory(unerase.myDir, unerase.buffer, DirReport::Detailed))
    return kExitFailure;
  return unerase.undeleteFile(unerase.undelFileName) ? kExitOk : kExitFailure;
}

const Tool tool{"UNERASE", version, usage, main, kDriveEnvironment};

} // namespace eos::unerase
