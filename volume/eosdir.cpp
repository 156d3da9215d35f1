#include "eosdir.h"

#include "readblk.h"
#include "sector.h"
#include "signals.h"
#include "progname.h"
#include "writeblk.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace eos {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

EOS_FCB decodeFCB(std::span<const uint8_t, kFcbSize> bytes) {
  const uint8_t* p = bytes.data();
  EOS_FCB fcb;
  std::copy_n(p, kNameSize, fcb.fileName.begin());
  fcb.status = p[12];
  fcb.startBlock = get32(p + 13);
  fcb.blocksAllocated = get16(p + 17);
  fcb.blocksUsed = get16(p + 19);
  fcb.bytesInLastBlock = get16(p + 21);
  std::copy_n(p + 23, 3, fcb.date.begin());
  return fcb;
}

void encodeFCB(const EOS_FCB& fcb, std::span<uint8_t, kFcbSize> bytes) {
  uint8_t* p = bytes.data();
  std::copy(fcb.fileName.begin(), fcb.fileName.end(), p);
  p[12] = fcb.status;
  put32(p + 13, fcb.startBlock);
  put16(p + 17, fcb.blocksAllocated);
  put16(p + 19, fcb.blocksUsed);
  put16(p + 21, fcb.bytesInLastBlock);
  std::copy(fcb.date.begin(), fcb.date.end(), p + 23);
}

int verifyEOS(const Block& block) {
  if (!std::equal(DirChk.begin(), DirChk.end(), block.begin() + 13))
    return 0;
  return block[12] & 0x7F;
}

namespace {

// Why a load failed, for the line that says so beside the program's own
// message.
struct LoadFailure {
  enum Kind { Unread, NoSignature, NoDirBlocks, TooBig, NoHole } kind = Unread;
  int blockNum = 0;    // Unread: the block that could not be read
  uint16_t status = 0; // Unread: the sector service's status
  int dirBlocks = 0;   // TooBig, NoHole: D
};

int loadDirectory(Directory& myDir, Block& buffer, DirReport style, LoadFailure& failure) {
  auto readFailed = [&](int blockNum, uint16_t status) {
    if (style == DirReport::Detailed)
      std::printf("Error reading block: %d, errcode=%d\n", blockNum, status);
    else if (style == DirReport::Brief)
      std::printf("Error reading ADAM directory\n");
    failure = {LoadFailure::Unread, blockNum, status, 0};
    return 0;
  };
  auto report = [&](const char* line, LoadFailure::Kind kind, int dirBlocks) {
    if (style != DirReport::Silent)
      std::fputs(line, stdout);
    failure = {kind, 0, 0, dirBlocks};
    return 0;
  };

  if (uint16_t status = readBlock(1, buffer))
    return readFailed(1, status);
  const int dirBlocks = verifyEOS(buffer);
  if (dirBlocks == 0) {
    const bool hasSignature = std::equal(DirChk.begin(), DirChk.end(), buffer.begin() + 13);
    return report("Not an EOS directory!\n", hasSignature ? LoadFailure::NoDirBlocks : LoadFailure::NoSignature, 0);
  }
  if (dirBlocks * kBlockSize / kFcbSize > kDirEntries) {
    if (style != DirReport::Silent)
      std::printf("A %d block directory is too big!\n", dirBlocks);
    failure = {LoadFailure::TooBig, 0, 0, dirBlocks};
    return 0;
  }
  int fcbCount = 0;
  for (int blockNum = 1;; ++blockNum) {
    if (blockNum > dirBlocks)
      return report("Error: No 'hole' found\n", LoadFailure::NoHole, dirBlocks);
    if (uint16_t status = readBlock(static_cast<int16_t>(blockNum), buffer))
      return readFailed(blockNum, status);
    bool complete = false;
    for (int i = 0; i < kFcbsPerBlock; ++i, ++fcbCount) {
      myDir[fcbCount] = decodeFCB(std::span<const uint8_t, kFcbSize>(buffer.data() + i * kFcbSize, kFcbSize));
      complete = complete || myDir[fcbCount].isFreeSpace();
    }
    if (complete)
      return 1;
  }
}

// The line on why the directory of the image could not be read, without
// the program's name; empty where there is no image to name, or where the
// drive has said why already (not ready, a host failure).
std::string whyUnread(const LoadFailure& failure, const DriveImage& image) {
  const std::string& path = image.path;
  const std::string damaged = path + " holds a damaged EOS directory: ";
  switch (failure.kind) {
  case LoadFailure::Unread:
    // An archival image's own reason for a sector it lacks has been said.
    if (failure.status != kStatusSectorNotFound || !image.raw())
      return "";
    // Blocks 1 to 8 are sectors of any medium: one not found lies past the end.
    if (failure.blockNum == 1)
      return path + " is no EOS image: at " + std::to_string(image.size) +
             " bytes it is too short to hold the directory";
    return damaged + "at " + std::to_string(image.size) + " bytes the image ends before directory block " +
           std::to_string(failure.blockNum);
  case LoadFailure::NoSignature:
    if (image.fit == SizeFit::NoMedium)
      return path + " is no EOS image: it is " + std::to_string(image.size) +
             " bytes, the size of no disk image or data pack, and block 1 does not hold an EOS directory";
    return path + " is no EOS image: block 1 does not hold an EOS directory";
  case LoadFailure::NoDirBlocks:
    return damaged + "its volume entry gives no directory blocks";
  case LoadFailure::TooBig:
    return damaged + "its volume entry gives " + std::to_string(failure.dirBlocks) +
           " directory blocks, more than the 8 there can be";
  case LoadFailure::NoHole:
    return damaged + "no free-space entry in " +
           (failure.dirBlocks == 1 ? std::string("directory block 1")
                                   : "directory blocks 1 to " + std::to_string(failure.dirBlocks));
  }
  return "";
}

// The line is told once a run: a program of many operations (eosfs) would
// otherwise tell it at each.
bool whyTold = false;

} // namespace

