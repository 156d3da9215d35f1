// Loading the EOS directory: the record layout, the signature, and every way a
// load can fail, in each of the three reporting styles.
#include "eosdir.h"
#include "imagebuilder.h"
#include "memorydrive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::ScopedSectorService;

// Checks how directory records are decoded and encoded, how block 1 is recognised as a directory,
// how readDirectory loads and fails, and how names are compared. The loading tests build an image,
// put it behind an in-memory drive and let readDirectory fetch it through the sector service. Most
// go through load, which also captures the printed text and keeps the drive, so that a test can
// count sector calls. Those counts show which blocks were read.
TEST(EosFcb, DecodesAndEncodesFieldByFieldLittleEndian) {
  // The record is 12 name bytes, 1 status, 4 start block, three 2-byte counts and 3 date bytes, 26
  // in all.
  const uint8_t raw[kFcbSize] = {'L', 'E', 'T', 'T', 'E', 'R', 'A', 3, 9, 9, 9, 9, // name
                                 0x10,                                              // status
                                 0x0C, 0x01, 0x00, 0x80,                            // startBlock
                                 0x03, 0x00, 0x02, 0x01, 0x05, 0x02,                // alloc, used, bytes
                                 86, 5, 14};
  const EOS_FCB fcb = decodeFCB(std::span<const uint8_t, kFcbSize>(raw, kFcbSize));
  EXPECT_EQ(fcb.status, 0x10);
  // Bytes 0C 01 00 80, lowest first. The top bit must survive, so the field has to be unsigned.
  EXPECT_EQ(fcb.startBlock, 0x8000010Cu);
  EXPECT_EQ(fcb.blocksAllocated, 3);
  // Bytes 02 01 give 0x0102, or 258; read the other way round they would give 0x0201.
  EXPECT_EQ(fcb.blocksUsed, 0x0102);
  EXPECT_EQ(fcb.bytesInLastBlock, 0x0205);
  EXPECT_EQ(fcb.date, (std::array<uint8_t, 3>{86, 5, 14}));
  uint8_t back[kFcbSize] = {};
  encodeFCB(fcb, std::span<uint8_t, kFcbSize>(back, kFcbSize));
  // The four 9s after the name's terminator must come back too, so the name is carried as raw
  // bytes and not cut at the 3.
  EXPECT_EQ(0, std::memcmp(raw, back, kFcbSize));
}

TEST(EosDir, VerifyEOSChecksSignatureAndReturnsDirectorySize) {
  Block b{};
  // Byte 12 is the status of entry 0. Its low seven bits give the directory size, so 0x83 means 3
  // blocks, but without the signature the answer is still 0.
  b[12] = 0x83;
  EXPECT_EQ(verifyEOS(b), 0);
  std::copy(DirChk.begin(), DirChk.end(), b.begin() + 13);
  EXPECT_EQ(verifyEOS(b), 3);
  // A size of 0 cannot be told from a failed check, so such a block counts as no directory.
  b[12] = 0x80;
  EXPECT_EQ(verifyEOS(b), 0);
  // Byte 16 lies within the signature; one wrong byte there is enough to refuse a valid size of 1.
  b[16] = 0xFE;
  b[12] = 0x81;
  EXPECT_EQ(verifyEOS(b), 0);
}

struct Loaded {
  int result;
  std::string out;
  Directory dir;
  MemoryDrive drive;
};

// Faults are set by prepare before the service is installed, and capture starts just before the
// call, so out holds only what readDirectory printed. The directory starts zeroed.
Loaded load(const ImageBuilder& image, DirReport style, const std::function<void(MemoryDrive&)>& prepare = {}) {
  Loaded r{0, "", {}, MemoryDrive(image.bytes())};
  if (prepare)
    prepare(r.drive);
  ScopedSectorService use(r.drive);
  Block buffer{};
  ::testing::internal::CaptureStdout();
  r.result = readDirectory(r.dir, buffer, style);
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

TEST(EosDir, LoadsOneBlockDirectory) {
  ImageBuilder image = ImageBuilder::volume("MYVOL");
  Loaded r = load(image, DirReport::Detailed);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.dir[3].isFreeSpace());
  EXPECT_EQ(r.dir[3].startBlock, 2u);
  // 160 blocks less the boot block and one directory block.
  EXPECT_EQ(r.dir[3].blocksAllocated, 158);
  // Block 1 is read twice: once for the signature, once for its entries.
  EXPECT_EQ(r.drive.calls.size(), 4u);
}

TEST(EosDir, FreeSpaceEntryInSecondBlockLoadsBothBlocks) {
  // A block holds 39 whole records (39 * 26 = 1014 of 1024 bytes), so entries 0 to 38 are in block
  // 1 and entry 39 opens block 2. Filling 3 to 38 with files forces the search onward.
  ImageBuilder image = ImageBuilder::volume("V", 160, 2);
  for (int i = 3; i < 39; ++i)
    image.setEntry(i, makeFCB("F" + std::to_string(i), kUserFile, 3, 0, 0, 1024));
  image.setEntry(39, makeFCB("BLOCKS LEFT", kFreeSpace, 3, 157, 0, 0));
  image.setEntry(40, makeFCB("AFTER", kUserFile, 0, 0, 0, 0));
  Loaded r = load(image, DirReport::Detailed);
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(r.dir[39].isFreeSpace());
  // The whole block holding the free-space entry is copied.
  EXPECT_EQ(r.dir[40].fileName[0], 'A');
  // Block 1 twice and block 2 once, at two sectors each.
  EXPECT_EQ(r.drive.calls.size(), 6u);
}

