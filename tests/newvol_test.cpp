// NEWVOL as a user runs it: the template, the name and number rules and their
// messages, block 1 the only block written, a missing image made blank.
#include "eosdir.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "newvol.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::readFile;
using testing::runTool;
using testing::TempDir;

const std::string kUsage = "NEWVOL v1.01 - ADAM EOS disk and text tools\n\n"
                           "Usage: NEWVOL <volume name> <volume blocks> <directory blocks>\n\n";

std::vector<uint8_t> filled(size_t size) { return std::vector<uint8_t>(size, 0xEE); }

class NewvolTest : public ::testing::Test {
protected:
  testing::RunResult newvol(std::vector<std::string> args) {
    return runTool("NEWVOL", args, {{"EOS_DRIVE", image()}});
  }
  std::string image() const { return dir / "disk.dsk"; }
  ImageBuilder written() const {
    ImageBuilder b(0);
    b.bytes() = readFile(image());
    return b;
  }
  TempDir dir;
};

TEST_F(NewvolTest, MyvolIsTheTemplateWithItsName) {
  fixtures::writeFile(image(), filled(160 * 1024));
  const auto r = newvol({"MYVOL", "160", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const uint8_t entries[4 * kFcbSize] = {
      'M', 'Y', 'V', 'O', 'L', 3, ' ', ' ', ' ', ' ', ' ', 3, 0x81, 0x55, 0xAA, 0x00, 0xFF, 160, 0, 0, 0, 0, 0, 0, 0, 0,
      'B', 'O', 'O', 'T', 3, 3, 3, 3, 3, 3, 3, 3, 0x08, 0, 0, 0, 0, 1, 0, 1, 0, 0, 4, 0, 0, 0,
      'D', 'I', 'R', 'E', 'C', 'T', 'O', 'R', 'Y', 3, 3, 3, 0x08, 1, 0, 0, 0, 1, 0, 1, 0, 0, 4, 0, 0, 0,
      'B', 'L', 'O', 'C', 'K', 'S', ' ', 'L', 'E', 'F', 'T', 3, 0x01, 2, 0, 0, 0, 158, 0, 0, 0, 0, 0, 0, 0, 0};
  Block expected{};
  std::copy(std::begin(entries), std::end(entries), expected.begin());
  const ImageBuilder after = written();
  EXPECT_EQ(after.block(1), expected);
  // Nothing but block 1 changed.
  ImageBuilder before(160);
  before.bytes() = filled(160 * 1024);
  before.setBlock(1, expected);
  EXPECT_EQ(after.bytes(), before.bytes());
}

TEST_F(NewvolTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string name = ""; // the 12 name bytes of entry 0, when written
    uint8_t volStatus = 0;
    uint16_t volBlocks = 0;
    uint32_t freeStart = 0;
    uint16_t freeBlocks = 0;
  } cases[] = {
      {{"ABCDEFGHIJK", "160", "1"}, 0, "", "ABCDEFGHIJK\x03", 0x81, 160, 2, 158},
      {{"ABCDEFGHIJKLMN", "160", "1"}, 0, "", "ABCDEFGHIJK\x03", 0x81, 160, 2, 158},
      {{"MyVol", "160", "1"}, 0, "", "MyVol\x03     \x03", 0x81, 160, 2, 158},
      {{"", "160", "1"}, 0, "", "\x03          \x03", 0x81, 160, 2, 158},
      {{"V", "160", "8"}, 0, "", "V\x03         \x03", 0x88, 160, 9, 151},
      {{"V", "320", "1"}, 0, "", "V\x03         \x03", 0x81, 320, 2, 318},
      {{"V", "320", "8"}, 0, "", "V\x03         \x03", 0x88, 320, 9, 311},
      {{"V", "0160", "1"}, 0, "", "V\x03         \x03", 0x81, 160, 2, 158},
      {{"V", "+160", "+2"}, 0, "", "V\x03         \x03", 0x82, 160, 3, 157},
      // Sizes choose what is written: only whole numbers count.
      {{"V", "160X", "3"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "", "3"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "160", "3blocks"}, 2, "Can't have directory of 3blocks blocks!\n"},
      {{"V", "160", " 2"}, 2, "Can't have directory of  2 blocks!\n"},
      {{"V", "160", ""}, 2, "Can't have directory of  blocks!\n"},
      {{"V", "65696", "1"}, 0, "", "V\x03         \x03", 0x81, 160, 2, 158}, // low 16 bits: 160
      {{"V", "200", "1"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "0", "1"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "big", "1"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "200", "9"}, 2, "Valid volume sizes are 160 and 320\n"},
      {{"V", "160", "0"}, 2, "Can't have directory of 0 blocks!\n"},
      {{"V", "160", "9"}, 2, "Can't have directory of 9 blocks!\n"},
      {{"V", "160", "-1"}, 2, "Can't have directory of -1 blocks!\n"},
      {{"V", "160", "x"}, 2, "Can't have directory of x blocks!\n"},
      {{"V", "320", "65535"}, 2, "Can't have directory of -1 blocks!\n"},
      {{}, 2, kUsage},
      {{"V", "160"}, 2, kUsage},
      {{"V", "200", "9", "extra"}, 2, kUsage},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "no arguments" : c.args[0] + " " + c.args[1];
    fixtures::writeFile(image(), filled(320 * 1024));
    const auto r = newvol(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, "") << what;
    const ImageBuilder after = written();
    if (c.status != 0) {
      EXPECT_EQ(after.bytes(), filled(320 * 1024)) << what;
      continue;
    }
    const EOS_FCB vol = after.entry(0);
    EXPECT_EQ(std::string(vol.fileName.begin(), vol.fileName.end()), c.name) << what;
    EXPECT_EQ(vol.status, c.volStatus) << what;
    EXPECT_EQ(vol.blocksAllocated, c.volBlocks) << what;
    const EOS_FCB directory = after.entry(2);
    EXPECT_EQ(directory.blocksAllocated, c.volStatus & 0x7F) << what;
    EXPECT_EQ(directory.blocksUsed, c.volStatus & 0x7F) << what;
    // The directory as the other programs load it ends at entry 3.
    testing::MemoryDrive drive(after.bytes());
    testing::ScopedSectorService use(drive);
    Directory loaded{};
    Block buffer{};
    ASSERT_EQ(readDirectory(loaded, buffer, DirReport::Silent), 1) << what;
    EXPECT_TRUE(loaded[3].isFreeSpace()) << what;
    EXPECT_EQ(loaded[3].startBlock, c.freeStart) << what;
    EXPECT_EQ(loaded[3].blocksAllocated, c.freeBlocks) << what;
    EXPECT_EQ(loaded[3].startBlock + loaded[3].blocksAllocated, c.volBlocks) << what;
  }
}

TEST_F(NewvolTest, OnlyBlockOneIsWrittenWhateverTheDirectorySize) {
  fixtures::writeFile(image(), filled(160 * 1024));
  ASSERT_EQ(newvol({"V", "160", "8"}).status, 0);
  ImageBuilder expected(160);
  expected.bytes() = filled(160 * 1024);
  expected.setBlock(1, written().block(1));
  EXPECT_EQ(written().bytes(), expected.bytes());
  EXPECT_EQ(written().block(2), expected.block(2)); // old directory block 2 stays
}

TEST_F(NewvolTest, MissingImageIsMadeBlankOfTheVolumeSize) {
  for (int blocks : {160, 320}) {
    std::remove(image().c_str());
    const auto r = newvol({"FRESH", std::to_string(blocks), "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ImageBuilder expected(blocks);
    ImageBuilder after = written();
    ASSERT_EQ(after.bytes().size(), static_cast<size_t>(blocks) * 1024);
    expected.setBlock(1, after.block(1));
    EXPECT_EQ(after.bytes(), expected.bytes()); // zero everywhere else
    EXPECT_EQ(after.entry(0).status, 0x82);
  }
}

// An existing image is never resized, so a volume larger than it is refused:
// it would list blocks the image does not have.
TEST_F(NewvolTest, VolumeLargerThanTheImageIsRefused) {
  fixtures::writeFile(image(), filled(160 * 1024));
  const auto r = newvol({"V", "320", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Volume of 320 blocks does not fit in the image of 160 blocks\n");
  EXPECT_EQ(readFile(image()), filled(160 * 1024));
  // A smaller volume on a larger image is fine; the image keeps its size.
  fixtures::writeFile(image(), filled(320 * 1024));
  EXPECT_EQ(newvol({"V", "160", "1"}).status, 0);
  EXPECT_EQ(readFile(image()).size(), 320u * 1024);
  EXPECT_EQ(written().entry(0).blocksAllocated, 160);
}

TEST_F(NewvolTest, RefusedArgumentsMakeNoImage) {
  EXPECT_EQ(newvol({"V", "200", "1"}).status, 2);
  EXPECT_EQ(newvol({"V", "160", "9"}).status, 2);
  EXPECT_EQ(newvol({}).status, 2);
  EXPECT_FALSE(testing::exists(image()));
}

TEST_F(NewvolTest, DriveThatCannotBeReached) {
  const std::string out = "[Error writing directory block 1]\n";
  // No such directory for the image: nothing can be made.
  auto r = runTool("NEWVOL", {"V", "160", "1"}, {{"EOS_DRIVE", dir / "no/such/disk.dsk"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err.rfind("NEWVOL: drive not ready: ", 0), 0u) << r.err;
  r = runTool("NEWVOL", {"V", "160", "1"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_NE(r.err.find("EOS_DRIVE is not set"), std::string::npos);
  // An image too short to hold block 1, written only when EOS_MEDIUM says
  // what it is.
  fixtures::writeFile(image(), filled(1024));
  r = newvol({"V", "160", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Volume of 160 blocks does not fit in the image of 1 blocks\n");
  EXPECT_EQ(readFile(image()), filled(1024));
}

// Runs NEWVOL in process over a drive that fails where it is told to.
testing::InProcess newvolOn(testing::MemoryDrive& drive, std::vector<std::string> args) {
  ::unsetenv("EOS_DRIVE"); // nothing to create: the drive is the test's
  ::unsetenv("EOS_MEDIUM");
  args.insert(args.begin(), "NEWVOL");
  return testing::runInProcess(newvol::main, drive, args);
}

TEST(NewvolWrite, FailedWriteOfBlockOneIsReported) {
  testing::MemoryDrive drive(filled(160 * 1024));
  drive.failSector(0, 0, 8, 3, 0x03); // block 1, second half
  const testing::InProcess r = newvolOn(drive, {"V", "160", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
  // The first half landed and was flushed, then three tries of the second; no
  // flush after them.
  EXPECT_EQ(drive.calls.size(), 5u);
  EXPECT_EQ(drive.calls.back().op, 'w');
  EXPECT_EQ(drive.image[2 * 512], 'V');
}

TEST(NewvolWrite, FailedFlushIsReportedAsAWriteError) {
  testing::MemoryDrive drive(filled(160 * 1024));
  drive.flushStatus = kStatusIoError;
  const testing::InProcess r = newvolOn(drive, {"V", "160", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
}

// The old directory is not read, so its free-space entry may lie in the second
// half: the first half, holding the new one, reaches the disk before it.
TEST(NewvolWrite, WritesTheFirstHalfFlushesThenTheSecond) {
  testing::MemoryDrive drive(filled(160 * 1024));
  const testing::InProcess r = newvolOn(drive, {"V", "160", "4"});
  EXPECT_EQ(r.status, 0);
  const testing::SectorCall flush{'f', 0, 0, 0, 0};
  const std::vector<testing::SectorCall> expected{{'w', 0, 0, 3, 0}, flush, {'w', 0, 0, 8, 0}, flush};
  EXPECT_EQ(drive.calls, expected);
}

// The sizes each medium takes, the medium chosen as the drive will choose it,
// and a missing image made in the layout of that medium. A disk takes the
// 3.5-inch sizes too, on an image that holds them; its refusal names the
// 3.5-inch sizes only where they would fit.
TEST(NewvolMedia, EachMediumTakesItsOwnSizes) {
  const std::string fiveInch = "Valid volume sizes are 160 and 320\n";
  const std::string upTo720 = "Valid volume sizes are 160, 320 and 720\n";
  const std::string all = "Valid volume sizes are 160, 320, 720 and 1440\n";
  const std::string pack = "Valid volume size on a data pack is 256\n";
  struct Case {
    std::string image;  // under the test's directory
    long existing;      // bytes of an image there before, 0xEE each; -1: none
    std::string medium; // EOS_MEDIUM; empty: unset
    std::string blocks;
    int status;
    std::string out;
    Medium made = Medium::Disk; // the layout block 1 is found in, on success
    int dirBlocks = 1;
  } cases[] = {
      {"tape.ddp", -1, "", "256", 0, "", Medium::DataPack},
      {"TAPE.DDP", 256 * 1024, "", "256", 0, "", Medium::DataPack},
      {"tape.img", 256 * 1024, "", "256", 0, "", Medium::DataPack}, // by its size
      {"tape.img", -1, "datapack", "256", 0, "", Medium::DataPack, 8},
      {"disk.ddp", -1, "disk", "320", 0, "", Medium::Disk},
      {"odd.dsk", 256 * 1024, "disk", "160", 0, "", Medium::Disk},
      {"d720.dsk", -1, "", "720", 0, "", Medium::Disk},
      {"d720.dsk", -1, "", "720", 0, "", Medium::Disk, 8},
      {"d1440.dsk", -1, "", "1440", 0, "", Medium::Disk},
      {"d1440.dsk", -1, "", "1440", 0, "", Medium::Disk, 8},
      {"d720.dsk", 720 * 1024, "", "720", 0, "", Medium::Disk, 2},
      {"d1440.dsk", 1440 * 1024, "", "1440", 0, "", Medium::Disk, 2},
      {"d1440.dsk", 1440 * 1024, "", "720", 0, "", Medium::Disk},
      {"d1440.dsk", 1440 * 1024, "", "160", 0, "", Medium::Disk},
      {"d720.img", 720 * 1024, "disk", "720", 0, "", Medium::Disk},
      {"tape.ddp", -1, "", "160", 2, pack},
      {"tape.ddp", 256 * 1024, "", "320", 2, pack},
      {"tape.img", 256 * 1024, "", "160", 2, pack},
      {"tape.ddp", -1, "", "720", 2, pack},
      {"tape.ddp", 256 * 1024, "", "1440", 2, pack},
      {"disk.dsk", -1, "", "256", 2, all},
      {"disk.dsk", 160 * 1024, "", "256", 2, fiveInch},
      {"disk.dsk", 320 * 1024, "", "700", 2, fiveInch},
      {"d720.dsk", 720 * 1024, "", "700", 2, upTo720},
      {"d1440.dsk", 1440 * 1024, "", "256", 2, all},
      {"tape.ddp", -1, "disk", "256", 2, all},
      // An existing image is never resized.
      {"d320.dsk", 320 * 1024, "", "720", 2, "Volume of 720 blocks does not fit in the image of 320 blocks\n"},
      {"d720.dsk", 720 * 1024, "", "1440", 2, "Volume of 1440 blocks does not fit in the image of 720 blocks\n"},
      // A bad EOS_MEDIUM leaves the medium unknown: the drive is not ready.
      {"tape.ddp", -1, "tape", "256", 1, "[Error writing directory block 1]\n"},
      {"disk.dsk", 160 * 1024, "tape", "160", 1, "[Error writing directory block 1]\n"},
      {"d1440.dsk", -1, "tape", "1440", 1, "[Error writing directory block 1]\n"},
      {"disk.dsk", -1, "tape", "200", 2, all},
  };
  for (const auto& c : cases) {
    const std::string what = c.image + " " + c.medium + " " + c.blocks;
    TempDir dir;
    const std::string path = dir / c.image;
    const std::vector<uint8_t> before = c.existing < 0 ? std::vector<uint8_t>{} : filled(c.existing);
    if (c.existing >= 0)
      fixtures::writeFile(path, before);
    std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
    if (!c.medium.empty())
      env["EOS_MEDIUM"] = c.medium;
    const auto r = runTool("NEWVOL", {"PACK", c.blocks, std::to_string(c.dirBlocks)}, env);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.status == 1) {
      EXPECT_EQ(r.err, "NEWVOL: drive not ready: EOS_MEDIUM is \"tape\"; set it to disk or datapack, or unset it\n");
    } else {
      EXPECT_EQ(r.err, "") << what;
    }
    if (c.status != 0) {
      EXPECT_EQ(testing::exists(path), c.existing >= 0) << what;
      if (c.existing >= 0) {
        EXPECT_EQ(readFile(path), before) << what;
      }
      continue;
    }
    const long blocks = std::stol(c.blocks);
    ImageBuilder after(0, c.made);
    after.bytes() = readFile(path);
    EXPECT_EQ(after.bytes().size(), c.existing < 0 ? size_t(blocks) * 1024 : size_t(c.existing)) << what;
    EXPECT_EQ(after.entry(0).status, 0x80 | c.dirBlocks) << what;
    EXPECT_EQ(after.entry(0).blocksAllocated, blocks) << what;
    EXPECT_EQ(after.entry(3).startBlock, c.dirBlocks + 1u) << what;
    EXPECT_EQ(after.entry(3).blocksAllocated, blocks - 1 - c.dirBlocks) << what;
    // Nothing but block 1 changed.
    ImageBuilder expected(0, c.made);
    expected.bytes() = c.existing < 0 ? std::vector<uint8_t>(after.bytes().size(), 0) : before;
    expected.setBlock(1, after.block(1));
    EXPECT_EQ(after.bytes(), expected.bytes()) << what;
  }
}

} // namespace
} // namespace eos
