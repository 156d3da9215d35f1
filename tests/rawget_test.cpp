// RAWGET as a user runs it: raw blocks of an image file into a host file in a
// temporary directory, compared byte for byte with the blocks.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::readDir;
using testing::RunLimits;
using testing::RunResult;
using testing::TempDir;

using Files = std::map<std::string, std::string>;

const std::string kUsage = "RAWGET v1.00 - ADAM EOS disk and text tools\n\n"
                           "\nUsage: RAWGET <Start block><Number blocks><filename>\n\n";

// Every block different, and each half of it too.
ImageBuilder numberedImage(int blocks) {
  ImageBuilder image(blocks);
  for (int n = 0; n < blocks; ++n) {
    Block b{};
    // The sum is cut to a byte. Block 2 starts with 14, and its second half with 14 + 1 + 10 = 25,
    // because 512 % 251 is 10; a swapped half or a neighbouring block therefore shows up in the
    // comparison.
    for (int i = 0; i < kBlockSize; ++i)
      b[i] = static_cast<uint8_t>(n * 7 + i / 512 + i % 251);
    image.setBlock(n, b);
  }
  return image;
}

std::string blocks(const ImageBuilder& image, int from, int count) {
  std::string out;
  for (int n = from; n < from + count; ++n) {
    // Held in a local so that begin and end belong to the same object even if block() returns a
    // copy.
    const Block b = image.block(n);
    out.append(b.begin(), b.end());
  }
  return out;
}

// Each number follows a carriage return and no newline ends the line: progress(158, 3) is the
// heading, then \r158\r159\r160. That is why the error texts expected after it begin with a
// newline.
std::string progress(int from, int count) {
  std::string out = "Processing...\n";
  for (int n = from; n < from + count; ++n)
    out += "\r" + std::to_string(n);
  return out;
}

class RawGetTest : public ::testing::Test {
protected:
  // The tool works in a subfolder of its own, apart from disk.dsk, so readDir(pc()) lists just
  // what a run left there, stray temporary files included.
  void SetUp() override { ASSERT_EQ(::mkdir(pc().c_str(), 0755), 0); }
  std::string pc() const { return dir / "pc"; }
  // Saves the image anew on each call, so disk.dsk must be writable here. Relative output names
  // land in pc(), the working directory of the run.
  RunResult rawget(const ImageBuilder& image, const std::vector<std::string>& args, const RunLimits& limits = {}) {
    image.save(dir / "disk.dsk");
    return testing::runTool("RAWGET", args, {{"EOS_DRIVE", dir / "disk.dsk"}}, pc(), "", limits);
  }
  TempDir dir;
};

TEST_F(RawGetTest, BlockRanges) {
  const ImageBuilder image = numberedImage(320);
  // One character more than the 254 the tool accepts.
  const std::string longName(255, 'F');
  // The count is checked against the start: 319 with 2 blocks would end past 320. With -1 and 0
  // both arguments are bad, and the start is the one reported. 65855 wraps at 16 bits to 65855 -
  // 65536 = 319, while "3xyz" counts as 3.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    Files after;
  } cases[] = {
      {{"0", "320", "all"}, progress(0, 320), "", 0, {{"all", blocks(image, 0, 320)}}},
      {{"319", "1", "last"}, progress(319, 1), "", 0, {{"last", blocks(image, 319, 1)}}},
      {{" +5", "3xyz", "mid"}, progress(5, 3), "", 0, {{"mid", blocks(image, 5, 3)}}},
      {{"0", "321", "f"}, "", "Bad number of blocks: 321\n", 2, {}},
      {{"319", "2", "f"}, "", "Bad number of blocks: 2\n", 2, {}},
      {{"0", "0", "f"}, "", "Bad number of blocks: 0\n", 2, {}},
      {{"0", "abc", "f"}, "", "Bad number of blocks: 0\n", 2, {}},
      {{"-1", "0", "f"}, "", "Bad starting block: -1\n", 2, {}},
      {{"320", "1", "f"}, "", "Bad starting block: 320\n", 2, {}},
      {{"65855", "1", "wrapped"}, progress(319, 1), "", 0, {{"wrapped", blocks(image, 319, 1)}}},
      {{"0", "1", longName}, "", "Argument too long: at most 254 characters\n", 2, {}},
      {{"0", "1"}, kUsage, "", 2, {}},
      {{"0", "1", "f", "g"}, kUsage, "", 2, {}},
  };
  for (const auto& c : cases) {
    const auto r = rawget(image, c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    const Files after = readDir(pc());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 320 KB of file content;
    // the message gives the number of files instead.
    EXPECT_TRUE(after == c.after) << c.args[0] << ": " << after.size() << " files";
    // The cases share one folder, so a file left behind would fail the next case.
    for (const auto& f : after)
      ::unlink((pc() + "/" + f.first).c_str());
  }
  // 320 blocks of 1024 bytes.
  EXPECT_EQ(blocks(image, 0, 320).size(), 327680u);
}

