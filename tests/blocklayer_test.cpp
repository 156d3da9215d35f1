// The block layer over an in-process sector service: where each block's
// halves go, the three tries per sector, and that status comes up unchanged.
#include "memorydrive.h"
#include "readblk.h"

#include <gtest/gtest.h>

namespace eos {
namespace {

using testing::MemoryDrive;
using testing::ScopedSectorService;
using testing::SectorCall;

// A block number and the head, track and two sectors its halves must be read from, in that order.
struct MappingCase {
  int16_t block;
  int head, track, first, second;
};

TEST(BlockLayer, MapsBlocksToInterleavedSectors) {
  // Four blocks fill a track and 160 a side: 159 is 39 * 4 + 3, the last place on head 0, and 160
  // starts head 1.
  const MappingCase cases[] = {
      {0, 0, 0, 1, 6},    {1, 0, 0, 3, 8},    {2, 0, 0, 5, 2},     {3, 0, 0, 7, 4},
      {6, 0, 1, 5, 2},    {159, 0, 39, 7, 4}, {160, 1, 0, 1, 6},   {319, 1, 39, 7, 4},
  };
  for (const auto& c : cases) {
    // Each case gets a new drive, so the call log holds only its own two reads. The image is 320
    // KB because blocks 160 and 319 lie on the second side.
    MemoryDrive drive(std::vector<uint8_t>(320 * 1024, 0));
    ScopedSectorService use(drive);
    Block buffer{};
    EXPECT_EQ(readBlock(c.block, buffer), 0) << c.block;
    const std::vector<SectorCall> expected{{'r', c.head, c.track, c.first, 0}, {'r', c.head, c.track, c.second, 0}};
    EXPECT_EQ(drive.calls, expected) << "block " << c.block;
  }
}

TEST(BlockLayer, FirstHalfFillsBufferStartSecondHalfItsEnd) {
  MemoryDrive drive;
  // Block 2: head 0, track 0, sectors 5 and 2.
  std::fill_n(drive.image.begin() + 4 * 512, 512, 0xAA);
  // Sectors count from 1, so sector 2 starts 512 bytes into the image.
  std::fill_n(drive.image.begin() + 1 * 512, 512, 0xBB);
  ScopedSectorService use(drive);
  Block buffer{};
  ASSERT_EQ(readBlock(2, buffer), 0);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[511], 0xAA);
  EXPECT_EQ(buffer[512], 0xBB);
  EXPECT_EQ(buffer[1023], 0xBB);
}

TEST(BlockLayer, BlockPastTheDiskFailsAfterThreeTriesOfTheFirstHalf) {
  MemoryDrive drive(std::vector<uint8_t>(320 * 1024, 0));
  ScopedSectorService use(drive);
  Block buffer{};
  // Block 319 is the last in 320 KB, so 320 maps to track 40, one past the end.
  EXPECT_EQ(readBlock(320, buffer), kStatusSectorNotFound);
  const SectorCall miss{'r', 1, 40, 1, kStatusSectorNotFound};
  EXPECT_EQ(drive.calls, (std::vector<SectorCall>{miss, miss, miss}));
}

TEST(BlockLayer, FirstHalfFailingThreeTimesLeavesSecondHalfUntried) {
  MemoryDrive drive;
  // Sector 5 of head 0, track 1 fails three times with status 0x10, which uses up every try.
  drive.failSector(0, 1, 5, 3, 0x10);
  ScopedSectorService use(drive);
  Block buffer;
  // A known fill shows whether the read touched the second half.
  buffer.fill(0x5A);
  EXPECT_EQ(readBlock(6, buffer), 0x10);
  ASSERT_EQ(drive.calls.size(), 3u);
  for (const auto& call : drive.calls)
    EXPECT_EQ(call, (SectorCall{'r', 0, 1, 5, 0x10}));
  // The half not attempted is unchanged.
  EXPECT_EQ(buffer[512], 0x5A);
  EXPECT_EQ(buffer[1023], 0x5A);
}

TEST(BlockLayer, SectorThatSucceedsOnTheThirdTryCounts) {
  MemoryDrive drive;
  // Two failures leave the third try to succeed, after which the second half is read as usual.
  drive.failSector(0, 1, 5, 2, 0x20);
  ScopedSectorService use(drive);
  Block buffer{};
  EXPECT_EQ(readBlock(6, buffer), 0);
  const std::vector<SectorCall> expected{
      {'r', 0, 1, 5, 0x20}, {'r', 0, 1, 5, 0x20}, {'r', 0, 1, 5, 0}, {'r', 0, 1, 2, 0}};
  EXPECT_EQ(drive.calls, expected);
}

TEST(BlockLayer, SecondHalfFailureIsReturnedAfterItsThreeTries) {
  MemoryDrive drive;
  // Five failures are set but only three tries are made: one read of sector 5 and three of sector
  // 2 give four calls.
  drive.failSector(0, 1, 2, 5, 0x40);
  ScopedSectorService use(drive);
  Block buffer{};
  EXPECT_EQ(readBlock(6, buffer), 0x40);
  EXPECT_EQ(drive.calls.size(), 4u);
  EXPECT_EQ(drive.calls.back(), (SectorCall{'r', 0, 1, 2, 0x40}));
}

TEST(BlockLayer, NegativeBlockNumberIsRefusedByTheService) {
  MemoryDrive drive;
  ScopedSectorService use(drive);
  Block buffer{};
  // Only the status is checked here, not the place that -1 maps to.
  EXPECT_EQ(readBlock(-1, buffer), kStatusSectorNotFound);
}

} // namespace
} // namespace eos