int readDirectory(Directory& myDir, Block& buffer, DirReport style) {
  holdMediumNote();
  LoadFailure failure;
  const int loaded = loadDirectory(myDir, buffer, style, failure);
  const std::optional<DriveImage> image = driveImage();
  const std::string why = loaded || !image ? "" : whyUnread(failure, *image);
  // The reader's note on the medium comes first; for an image of no
  // medium's size the line on the directory says what matters.
  releaseMediumNote(why.empty() || image->fit != SizeFit::NoMedium);
  if (!why.empty() && !whyTold) {
    whyTold = true;
    std::fprintf(stderr, "%s: %s\n", programName(), why.c_str());
  }
  return loaded;
}

void setName(std::array<uint8_t, kNameSize>& fileName, const char* chars, size_t len) {
  len = std::min(len, size_t{kNameSize - 1});
  std::copy_n(chars, len, fileName.begin());
  fileName[len] = kNameEnd;
}

int statusHalf(int n) { return (n % kFcbsPerBlock) * kFcbSize + 12 < kSectorSize ? 0 : 1; }

std::string_view nameChars(const std::array<uint8_t, kNameSize>& fileName) {
  const auto end = std::find(fileName.begin(), fileName.end(), kNameEnd);
  return {reinterpret_cast<const char*>(fileName.data()), static_cast<size_t>(end - fileName.begin())};
}

int findFreeSpace(const Directory& myDir, int limit) {
  for (int i = 0; i < std::min(limit, kDirEntries); ++i)
    if (myDir[i].isFreeSpace())
      return i;
  return -1;
}

void encodeDirectoryBlock(const Directory& dir, int hole, int blockNum, Block& buffer) {
  buffer.fill(0);
  const int first = kFcbsPerBlock * (blockNum - 1);
  for (int n = first; n <= std::min(hole, first + kFcbsPerBlock - 1); ++n)
    encodeFCB(dir[n], std::span<uint8_t, kFcbSize>(buffer.data() + (n - first) * kFcbSize, kFcbSize));
}