TEST_F(RawGetTest, ArgumentErrorsNeverTouchTheDrive) {
  // No EOS_DRIVE is passed, so a tool that opened the drive before checking its arguments would
  // name the variable on stderr, as DriveNotReady expects.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-1", "1", "f"}, {"0", "0", "f"}}) {
    const auto r = testing::runTool("RAWGET", args, {}, pc());
    EXPECT_EQ(r.err.find("EOS_DRIVE"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2);
  }
}

TEST_F(RawGetTest, ReadFailureKeepsTheEarlierFile) {
  // Block 160 lies past the end of a 160-block image.
  testing::writeText(pc() + "/out.bin", "earlier");
  // 158 + 5 stays below 320 and passes the argument check, though the image has only 160 blocks.
  // Blocks 158 and 159 are read, and 160 is already on the progress line when its read fails.
  const auto r = rawget(numberedImage(160), {"158", "5", "out.bin"});
  EXPECT_EQ(r.out, progress(158, 3));
  EXPECT_EQ(r.err, "\nError reading block 160\nOutput file deleted.\n");
  EXPECT_EQ(r.status, 1);
  // No temporary file is left beside it.
  EXPECT_EQ(readDir(pc()), (Files{{"out.bin", "earlier"}}));
}

TEST_F(RawGetTest, SuccessReplacesAnExistingFile) {
  const ImageBuilder image = numberedImage(160);
  // 5000 bytes are more than the 2048 to come, so an old tail left in the file would make the
  // comparison fail.
  testing::writeText(pc() + "/out.bin", std::string(5000, 'x'));
  // A read-only image serves.
  image.save(dir / "disk.dsk");
  // The mode changes after the save, and the run below bypasses rawget(), which would try to save
  // over the read-only image.
  ASSERT_EQ(::chmod((dir / "disk.dsk").c_str(), 0444), 0);
  RunLimits binding;
  // Asked for only where it can work, so the test still runs elsewhere; UnwritableDirectory is
  // skipped there instead.
  binding.permissionsBind = testing::permissionsCanBind();
  const auto r = testing::runTool("RAWGET", {"10", "2", "out.bin"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, pc(), "", binding);
  EXPECT_EQ(r.out, progress(10, 2));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(readDir(pc()) == (Files{{"out.bin", blocks(image, 10, 2)}}));
}

TEST_F(RawGetTest, WriteFailures) {
  const ImageBuilder image = numberedImage(160);
  testing::writeText(pc() + "/out.bin", "earlier");
  // The file may not grow past 1024 bytes: the final flush of two blocks fails.
  RunLimits small;
  small.fileSize = 1024;
  auto r = rawget(image, {"0", "2", "out.bin"}, small);
  // Both block numbers appear because the failure comes only after the last block has been read.
  EXPECT_EQ(r.out, progress(0, 2));
  EXPECT_EQ(r.err, "\nError writing file\nRAWGET: cannot write out.bin: File too large\nOutput file deleted.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"out.bin", "earlier"}}));

  // A directory is refused when the output is opened, before the progress heading, so standard
  // output stays empty.
  r = rawget(image, {"0", "2", "."});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error opening output file: .\nRAWGET: cannot create .: Is a directory\n");
  EXPECT_EQ(r.status, 1);

  // The image itself, by any name, is never the output.
  r = rawget(image, {"0", "2", dir / "disk.dsk"});
  EXPECT_EQ(r.err, "Error opening output file: " + (dir / "disk.dsk") + "\nRAWGET: " + (dir / "disk.dsk") +
                       " is the image itself\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RawGetTest, UnwritableDirectory) {
  // Where the mode bits have no force, the file would be created despite 0555 and the expected
  // error would never come.
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind on this root";
  testing::writeText(pc() + "/out.bin", "earlier");
  RunLimits binding;
  binding.permissionsBind = true;
  // Closed only after out.bin is in place, since creating that file needs a writable folder. The
  // image is saved in the parent, which stays writable.
  ASSERT_EQ(::chmod(pc().c_str(), 0555), 0);
  const auto r = rawget(numberedImage(160), {"0", "2", "out.bin"}, binding);
  // Restored before the checks, so that the files can be removed again whatever the checks find.
  ASSERT_EQ(::chmod(pc().c_str(), 0755), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error opening output file: out.bin\nRAWGET: cannot create out.bin: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"out.bin", "earlier"}}));
}

TEST_F(RawGetTest, DriveNotReady) {
  const auto r = testing::runTool("RAWGET", {"0", "1", "out.bin"}, {}, pc());
  // The drive is first needed for block 0, after the heading and the number are out, unlike the
  // argument errors, which print no progress.
  EXPECT_EQ(r.out, progress(0, 1));
  EXPECT_NE(r.err.find("RAWGET: drive not ready: EOS_DRIVE is not set"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nError reading block 0\nOutput file deleted.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  // The folder must be empty: neither the output nor a temporary file may outlive the failure.
  EXPECT_EQ(readDir(pc()), Files{});
}

} // namespace
} // namespace eos
