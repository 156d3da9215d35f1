// RAWPUT as a user runs it, on image files: the blocks it fills, its progress
// line, the zero-filled last block, and running past the end of the volume
// until the drive refuses a block.
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "rawput.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::readFile;
using fixtures::writeFile;
using testing::runTool;
using testing::TempDir;

const std::string kUsage = "RAWPUT v1.00 - ADAM EOS disk and text tools\n\n"
                           "\nUsage: RAWPUT <filename> <Start block>\n\n";

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 repeats every 256 bytes and so starts over in each block; i / 1024 sets the blocks
  // apart. They begin with 0, 1, 2 and so on, so blocks written in the wrong order are noticed.
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  return v;
}

// A block holding data[from, from + 1024), zeros past the end of data.
Block blockOf(const std::vector<uint8_t>& data, size_t from) {
  // The zeros set here remain wherever data runs out. For counting(2049) from 2048, one data byte,
  // 2, is followed by 1023 zeros; a from at or past the end gives a block of zeros.
  Block b{};
  for (size_t i = 0; i < kBlockSize && from + i < data.size(); ++i)
    b[i] = data[from + i];
  return b;
}

class RawputTest : public ::testing::Test {
protected:
  void SetUp() override { image(160); }
  void image(int blocks) {
    before = ImageBuilder(blocks);
    // The 0xEE filling tells untouched bytes from the zeros RAWPUT writes as padding; on a blank
    // image the two would look alike.
    std::fill(before.bytes().begin(), before.bytes().end(), 0xEE);
    before.save(dir / "disk.dsk");
  }
  // Runs in dir, so "in.bin" can be given as a relative name and error messages repeat it as
  // typed.
  testing::RunResult rawput(std::vector<std::string> args) {
    return runTool("RAWPUT", args, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  }
  // Takes the bytes as they are on disk, length included, so comparing them with before also
  // catches an image that grew or shrank.
  ImageBuilder after() const {
    ImageBuilder b(0);
    b.bytes() = readFile(dir / "disk.dsk");
    return b;
  }
  TempDir dir;
  // The image as last set up by image(). Tests change a copy of it to get the expected result,
  // then compare whole images, which covers the blocks that must stay untouched.
  ImageBuilder before{0};
};

TEST_F(RawputTest, FillsConsecutiveBlocksAndZerosTheLastOnesTail) {
  // 2049 is two full blocks and one byte, so blocks 5, 6 and 7 are written, the last with 1023
  // zeros.
  const auto data = counting(2049);
  writeFile(dir / "in.bin", data);
  const auto r = rawput({"in.bin", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Processing...\n\r5\r6\r7");
  EXPECT_EQ(r.err, "");
  ImageBuilder expected = before;
  for (int i = 0; i < 3; ++i)
    expected.setBlock(5 + i, blockOf(data, static_cast<size_t>(i) * kBlockSize));
  EXPECT_EQ(after().bytes(), expected.bytes());
}

TEST_F(RawputTest, FileSizes) {
  struct Case {
    size_t size;
    std::string out;
    // An empty file writes nothing and prints just the heading; exactly 1024 bytes must not bring
    // a second, all-zero block; one byte more must.
    int blocks;
  } cases[] = {{0, "Processing...\n", 0}, {1024, "Processing...\n\r3", 1}, {1025, "Processing...\n\r3\r4", 2}};
  for (const auto& c : cases) {
    // Puts the 0xEE image back, or blocks written by the previous case would still be there.
    before.save(dir / "disk.dsk");
    const auto data = counting(c.size);
    writeFile(dir / "in.bin", data);
    const auto r = rawput({"in.bin", "3"});
    EXPECT_EQ(r.status, 0) << c.size;
    EXPECT_EQ(r.out, c.out) << c.size;
    ImageBuilder expected = before;
    for (int i = 0; i < c.blocks; ++i)
      expected.setBlock(3 + i, blockOf(data, static_cast<size_t>(i) * kBlockSize));
    EXPECT_EQ(after().bytes(), expected.bytes()) << c.size;
  }
}

TEST_F(RawputTest, RunsPastTheEndUntilTheDriveRefuses) {
  image(320);
  const auto data = counting(2048);
  writeFile(dir / "in.bin", data);
  // The start passes the argument check and the length of the file is not checked against the
  // volume. Block 319 is written and stays written when 320 is refused.
  auto r = rawput({"in.bin", "319"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Processing...\n\r319\r320");
  EXPECT_EQ(r.err, "\nError writing block 320\n");
  ImageBuilder expected = before;
  expected.setBlock(319, blockOf(data, 0));
  EXPECT_EQ(after().bytes(), expected.bytes()); // same size: the image never grows

  // On a 160-block image the drive ends at block 159.
  image(160);
  r = rawput({"in.bin", "159"});
  EXPECT_EQ(r.out, "Processing...\n\r159\r160");
  EXPECT_EQ(r.err, "\nError writing block 160\n");
  EXPECT_EQ(after().bytes().size(), 160u * 1024);
  EXPECT_EQ(after().block(159), blockOf(data, 0));
}

TEST_F(RawputTest, Arguments) {
  writeFile(dir / "in.bin", counting(10));
  // Out of range numbers are reported as read, after wrapping at 16 bits: 65535 shows as -1. Text
  // that is not a whole number is reported as typed. A name of 254 characters passes the length
  // check and fails only when opened; 255 is stopped before that.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"in.bin", "-1"}, 2, "", "Bad starting block: -1\n"},
      {{"in.bin", "320"}, 2, "", "Bad starting block: 320\n"},
      {{"in.bin", "65535"}, 2, "", "Bad starting block: -1\n"},
      // The start block chooses what is overwritten: only a whole number counts.
      {{"in.bin", "1O"}, 2, "", "Bad starting block: 1O\n"},
      {{"in.bin", ""}, 2, "", "Bad starting block: \n"},
      {{"in.bin", "block1"}, 2, "", "Bad starting block: block1\n"},
      {{"in.bin", " +12x"}, 2, "", "Bad starting block:  +12x\n"},
      {{"in.bin", "12 "}, 2, "", "Bad starting block: 12 \n"},
      {{"in.bin"}, 2, kUsage, ""},
      {{}, 2, kUsage, ""},
      {{"in.bin", "1", "2"}, 2, kUsage, ""},
      {{std::string(255, 'n'), "1"}, 2, "", "Argument too long: at most 254 characters\n"},
      {{"missing.bin", "1"}, 1, "",
       "Error opening input file: missing.bin\nRAWPUT: cannot open missing.bin: No such file or directory\n"},
      {{std::string(254, 'n'), "1"}, 1, "",
       "Error opening input file: " + std::string(254, 'n') + "\nRAWPUT: cannot open " + std::string(254, 'n') +
           ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = rawput(c.args);
    const std::string what = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    // No rejected call may change the image, whether it fails on its arguments or on the input
    // file.
    EXPECT_EQ(after().bytes(), before.bytes()) << what;
  }
  // Whole numbers as the numeric-argument rule reads them.
  for (const auto& [arg, block] : std::vector<std::pair<std::string, int>>{{"0", 0}, {"319", 319},
                                                                          {"+12", 12}, {"65548", 12}, {"-0", 0}}) {
    // A fresh 320-block image for each number, since 319 does not exist on the 160-block one from
    // SetUp. The 10-byte file fills one block, so one number is printed; 65548 - 65536 gives 12.
    image(320);
    const auto r = rawput({"in.bin", arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "Processing...\n\r" + std::to_string(block)) << arg;
    EXPECT_EQ(after().block(block), blockOf(counting(10), 0)) << arg;
  }
}

// Runs RAWPUT inside the test process on a memory drive, which lets a test make a chosen write or
// the flush fail.
testing::InProcess rawputOn(testing::MemoryDrive& drive, const std::string& file, const std::string& start) {
  return testing::runInProcess(rawput::main, drive, {"RAWPUT", file, start});
}

TEST(RawputWrite, FailedBlockEndsTheCopyAndFailedFlushIsAWriteError) {
  TempDir dir;
  // 3000 bytes need three blocks, 5 to 7, so one remains to be written after the failing block 6.
  const auto data = counting(3000);
  writeFile(dir / "in.bin", data);
  testing::MemoryDrive drive;
  drive.failWrites(0, 1, 5, 3); // block 6, first half
  testing::InProcess r = rawputOn(drive, dir / "in.bin", "5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Processing...\n\r5\r6");
  EXPECT_EQ(r.err, "\nError writing block 6\n");
  ImageBuilder image(160);
  image.bytes() = drive.image;
  EXPECT_EQ(image.block(5), blockOf(data, 0));
  // Still blank: the copy stopped at block 6 and did not go on to the next block.
  EXPECT_EQ(image.block(7), Block{});

  testing::MemoryDrive flaky;
  // Here the writes themselves succeed and only the flush fails. The tool must still report an
  // error, and it names the last block written, 7.
  flaky.flushStatus = kStatusIoError;
  r = rawputOn(flaky, dir / "in.bin", "5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Processing...\n\r5\r6\r7");
  EXPECT_EQ(r.err, "\nError writing block 7\n");
  // The flush is the final call on the drive: nothing is retried or written after it fails.
  EXPECT_EQ(flaky.calls.back().op, 'f');
}

} // namespace
} // namespace eos