namespace {

// How one block of a store changes and in which order its halves go.
struct BlockPlan {
  bool changed[2] = {true, true}; // the half changes bytes a reader looks at
  int firstHalf = 0;
};

// A reader looks at the entries up to the free-space entry; a half changes
// when one of those bytes differs, before or after the store. A block the
// old directory did not reach was not loaded: what it holds is not known, and
// every byte a reader will look at counts as changed. When the halves both
// change, the one going first must leave a directory that loads and lists
// each file as it was or as it will be:
// - the half that makes the new free-space entry before the one that drops
//   the old (a file appended at entry 19, or the last file erased there);
// - otherwise a changed entry's other fields before its status byte: for
//   entry 19 they lie in the second half, so it goes first;
// - otherwise the first half, where the free-space entry's status is.
// Without the old directory every half counts as changed, and the new
// free-space entry goes first.
BlockPlan planBlock(int hole, const Directory* onDisk, int oldHole, int blockNum, const Block& buffer) {
  BlockPlan plan;
  const int first = kFcbsPerBlock * (blockNum - 1);
  const bool holeHere = hole >= first && hole < first + kFcbsPerBlock;
  if (onDisk == nullptr) {
    plan.firstHalf = holeHere ? statusHalf(hole) : 0;
    return plan;
  }
  const bool loaded = oldHole >= first;
  Block old{};
  encodeDirectoryBlock(*onDisk, std::max(oldHole, hole), blockNum, old);
  const int seen = std::min(std::max(oldHole, hole) - first + 1, kFcbsPerBlock);
  plan.changed[0] = plan.changed[1] = false;
  for (int i = 0; i < seen * kFcbSize; ++i)
    if (!loaded || old[i] != buffer[i])
      plan.changed[i < kSectorSize ? 0 : 1] = true;

  const bool oldHoleHere = loaded && oldHole < first + kFcbsPerBlock && oldHole != hole;
  const auto straddler = [](const Block& b) { return b.begin() + kStraddlingEntry * kFcbSize; };
  const bool straddlerChanged = first + kStraddlingEntry <= hole &&
                                !std::equal(straddler(old), straddler(old) + kFcbSize, straddler(buffer));
  if (holeHere && oldHoleHere && statusHalf(hole) != statusHalf(oldHole))
    plan.firstHalf = statusHalf(hole);
  else if (straddlerChanged)
    plan.firstHalf = 1;
  return plan;
}

} // namespace

int writeDirectory(const Directory& myDir, Block& buffer, const Directory* onDisk) {
  // D comes from the volume entry; a D past 8 would run off the table.
  const int dirBlocks = std::min(myDir[0].status & 0x7F, kMaxDirBlocks);
  const int entries = kFcbsPerBlock * dirBlocks;
  // Blocks 1 up to the one holding the free-space entry are written; those
  // after it keep what they held, since every reader stops at that entry.
  int hole = findFreeSpace(myDir, entries);
  if (hole < 0)
    hole = entries - 1;
  const int lastBlock = 1 + hole / kFcbsPerBlock;
  const int oldHole = onDisk == nullptr ? -1 : findFreeSpace(*onDisk, entries);

  // From the last block back to block 1: until block 1 is written the old
  // directory still ends where it did. A sector that changes what a reader
  // sees waits for the drive to be flushed after the one before it, so that
  // neither a stopped run nor a power cut keeps the later without the earlier.
  SignalHold hold;
  bool unflushed = false;
  for (int blockNum = lastBlock; blockNum >= 1; --blockNum) {
    encodeDirectoryBlock(myDir, hole, blockNum, buffer);
    const BlockPlan plan = planBlock(hole, onDisk, oldHole, blockNum, buffer);
    for (int half : {plan.firstHalf, 1 - plan.firstHalf}) {
      const bool flushFirst = plan.changed[half] && unflushed;
      if ((flushFirst && sectorService().flush() != kStatusOk) ||
          writeBlockHalf(static_cast<int16_t>(blockNum), half, buffer) != 0) {
        std::printf("[Error writing directory block %d]\n", blockNum);
        return 0;
      }
      unflushed = unflushed || plan.changed[half];
    }
  }
  // Success is reported only once the blocks are on stable storage.
  if (sectorService().flush() != kStatusOk) {
    std::printf("[Error writing directory block %d]\n", 1);
    return 0;
  }
  return 1;
}

int compareName(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i])
      return 0;
    if (a[i] == kNameEnd)
      return 1;
  }
  return 0;
}

} // namespace eos
