// Block writes and storing the directory, over an in-process sector service:
// where the halves go and in what order, the three tries, the status passed
// up, and which directory blocks are written with what.
#include "eosdir.h"
#include "imagebuilder.h"
#include "memorydrive.h"
#include "writeblk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::ScopedSectorService;
using testing::SectorCall;

Block pattern(uint8_t first, uint8_t second) {
  Block b;
  std::fill(b.begin(), b.begin() + 512, first);
  std::fill(b.begin() + 512, b.end(), second);
  return b;
}

TEST(BlockWrite, FirstHalfThenSecondHalfToTheMappedSectors) {
  struct Case {
    int16_t block;
    int head, track, first, second;
  } cases[] = {{0, 0, 0, 1, 6}, {6, 0, 1, 5, 2}, {159, 0, 39, 7, 4}, {160, 1, 0, 1, 6}, {319, 1, 39, 7, 4}};
  for (const auto& c : cases) {
    MemoryDrive drive(std::vector<uint8_t>(320 * 1024, 0));
    ScopedSectorService use(drive);
    EXPECT_EQ(writeBlock(c.block, pattern(0xA1, 0xB2)), 0);
    const std::vector<SectorCall> expected{{'w', c.head, c.track, c.first, 0}, {'w', c.head, c.track, c.second, 0}};
    EXPECT_EQ(drive.calls, expected) << "block " << c.block;
    ImageBuilder image(320);
    image.bytes() = drive.image;
    EXPECT_EQ(image.block(c.block), pattern(0xA1, 0xB2)) << "block " << c.block;
  }
}

TEST(BlockWrite, FirstHalfFailingThreeTimesLeavesSecondHalfUnwritten) {
  MemoryDrive drive;
  drive.failSector(0, 1, 5, 3, 0x10);
  ScopedSectorService use(drive);
  EXPECT_EQ(writeBlock(6, pattern(1, 2)), 0x10);
  EXPECT_EQ(drive.calls, std::vector<SectorCall>(3, {'w', 0, 1, 5, 0x10}));
  EXPECT_EQ(drive.image, std::vector<uint8_t>(160 * 1024, 0));
}

TEST(BlockWrite, RetriesCountAndSecondHalfStatusComesUpUnchanged) {
  MemoryDrive drive;
  drive.failSector(0, 1, 5, 2, 0x20); // first half: third try succeeds
  drive.failSector(0, 1, 2, 3, 0x40); // second half: never
  ScopedSectorService use(drive);
  EXPECT_EQ(writeBlock(6, pattern(1, 2)), 0x40);
  ASSERT_EQ(drive.calls.size(), 6u);
  EXPECT_EQ(drive.calls[2], (SectorCall{'w', 0, 1, 5, 0}));
  EXPECT_EQ(drive.calls[5], (SectorCall{'w', 0, 1, 2, 0x40}));
  // The first half is on the volume, the second is not (track 1 starts at 4096).
  EXPECT_EQ(drive.image[4096 + 4 * 512], 1);
  EXPECT_EQ(drive.image[4096 + 1 * 512], 0);
}

TEST(BlockWrite, BlockPastTheDiskIsRefusedByTheService) {
  MemoryDrive drive(std::vector<uint8_t>(320 * 1024, 0));
  ScopedSectorService use(drive);
  EXPECT_EQ(writeBlock(320, pattern(1, 2)), kStatusSectorNotFound);
  EXPECT_EQ(drive.calls, std::vector<SectorCall>(3, {'w', 1, 40, 1, kStatusSectorNotFound}));
}

// The directory block as it should be written: these entries, zeros after.
Block expectedBlock(const std::vector<EOS_FCB>& entries) {
  Block b{};
  for (size_t i = 0; i < entries.size(); ++i)
    encodeFCB(entries[i], std::span<uint8_t, kFcbSize>(b.data() + i * kFcbSize, kFcbSize));
  return b;
}

struct Stored {
  int result;
  std::string out;
  MemoryDrive drive;
  ImageBuilder image{160};
};

Stored store(const Directory& dir, const std::function<void(MemoryDrive&)>& prepare = {}) {
  ImageBuilder before(160);
  for (int b = 1; b <= 8; ++b)
    before.setBlock(b, pattern(0xEE, 0xEE)); // old contents that must survive unless written
  Stored s{0, "", MemoryDrive(before.bytes())};
  if (prepare)
    prepare(s.drive);
  ScopedSectorService use(s.drive);
  Block buffer{};
  ::testing::internal::CaptureStdout();
  s.result = writeDirectory(dir, buffer, nullptr); // what the blocks held is not known
  s.out = ::testing::internal::GetCapturedStdout();
  s.image.bytes() = s.drive.image;
  return s;
}

