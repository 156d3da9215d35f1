// PEEK as a user runs it, on image files.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::runTool;
using testing::TempDir;

const std::string kUsage =
    "PEEK v1.00 - ADAM EOS disk and text tools\n\n\nUsage: PEEK <Block number>\n\n";

// The dump of an all-zero block from the given line on.
std::string zeroLines(int from) {
  std::string out;
  // A line is 75 characters with its newline: 5 for the offset, 23 + 2 + 23 for the hex, 3 spaces,
  // then 8 + 1 + 8 + 1 of text. The terminating null makes 76, which fits in 80.
  char line[80];
  for (int n = from; n < 64; ++n) {
    std::snprintf(line, sizeof line,
                  "%03x: 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00   ........ ........ \n", n * 16);
    out += line;
  }
  return out;
}

class PeekTest : public ::testing::Test {
protected:
  void SetUp() override {
    ImageBuilder image(320);
    Block b{};
    for (int i = 0; i < 16; ++i)
      b[i] = static_cast<uint8_t>(i);
    // This row crosses both edges of the printable range: 0x20 and 0x7E must show as themselves,
    // 0x7F, 0x80 and 0xFF as dots.
    const uint8_t second[16] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x30, 0x31, 0x32};
    std::copy(std::begin(second), std::end(second), b.begin() + 16);
    image.setBlock(12, b);
    // Cleared so that block 319 differs from a zero block only in its final byte, which proves the
    // dump reaches offset 1023.
    b.fill(0);
    b[1023] = 0x7A;
    image.setBlock(319, b);
    image.save(dir / "disk.dsk");
  }
  testing::RunResult peek(std::vector<std::string> args) { return runTool("PEEK", args, {{"EOS_DRIVE", dir / "disk.dsk"}}); }
  TempDir dir;
};

TEST_F(PeekTest, DumpsTheExampleBlock) {
  const auto r = peek({"12"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = "000: 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f   ........ ........ \n"
                           "010: 41 42 43 44 45 46 47 48  20 7e 7f 80 ff 30 31 32   ABCDEFGH  ~...012 \n";
  EXPECT_EQ(r.out, head + zeroLines(2));
}

TEST_F(PeekTest, BlockNumberArguments) {
  const std::string zeros = zeroLines(0);
  // Keeps the first 63 lines, 63 * 75 = 4725 characters, and puts the line ending in z in place of
  // the 64th.
  const std::string last = zeroLines(0).substr(0, 63 * 75) +
                           "3f0: 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 7a   ........ .......z \n";
  // Numbers wrap at 16 bits: 65536 becomes 0 and is dumped, 65535 becomes -1 and gets the usage
  // text. An empty out marks a case whose dump the loop does not compare.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"0"}, 0, zeros},          {{"abc"}, 0, zeros},        {{"65536"}, 0, zeros},
      {{"  +0"}, 0, zeros},       {{"319"}, 0, last},         {{"12abc"}, 0, ""},
      {{"-1"}, 2, kUsage},        {{"320"}, 2, kUsage},       {{"65535"}, 2, kUsage},
      {{}, 2, kUsage},            {{"0", "1"}, 2, kUsage},
  };
  for (const auto& c : cases) {
    const auto r = peek(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size();
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_EQ(r.err, "");
  }
  // Block 12 holds the patterned rows, so equal dumps show that the leading digits were used and
  // not 0.
  EXPECT_EQ(peek({"12abc"}).out, peek({"12"}).out);
  EXPECT_EQ(peek({"+7"}).out, peek({"7"}).out);
}

TEST_F(PeekTest, UnreadableBlock) {
  // A 160-block image has no head 1: block 200 lies past its end.
  ImageBuilder(160).save(dir / "small.dsk");
  // 200 is a valid argument, below 320, so this is a read failure with status 1, not a usage error
  // with status 2.
  const auto r = runTool("PEEK", {"200"}, {{"EOS_DRIVE", dir / "small.dsk"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading block 200\n");
}

TEST_F(PeekTest, DriveNotReady) {
  for (const std::string& drive : {std::string(""), dir / "missing.dsk", dir.path()}) {
    const auto r = runTool("PEEK", {"0"}, {{"EOS_DRIVE", drive}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error reading block 0\n");
    // One line on stderr naming the program and the fix.
    EXPECT_EQ(r.err.rfind("PEEK: drive not ready: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_NE(r.err.find("EOS_DRIVE"), std::string::npos);
  }
  const auto unset = runTool("PEEK", {"0"});
  EXPECT_EQ(unset.out, "Error reading block 0\n");
  EXPECT_NE(unset.err.find("EOS_DRIVE is not set"), std::string::npos);
}

TEST_F(PeekTest, UsageNeverTouchesTheDrive) {
  // With no drive given, trying to open it would leave a message on stderr; silence shows that the
  // arguments are checked first.
  const auto r = runTool("PEEK", {}, {});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(PeekTest, FullStandardOutputIsAFailure) {
  // Writes to /dev/full fail for lack of space, so even a block that was read well must end in
  // status 1.
  const auto r = runTool("PEEK", {"0"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("PEEK: cannot write standard output", 0), 0u) << r.err;
}

} // namespace
} // namespace eos
