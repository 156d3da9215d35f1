// The EOS volume directory: the 26-byte entry record, the in-memory table,
// loading it from directory blocks 1 to D and storing it back.
#pragma once

#include "blockmap.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace eos {

constexpr int kFcbSize = 26;
constexpr int kFcbsPerBlock = 39; // 39 x 26 = 1014; the last 10 bytes belong to no entry
constexpr int kDirEntries = 315;  // room for the largest directory, 8 blocks
constexpr int kMaxDirBlocks = 8;
constexpr int kNameSize = 12;
constexpr uint8_t kNameEnd = 0x03;
// Entry 19 of each directory block (bytes 494-519) straddles its two
// sectors, its name and status byte in the first.
constexpr int kStraddlingEntry = 19;

// status bits
constexpr uint8_t kFreeSpace = 0x01; // the whole byte equal to 1: the free-space entry
constexpr uint8_t kDeleted = 0x04;
constexpr uint8_t kSystem = 0x08;
constexpr uint8_t kUserFile = 0x10;
constexpr uint8_t kVolume = 0x80;

// The volume entry's startBlock field holds this signature.
constexpr std::array<uint8_t, 4> DirChk = {0x55, 0xAA, 0x00, 0xFF};
// The same bytes as the startBlock value they read as, low byte first.
constexpr uint32_t kDirChkStart = uint32_t{DirChk[0]} | uint32_t{DirChk[1]} << 8 | uint32_t{DirChk[2]} << 16 |
                                  uint32_t{DirChk[3]} << 24;

struct EOS_FCB {
  std::array<uint8_t, kNameSize> fileName{}; // characters, then 0x03
  uint8_t status = 0;
  uint32_t startBlock = 0;
  uint16_t blocksAllocated = 0;
  uint16_t blocksUsed = 0;
  uint16_t bytesInLastBlock = 0;
  std::array<uint8_t, 3> date{};

  bool isFreeSpace() const { return status == kFreeSpace; }
  bool isDeleted() const { return (status & kDeleted) != 0; }
  bool operator==(const EOS_FCB&) const = default;
};

using Directory = std::array<EOS_FCB, kDirEntries>;

// On-disk form, little-endian field by field.
EOS_FCB decodeFCB(std::span<const uint8_t, kFcbSize> bytes);
void encodeFCB(const EOS_FCB& fcb, std::span<uint8_t, kFcbSize> bytes);

// D, the number of directory blocks, when block 1 carries the signature;
// otherwise (or when D is 0) 0.
int verifyEOS(const Block& block);

// How readDirectory tells its failures: with block numbers and status, with
// one short line, or not at all (the caller prints its own message).
enum class DirReport { Detailed, Brief, Silent };

// Loads directory blocks into myDir until the block holding the free-space
// entry. 1 when loaded; 0 after a failure, reported in the given style,
// and once a run with a line on standard error that names the image and
// says why, where the drive has not (a drive not ready, a host failure).
// Entries beyond the blocks loaded keep what they held.
int readDirectory(Directory& myDir, Block& buffer, DirReport style);

// Writes myDir back: blocks 1 up to the one that holds the free-space entry
// (every byte after it there is 0), the last of them first and block 1 last;
// later directory blocks are left as they are. onDisk is the directory the
// volume holds now, as loaded (nullptr when it is not known): from it the
// store learns which sectors change, writes the two halves of a block in the
// order that keeps the volume loadable after any of its writes, and flushes
// the drive between two changed sectors, so that a power cut leaves what a
// stopped run could. Then flushes the drive to stable storage. SIGINT,
// SIGTERM and SIGHUP wait until it is done. 1 when done; 0 after
// "[Error writing directory block %d]\n" (block 1 when the last flush failed).
int writeDirectory(const Directory& myDir, Block& buffer, const Directory* onDisk);

// Directory block blockNum (1 to D) as a store writes it: the entries up
// to the free-space entry at hole, zero bytes after it (all zero when hole
// lies in an earlier block).
void encodeDirectoryBlock(const Directory& myDir, int hole, int blockNum, Block& buffer);

// Puts the characters (at most 11) and the 0x03 after them into a name
// field; the bytes after the 0x03 keep what they held.
void setName(std::array<uint8_t, kNameSize>& fileName, const char* chars, size_t len);

// Which sector of its block (0 or 1) holds the status byte of entry n; its
// name lies in the same one.
int statusHalf(int n);

// The characters of an EOS name: up to its 0x03, or the whole field when it
// has none.
std::string_view nameChars(const std::array<uint8_t, kNameSize>& fileName);

// Index of the free-space entry, the first of the first `limit` entries whose
// status is exactly 1; -1 when there is none.
int findFreeSpace(const Directory& myDir, int limit = kDirEntries);

// 1 when two 0x03-terminated names are equal up to and including their 0x03.
// A name that has no 0x03 within its span equals nothing.
int compareName(std::span<const uint8_t> a, std::span<const uint8_t> b);

} // namespace eos