TEST(EosDir, OnlyStatusExactlyOneIsTheFreeSpaceEntry) {
  ImageBuilder image = ImageBuilder::volume("V", 160, 2);
  // 0x81 and 0x09 both have bit 0 set, so a test of that bit alone would stop at entry 3 and make
  // only 4 sector calls.
  image.setEntry(3, makeFCB("BLOCKS LEFT", 0x81, 2, 158, 0, 0));
  image.setEntry(39, makeFCB("X", 0x09, 0, 0, 0, 0));
  image.setEntry(40, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 158, 0, 0));
  Loaded r = load(image, DirReport::Detailed);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.drive.calls.size(), 6u); // block 1 twice, then block 2
}

TEST(EosDir, EntriesBeyondTheLoadedBlocksKeepTheirContents) {
  ImageBuilder image = ImageBuilder::volume("V");
  MemoryDrive drive(image.bytes());
  ScopedSectorService use(drive);
  Directory dir{};
  // Entry 39 belongs to block 2, which a one-block directory never loads. The test calls
  // readDirectory itself because load would start from a zeroed directory.
  dir[39] = makeFCB("KEEP", kUserFile, 7, 1, 1, 1);
  Block buffer{};
  ASSERT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
  EXPECT_EQ(dir[39].startBlock, 7u);
}

// The damage function alters the image before it is loaded and faults makes sectors of the drive
// fail; either may be empty. The two strings are the exact output expected in the Detailed and
// Brief styles.
struct FailureCase {
  const char* what;
  std::function<void(ImageBuilder&)> damage;
  std::function<void(MemoryDrive&)> faults;
  const char* detailed;
  const char* brief;
};

TEST(EosDir, LoadFailuresAreReportedInEachStyle) {
  // Returns a function that rewrites only entry 0's status, the byte holding the directory size:
  // 0x89 asks for 9 blocks, 0xFF for 127.
  auto setStatus = [](uint8_t status) {
    return [status](ImageBuilder& b) {
      EOS_FCB vol = b.entry(0);
      vol.status = status;
      b.setEntry(0, vol);
    };
  };
  const FailureCase cases[] = {
      {"block 1 unreadable", {}, [](MemoryDrive& d) { d.failSector(0, 0, 3, 3, 0x20); },
       "Error reading block: 1, errcode=32\n", "Error reading ADAM directory\n"},
      {"no signature", [](ImageBuilder& b) { b.setBlock(1, Block{}); }, {}, "Not an EOS directory!\n",
       "Not an EOS directory!\n"},
      {"signature with D of 0", setStatus(0x80), {}, "Not an EOS directory!\n", "Not an EOS directory!\n"},
      {"D of 9", setStatus(0x89), {}, "A 9 block directory is too big!\n", "A 9 block directory is too big!\n"},
      {"D of 127", setStatus(0xFF), {}, "A 127 block directory is too big!\n",
       "A 127 block directory is too big!\n"},
      {"no hole in two blocks",
       [&](ImageBuilder& b) {
         // The volume was built with one directory block; claiming two makes the loader go on to
         // block 2 when block 1 has no free space.
         setStatus(0x82)(b);
         b.setEntry(3, makeFCB("NOTFREE", kUserFile, 2, 0, 0, 0));
       },
       {}, "Error: No 'hole' found\n", "Error: No 'hole' found\n"},
      {"second directory block unreadable",
       [&](ImageBuilder& b) {
         setStatus(0x82)(b);
         // With the free-space entry left in place the load would end at block 1 and never reach
         // the failing sector.
         b.setEntry(3, makeFCB("NOTFREE", kUserFile, 2, 0, 0, 0));
       },
       [](MemoryDrive& d) { d.failSector(0, 0, 5, 3, 0x04); }, "Error reading block: 2, errcode=4\n",
       "Error reading ADAM directory\n"},
  };
  for (const auto& c : cases) {
    ImageBuilder image = ImageBuilder::volume("V");
    // Calling an empty std::function throws, so cases with only a drive fault skip this.
    if (c.damage)
      c.damage(image);
    // An empty detailed message would mark a case that loads. Each case listed has a message, so 0
    // is expected throughout.
    const bool shouldLoad = std::string(c.detailed).empty();
    Loaded detailed = load(image, DirReport::Detailed, c.faults);
    EXPECT_EQ(detailed.result, shouldLoad ? 1 : 0) << c.what;
    EXPECT_EQ(detailed.out, c.detailed) << c.what;
    // Brief replaces the block number and error code of a failed read with one general line;
    // complaints about the directory itself read the same in both styles.
    Loaded brief = load(image, DirReport::Brief, c.faults);
    EXPECT_EQ(brief.result, shouldLoad ? 1 : 0) << c.what;
    EXPECT_EQ(brief.out, c.brief) << c.what;
    // Silent leaves the return value as the only sign of failure.
    Loaded silent = load(image, DirReport::Silent, c.faults);
    EXPECT_EQ(silent.result, shouldLoad ? 1 : 0) << c.what;
    EXPECT_EQ(silent.out, "") << c.what;
  }
}

TEST(EosDir, CompareNameNeedsBothTerminatorsInTheSamePlace) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const auto abc = bytes("ABC\x03");
  // Bytes after the terminator 3 are ignored, so leftovers in a name field do not matter.
  EXPECT_EQ(compareName(abc, bytes("ABC\x03xyz")), 1);
  EXPECT_EQ(compareName(abc, bytes("ABCD\x03")), 0);
  // Case counts: ABC and abc are different names.
  EXPECT_EQ(compareName(abc, bytes("abc\x03")), 0);
  // Two empty names are equal, since both end at position 0.
  EXPECT_EQ(compareName(bytes("\x03"), bytes("\x03")), 1);
  // A field without its terminator equals nothing, however alike.
  const std::vector<uint8_t> full(12, 'A');
  EXPECT_EQ(compareName(full, full), 0);
}

} // namespace
} // namespace eos
