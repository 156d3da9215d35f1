// The committed sample images are the ones the generator makes, and the data
// pack lists and copies back as a user meets it.
#include "imagebuilder.h"
#include "runner.h"
#include "sample.h"

#include <gtest/gtest.h>

namespace eos {
namespace {

// Compares the committed images byte for byte with ones built in memory, then runs CATALOG and
// FETCH on the committed data pack. Both tools get that file itself, not a copy, so a program that
// writes to its image must not be run with this path.
const std::string kSamples = std::string(EOS_SOURCE_DIR) + "/sample/";

TEST(SampleImage, CommittedImageMatchesTheGenerator) {
  const auto committed = fixtures::readFile(kSamples + "sample.dsk");
  const auto made = fixtures::sampleImage().bytes();
  // The size is asserted first, so a missing or cut-off file ends the test here. The bytes are
  // then compared inside EXPECT_TRUE, which keeps a mismatch from dumping both images.
  ASSERT_EQ(committed.size(), 160u * 1024);
  EXPECT_TRUE(committed == made) << "regenerate it: make sample";
}

TEST(SampleImage, CommittedDataPackMatchesTheGenerator) {
  const auto committed = fixtures::readFile(kSamples + "sample.ddp");
  const auto made = fixtures::sampleDataPack().bytes();
  ASSERT_EQ(committed.size(), 256u * 1024);
  EXPECT_TRUE(committed == made) << "regenerate it: make sample";
}

TEST(SampleImage, DataPackListsAndFetchesEveryFile) {
  const std::map<std::string, std::string> env{{"EOS_DRIVE", kSamples + "sample.ddp"}};
  auto r = testing::runTool("CATALOG", {"-l"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The bytes column counts only the last used block: MAPS holds 153 * 1024 + 328 = 157000 bytes.
  // Each start is the previous start plus its alloc, so 163 + 2 = 165 blocks are used and 256 -
  // 165 = 91 are free.
  EXPECT_EQ(r.out, "\n\nVolume: SAMPLEPACK 1 256\n\n"
                   "flags    t name       start alloc used  bytes date       \n"
                   "-------- - ---------- ----- ----- ----- ----- -----------\n"
                   "   s     T BOO        0     1     1     1024  0/0/0\n"
                   "   s     Y DIRECTOR   1     1     1     1024  0/0/0\n"
                   "    u    A README.TXT 2     1     1     171   86/9/1\n"
                   "    u    H LETTER     3     1     1     324   86/9/2\n"
                   "    u    B MAPS       4     154   154   328   86/9/3\n"
                   "    u    A DIARY.TXT  158   5     5     485   86/9/4\n"
                   "    u    D SCORES     163   2     2     476   86/9/5\n"
                   "\nBlocks Used     : 165\nBlocks Free     : 91\n");

  testing::TempDir out;
  r = testing::runTool("FETCH", {"*"}, env, out.path());
  EXPECT_EQ(r.status, 0);
  // The pattern leaves out the two system entries, BOO and DIRECTOR. The type letter ends the EOS
  // name on the left and is dropped from the host name.
  EXPECT_EQ(r.out, "Copying README.TXTA ->   README.TXT [OK]\n"
                   "Copying     LETTERH ->      LETTERH [OK]\n"
                   "Copying       MAPSB ->        MAPSB [OK]\n"
                   "Copying  DIARY.TXTA ->    DIARY.TXT [OK]\n"
                   "Copying     SCORESD ->      SCORESD [OK]\n");
  std::map<std::string, std::string> expected;
  for (const auto& [name, data] : fixtures::sampleDataPackFiles())
    expected[name] = std::string(data.begin(), data.end());
  // Whole maps are compared, so an extra file in the folder fails the test just as a missing or
  // altered one does.
  EXPECT_EQ(testing::readDir(out.path()), expected);
}

} // namespace
} // namespace eos
