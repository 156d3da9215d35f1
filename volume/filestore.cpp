#include "filestore.h"

#include "sector.h"
#include "volcheck.h"
#include "writeblk.h"

#include <algorithm>

namespace eos {

namespace {

// VOLUME, SYSTEM, the x bit and the free-space bit.
constexpr uint8_t kProtected = 0x8B;

// The name as a field holds it: its characters, then 0x03.
std::array<uint8_t, kNameSize + 1> nameField(std::string_view name, size_t& len) {
  std::array<uint8_t, kNameSize + 1> field{};
  len = std::min(name.size(), size_t{kNameSize});
  std::copy_n(name.begin(), len, field.begin());
  field[len] = kNameEnd;
  return field;
}

} // namespace

int64_t blocksFor(int64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

StoreRefusal findEmptyFCB(const Directory& myDir, std::string_view name, int64_t need, int& entry, int except) {
  size_t len = 0;
  const auto field = nameField(name, len);
  const std::span<const uint8_t> newName(field.data(), len + 1);

  const int hole = findFreeSpace(myDir);
  for (int i = 3; i < hole && except < 0; ++i)
    if (compareName(newName, myDir[i].fileName) && !myDir[i].isDeleted())
      return StoreRefusal::Exists;
  return findRoom(myDir, need, entry, except >= 0);
}

namespace {

// What holds a block of the run of `count` blocks from `first`: the boot
// block and the directory the volume entry gives (0), else the first listed
// entry (BOOT, DIRECTORY or a file), else with freeSpace the free-space
// entry; -1 for nothing. Only a damaged directory has such a run to store
// into. Block numbers are the block layer's 16 bits, as a store writes them.
int holderOf(const Directory& myDir, uint32_t first, uint32_t count, bool freeSpace) {
  if (count == 0)
    return -1;
  // A start past 32767 is a negative block to the block layer: before the boot block.
  const int16_t start = static_cast<int16_t>(first & 0xFFFF);
  if (start < 1 + (myDir[0].status & 0x7F))
    return 0;
  const std::vector<int> users = entriesUsing(myDir, static_cast<uint32_t>(start), count);
  for (int user : users)
    if (freeSpace || !myDir[user].isFreeSpace())
      return user;
  return -1;
}

} // namespace

StoreRefusal findRoom(const Directory& myDir, int64_t need, int& entry, bool replacing) {
  // A directory that ends before the first file slot has no room for one.
  const int hole = findFreeSpace(myDir);
  if (hole < 3)
    return StoreRefusal::NoEntry;
  // The first deleted entry that is big enough, not the closest fit; its
  // whole run stays the new file's.
  const auto deleted = [&] {
    for (int i = 3; i < hole; ++i) {
      const EOS_FCB& fcb = myDir[i];
      if (fcb.isDeleted() && fcb.blocksAllocated >= need &&
          (need == 0 || holderOf(myDir, fcb.startBlock, fcb.blocksAllocated, true) < 0))
        return i;
    }
    return -1;
  };
  // The free-space entry moves one slot down; in the last slot it cannot.
  const int dirBlocks = myDir[0].status & 0x7F;
  StoreRefusal free = StoreRefusal::None;
  if (hole == kFcbsPerBlock * dirBlocks - 1)
    free = StoreRefusal::NoEntry;
  else if (myDir[hole].blocksAllocated < need ||
           (need > 0 && static_cast<int16_t>(myDir[hole].startBlock & 0xFFFF) < 0))
    free = StoreRefusal::NoRoom;
  else if (holderOf(myDir, myDir[hole].startBlock, static_cast<uint32_t>(need), false) >= 0)
    free = StoreRefusal::Overlap;
  if (replacing && free == StoreRefusal::None) {
    entry = hole;
    return free;
  }
  if (const int reused = deleted(); reused >= 0) {
    entry = reused;
    return StoreRefusal::None;
  }
  entry = hole;
  return free;
}

std::string overlapText(const Directory& myDir, int entry, int64_t need) {
  const EOS_FCB& free = myDir[entry];
  const uint32_t first = free.startBlock & 0xFFFF;
  const uint64_t last = uint64_t{first} + static_cast<uint64_t>(need) - 1;
  const int holder = holderOf(myDir, first, static_cast<uint32_t>(need), false);
  std::string what;
  uint64_t from = first, to = last;
  if (holder <= 0) {
    const uint64_t dirEnd = myDir[0].status & 0x7F;
    to = std::min(last, dirEnd);
    what = "the boot block and directory (" + blockRange(0, dirEnd) + ")";
  } else {
    const EOS_FCB& fcb = myDir[holder];
    const uint64_t start = fcb.startBlock, end = start + fcb.blocksAllocated - 1;
    from = std::max<uint64_t>(first, start);
    to = std::min(last, end);
    what = entryLabel(myDir, holder) + " (" + blockRange(start, end) + ")";
  }
  return "the free space from block " + std::to_string(first) + " takes in " + blockRange(from, to) + " of " + what +
         "; CHKVOL tells what is wrong with the directory";
}

void takeEntry(Directory& myDir, int entry, uint16_t blocks) {
  EOS_FCB& fcb = myDir[entry];
  if (!fcb.isFreeSpace())
    return;
  EOS_FCB& hole = myDir[entry + 1];
  hole = fcb;
  hole.startBlock += blocks;
  hole.blocksAllocated = static_cast<uint16_t>(hole.blocksAllocated - blocks);
  fcb.blocksAllocated = blocks;
}

void fillEntry(EOS_FCB& fcb, std::string_view name, int64_t bytes, uint16_t blocks) {
  setName(fcb.fileName, name.data(), name.size());
  fcb.status = kUserFile;
  fcb.blocksUsed = blocks;
  fcb.bytesInLastBlock = static_cast<uint16_t>(static_cast<uint32_t>(bytes) - (uint32_t{blocks} - 1) * kBlockSize);
  fcb.date[0] = 0;
  fcb.date[1] = 0;
}

int16_t fileBlock(const EOS_FCB& fcb, uint32_t i) { return static_cast<int16_t>(fcb.startBlock + i); }

size_t bytesInBlock(const EOS_FCB& fcb, uint32_t i) {
  return i + 1 < fcb.blocksUsed ? kBlockSize : std::min<size_t>(fcb.bytesInLastBlock, kBlockSize);
}

int64_t fileBytes(const EOS_FCB& fcb) {
  if (fcb.blocksUsed == 0)
    return 0;
  return int64_t{fcb.blocksUsed - 1} * kBlockSize + static_cast<int64_t>(bytesInBlock(fcb, fcb.blocksUsed - 1u));
}

StoreResult writeData(const EOS_FCB& fcb, int64_t bytes, Block& buffer, const BlockSource& source) {
  StoreResult result{StoreResult::Stored};
  const int64_t blocks = blocksFor(bytes);
  int64_t remaining = bytes;
  for (int64_t n = 0; n < blocks; ++n) {
    const auto want = static_cast<size_t>(std::min<int64_t>(remaining, kBlockSize));
    remaining -= static_cast<int64_t>(want);
    if (!source(buffer, want))
      return {StoreResult::ReadFailed};
    result.block = fileBlock(fcb, static_cast<uint32_t>(n));
    if (writeBlock(result.block, buffer) != 0)
      return {StoreResult::WriteFailed, StoreRefusal::None, result.block};
  }
  // The data reaches the disk before the directory that lists it.
  if (blocks > 0 && sectorService().flush() != kStatusOk)
    return {StoreResult::FlushFailed, StoreRefusal::None, result.block};
  return result;
}

StoreResult storeFile(Directory& myDir, const Directory& onDisk, Block& buffer, std::string_view name, int64_t bytes,
                      const BlockSource& source, int except) {
  StoreResult result{StoreResult::Refused};
  result.refusal = findEmptyFCB(myDir, name, blocksFor(bytes), result.entry, except);
  if (result.refusal != StoreRefusal::None)
    return result;
  // An entry was found, so the count fits its 16 bits.
  const auto blocks = static_cast<uint16_t>(blocksFor(bytes));
  takeEntry(myDir, result.entry, blocks);
  EOS_FCB& fcb = myDir[result.entry];

  // Data first: until the directory is written, the blocks lie in space that
  // is still free or still belongs to the deleted entry.
  const StoreResult written = writeData(fcb, bytes, buffer, source);
  if (written.step != StoreResult::Stored)
    return written;

  fillEntry(fcb, name, bytes, blocks);
  result.step = writeDirectory(myDir, buffer, &onDisk) ? StoreResult::Stored : StoreResult::DirectoryFailed;
  return result;
}

int16_t findFile(const Directory& myDir, std::string_view name) {
  size_t len = 0;
  const auto field = nameField(name, len);
  for (int16_t i = 0; i < kDirEntries && !myDir[i].isFreeSpace(); ++i)
    if (!myDir[i].isDeleted() && compareName(std::span<const uint8_t>(field.data(), len + 1), myDir[i].fileName))
      return i;
  return 0;
}

int16_t findDeleted(const Directory& myDir, std::string_view name, int from) {
  size_t len = 0;
  const auto field = nameField(name, len);
  for (int i = std::max(from, 3); i < kDirEntries && !myDir[i].isFreeSpace(); ++i)
    if (myDir[i].isDeleted() && compareName(std::span<const uint8_t>(field.data(), len + 1), myDir[i].fileName))
      return static_cast<int16_t>(i);
  return 0;
}

std::vector<int> entriesUsing(const Directory& myDir, uint32_t first, uint32_t count) {
  std::vector<int> users;
  const uint64_t end = uint64_t{first} + count;
  for (int i = 1; i < kDirEntries; ++i) {
    const EOS_FCB& fcb = myDir[i];
    const uint64_t start = fcb.startBlock, stop = start + fcb.blocksAllocated;
    // A run of no blocks holds none.
    if (!fcb.isDeleted() && start < stop && first < end && start < end && first < stop)
      users.push_back(i);
    if (fcb.isFreeSpace())
      break;
  }
  return users;
}

bool isProtected(const EOS_FCB& fcb) { return (fcb.status & kProtected) != 0; }

void deleteEntry(Directory& myDir, int entry) {
  EOS_FCB& file = myDir[entry];
  EOS_FCB& next = myDir[entry + 1];
  // A run that ends where the free space begins, as STOW lays out every
  // file; the last file of a volume whose files a replacement moved (eosfs
  // stores a new version after the others) may lie elsewhere, and the free
  // space from its start would take in the files after it.
  const bool endsAtFreeSpace = uint64_t{file.startBlock} + file.blocksAllocated == next.startBlock;
  if (next.isFreeSpace() && endsAtFreeSpace) {
    // The last file: the free space begins at its first block and takes its
    // blocks, and the free-space entry moves into its slot.
    next.startBlock = file.startBlock;
    next.blocksAllocated = static_cast<uint16_t>(next.blocksAllocated + file.blocksAllocated);
    file = next;
  } else {
    file.status |= kDeleted;
  }
}

} // namespace eos
