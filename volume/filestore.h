// Files in the EOS directory: where a new file goes and how it is stored
// (STOW's rules), how a file is found and deleted (ERASE's) and brought back
// (UNERASE's), and which bytes of its blocks a file holds (FETCH's). STOW,
// ERASE, UNERASE, FETCH and eosfs share them, so that every rule is written
// once.
#pragma once

#include "eosdir.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace eos {

// The blocks a file of this many bytes takes: 0 for an empty file.
int64_t blocksFor(int64_t bytes);

// What the allocation rules refuse.
enum class StoreRefusal {
  None,
  Exists,  // "[File already exists!]": a file of that name is listed
  NoEntry, // "[No FCB's left on ADAM disk!]": the free-space entry cannot move down
  NoRoom,  // "[No more room on ADAM disk!]": neither a deleted entry nor the free space fits
  Overlap, // the free space holds blocks of a listed file, the boot block or the directory (overlapText)
};

// The entry a new file named `name` (its characters, at most 11) of `need`
// blocks takes: the first deleted entry big enough, in directory order, else
// the free-space entry, which then moves one slot down. No store writes a
// block that the volume holds, whatever a damaged directory says: a deleted
// entry whose run takes in a block of the boot block, the directory, a
// listed file or the free space is passed over, and a free space whose
// first `need` blocks take in one of the first three is refused (Overlap,
// `entry` the free-space entry). With `except` (-1: none), the store is a
// replacement for that entry, whose name stays: there is no duplicate check
// (the entry still holds its blocks), and the free space is taken before a
// deleted entry, so that a file written over keeps the deleted files that
// UNERASE may bring back for as long as the free space has room.
StoreRefusal findEmptyFCB(const Directory& myDir, std::string_view name, int64_t need, int& entry, int except = -1);

// The same without the name: the entry a file of `need` blocks would take,
// or why there is none (NoEntry, NoRoom, Overlap); `replacing` as with
// findEmptyFCB's `except`.
StoreRefusal findRoom(const Directory& myDir, int64_t need, int& entry, bool replacing = false);

// What an Overlap refusal found, for a line that ends with the advice to
// check the volume: "the free space from block 1000 takes in blocks 1000
// to 1001 of entry 40 \"LETTERA\" (blocks 990 to 1389); CHKVOL tells what
// is wrong with the directory".
std::string overlapText(const Directory& myDir, int entry, int64_t need);

// Gives the entry found for a file of `blocks` blocks its run: the
// free-space entry is copied one slot down, where it keeps the blocks after
// the file's; a deleted entry keeps its own run.
void takeEntry(Directory& myDir, int entry, uint16_t blocks);

// Fills in the entry of a stored file: its name, status 0x10, blocks used
// and bytes in the last block (16-bit arithmetic: an empty file gets 1024);
// the first two date bytes 0, the third as it was.
void fillEntry(EOS_FCB& fcb, std::string_view name, int64_t bytes, uint16_t blocks);

// Block i of a file's run, numbered in 16 bits as the block layer takes them.
int16_t fileBlock(const EOS_FCB& fcb, uint32_t i);

// The bytes of block i (0 to blocksUsed - 1) that belong to the file: all of
// it but the last, which gives at most bytesInLastBlock and at most 1024.
size_t bytesInBlock(const EOS_FCB& fcb, uint32_t i);

// A file's length as FETCH copies it.
int64_t fileBytes(const EOS_FCB& fcb);

// How storing a file ended.
struct StoreResult {
  enum Step { Stored, Refused, ReadFailed, WriteFailed, FlushFailed, DirectoryFailed } step;
  StoreRefusal refusal = StoreRefusal::None;
  int16_t block = 0; // the data block that failed (WriteFailed, FlushFailed)
  int entry = 0;     // the file's entry, once it has one
};

// Fills a block with the next `want` bytes of the file (at most 1024) and
// the rest with zero bytes; false when they cannot be had.
using BlockSource = std::function<bool(Block& block, size_t want)>;

// Writes a file's `bytes` bytes from the source into the run that starts
// at fcb's startBlock and flushes them to stable storage: Stored, or the step
// and the block that failed.
StoreResult writeData(const EOS_FCB& fcb, int64_t bytes, Block& buffer, const BlockSource& source);

// Stores a new file of `bytes` bytes under `name` in the loaded directory
// myDir, as STOW does: an entry by the rules above, the data into its run,
// flushed to stable storage before the directory that lists it is written.
// onDisk is the directory as loaded, for the store's order of writes;
// `except` as for findEmptyFCB.
StoreResult storeFile(Directory& myDir, const Directory& onDisk, Block& buffer, std::string_view name, int64_t bytes,
                      const BlockSource& source, int except = -1);

// The first entry from 0 up to the free-space entry, not deleted, whose name
// is exactly `name`; 0 when there is none (a match on the volume entry is
// none too).
int16_t findFile(const Directory& myDir, std::string_view name);

// The first deleted entry from `from` (3 and up) to the free-space entry
// whose name is exactly `name`; 0 when there is none. UNERASE's lookup.
int16_t findDeleted(const Directory& myDir, std::string_view name, int from = 3);

// The entries that hold a block of the run of `count` blocks from `first`:
// the listed files (entries 1 up to the free-space entry that are not
// deleted, BOOT and DIRECTORY among them) and the free-space entry, in
// directory order. Runs are taken as their 32-bit start and 16-bit count.
std::vector<int> entriesUsing(const Directory& myDir, uint32_t first, uint32_t count);

// The volume, system, x and free-space bits: such entries are never deleted.
bool isProtected(const EOS_FCB& fcb);

// Deletes the file at `entry`: the last file before the free space, when its
// run ends where the free space begins, gives it its blocks and the
// free-space entry moves into its slot; any other is marked deleted and
// keeps its blocks for a file that fits.
void deleteEntry(Directory& myDir, int entry);

} // namespace eos