Directory threeBlockDirectory(int holeAt) {
  Directory dir{};
  dir[0] = makeFCB("V", 0x83, 0, 160, 0, 0);
  for (int i = 1; i < holeAt; ++i)
    dir[i] = makeFCB("F" + std::to_string(i), kUserFile, 4, 0, 0, 1024);
  dir[holeAt] = makeFCB("BLOCKS LEFT", kFreeSpace, 4, 156, 0, 0);
  // What lies after the free-space entry is never written.
  for (int i = holeAt + 1; i < kDirEntries; ++i)
    dir[i] = makeFCB("JUNK", kUserFile, 9, 9, 9, 9);
  return dir;
}

TEST(DirectoryStore, WritesUpToTheBlockOfTheFreeSpaceEntryThenFlushes) {
  const Directory dir = threeBlockDirectory(3);
  const Stored s = store(dir);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.out, "");
  // Not knowing the old directory, the store flushes between any two writes.
  const SectorCall flush{'f', 0, 0, 0, 0};
  const std::vector<SectorCall> expected{{'w', 0, 0, 3, 0}, flush, {'w', 0, 0, 8, 0}, flush};
  EXPECT_EQ(s.drive.calls, expected);
  EXPECT_EQ(s.image.block(1), expectedBlock({dir[0], dir[1], dir[2], dir[3]}));
  EXPECT_EQ(s.image.block(2), pattern(0xEE, 0xEE));
}

TEST(DirectoryStore, FreeSpaceEntryFirstInBlockTwo) {
  const Directory dir = threeBlockDirectory(39);
  const Stored s = store(dir);
  EXPECT_EQ(s.result, 1);
  std::vector<EOS_FCB> first(dir.begin(), dir.begin() + 39);
  Block one = expectedBlock(first);
  EXPECT_EQ(s.image.block(1), one);
  // The ten bytes after the 39th entry belong to no entry and are written as 0.
  EXPECT_EQ(std::count(one.begin() + 1014, one.end(), 0), 10);
  EXPECT_EQ(s.image.block(2), expectedBlock({dir[39]}));
  EXPECT_EQ(s.image.block(3), pattern(0xEE, 0xEE));
  EXPECT_EQ(s.drive.calls.size(), 8u); // four sector writes, each followed by a flush
}

TEST(DirectoryStore, WritesTheLastBlockFirstAndBlockOneLast) {
  const Directory dir = threeBlockDirectory(40);
  const Stored s = store(dir);
  ASSERT_EQ(s.result, 1);
  // Block 2 (sectors 5 and 2), then block 1 (sectors 3 and 8), a flush after each.
  const SectorCall flush{'f', 0, 0, 0, 0};
  const std::vector<SectorCall> expected{{'w', 0, 0, 5, 0}, flush, {'w', 0, 0, 2, 0}, flush,
                                         {'w', 0, 0, 3, 0}, flush, {'w', 0, 0, 8, 0}, flush};
  EXPECT_EQ(s.drive.calls, expected);
}

TEST(DirectoryStore, FailedBlockIsNamedAndBlockOneIsNotWrittenBeforeIt) {
  const Directory dir = threeBlockDirectory(40);
  // Block 2 (head 0, track 0, sectors 5 and 2) fails: block 1 keeps the old
  // directory, which still ends where it did.
  Stored s = store(dir, [](MemoryDrive& d) { d.failSector(0, 0, 2, 3, 0x20); });
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.out, "[Error writing directory block 2]\n");
  EXPECT_EQ(s.image.block(1), pattern(0xEE, 0xEE));
  EXPECT_EQ(s.drive.calls.back().op, 'w'); // no flush after a failure
  // Block 1 fails: block 2, written before it, stays written.
  s = store(dir, [](MemoryDrive& d) { d.failSector(0, 0, 3, 3, 0x20); });
  EXPECT_EQ(s.out, "[Error writing directory block 1]\n");
  EXPECT_EQ(s.image.block(2), expectedBlock({dir[39], dir[40]}));
  EXPECT_EQ(s.image.block(1), pattern(0xEE, 0xEE));
}

TEST(DirectoryStore, FailedFlushIsAFailure) {
  const Stored s = store(threeBlockDirectory(3), [](MemoryDrive& d) { d.flushStatus = kStatusIoError; });
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.out, "[Error writing directory block 1]\n");
}

} // namespace
} // namespace eos
