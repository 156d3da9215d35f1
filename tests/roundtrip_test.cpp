// The writers and readers together on real image files, as a user would run
// them: a blank image made by NEWVOL, files stowed by pattern, listed, fetched
// back byte for byte; space given back by ERASE and taken again by STOW; the
// same on 3.5-inch disks to their last block and on a data pack; and a
// read-only image that no writer changes.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::readFile;
using testing::readDir;
using testing::runTool;
using testing::TempDir;

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 7));
  return s;
}

class RoundTrip : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* d : {"src", "out"})
      ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
    originals = {{"AB.C", "ab"},
                 {"BIG.BIN", bytes(65536, 1)},
                 {"EMPTY", ""},
                 {"LETTERS1.DOC", bytes(2049, 2)},
                 {"README.TXT", "Hello, ADAM.\r\n"}};
    for (const auto& [name, content] : originals)
      fixtures::writeFile(dir / ("src/" + name), std::vector<uint8_t>(content.begin(), content.end()));
  }
  testing::RunResult run(const std::string& program, std::vector<std::string> args, const std::string& cwd = "") {
    return runTool(program, args, {{"EOS_DRIVE", dir / "disk.dsk"}}, cwd.empty() ? dir.path() : cwd);
  }
  TempDir dir;
  std::map<std::string, std::string> originals;
};

TEST_F(RoundTrip, NewvolStowCatalogFetch) {
  auto r = run("NEWVOL", {"RT", "160", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(dir / "disk.dsk").size(), 160u * 1024);

  r = run("STOW", {"src/*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Copying         AB.C ->        AB.C [OK]\n"
                   "Copying      BIG.BIN ->     BIG.BIN [OK]\n"
                   "Copying        EMPTY ->       EMPTY [OK]\n"
                   "Copying LETTERS1.DOC -> LETTERS1DOC [OK]\n"
                   "Copying   README.TXT ->  README.TXT [OK]\n");
  EXPECT_EQ(r.err, "");

  r = run("CATALOG", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n\nVolume: RT         1 160\n\n"
                   " T 1     BOO        \n"
                   " Y 1     DIRECTOR   \n"
                   " C 1     AB.        \n"
                   " N 64    BIG.BI     \n"
                   " Y 0     EMPT       \n"
                   " C 3     LETTERS1DO \n"
                   " T 1     README.TX  \n"
                   "\nBlocks Used     : 71\nBlocks Free     : 89\n");

  r = run("FETCH", {"*"}, dir / "out");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readDir(dir / "out"), originals);
}

TEST_F(RoundTrip, EraseThenStowReusesTheSpace) {
  ASSERT_EQ(run("NEWVOL", {"RT", "160", "1"}).status, 0);
  ASSERT_EQ(run("STOW", {"src/*"}).status, 0);

  // A file in the middle keeps its blocks, marked deleted; a new file that
  // fits takes its entry and its blocks.
  auto r = run("ERASE", {"LETTERS1DOC"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  fixtures::writeFile(dir / "src/NEW.TXT", std::vector<uint8_t>(3000, 'n'));
  r = run("STOW", {"src/NEW.TXT"});
  EXPECT_EQ(r.out, "Copying      NEW.TXT ->     NEW.TXT [OK]\n");
  r = run("CATALOG", {"-l"});
  EXPECT_NE(r.out.find("    u    T NEW.TX     67    3     3     952   0/0/0\n"
                       "    u    T README.TX  70    1     1     14    0/0/0\n"),
            std::string::npos)
      << r.out;

  // The last file goes back to the free space, and the next file starts where it did.
  r = run("ERASE", {"README.TXT"});
  EXPECT_EQ(r.status, 0);
  r = run("CATALOG", {});
  EXPECT_NE(r.out.find("\nBlocks Used     : 70\nBlocks Free     : 90\n"), std::string::npos) << r.out;
  r = run("STOW", {"src/README.TXT", "AGAIN"});
  EXPECT_EQ(r.out, "Copying   README.TXT ->       AGAIN [OK]\n");
  r = run("CATALOG", {"-l"});
  EXPECT_NE(r.out.find("    u    N AGAI       70    1     1     14    0/0/0\n"), std::string::npos) << r.out;

  r = run("FETCH", {"AGAIN", "again.txt"}, dir / "out");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::readText(dir / "out/again.txt"), originals["README.TXT"]);
}

// A 720-block volume on a 3.5-inch disk image: files past block 319 are found
// where the diskette layout carries on, and STOW allocates there too.
TEST(LargeDisk, FilesPastBlock319) {
  TempDir dir;
  ImageBuilder image = ImageBuilder::volume("BIG", 720);
  const std::string first = bytes(400 * 1024, 4), second = bytes(5000, 5);
  image.addFile("FIRST", {first.begin(), first.end()});
  image.addFile("SECOND", {second.begin(), second.end()});
  image.save(dir / "big.dsk");
  testing::writeText(dir / "THIRD", bytes(3000, 6));
  const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "big.dsk"}};
  auto r = runTool("STOW", {"THIRD"}, env, dir.path());
  EXPECT_EQ(r.out, "Copying        THIRD ->       THIRD [OK]\n");
  r = runTool("CATALOG", {"-l"}, env);
  EXPECT_NE(r.out.find("    u    D SECON      402   5     5     904   0/0/0\n"
                       "    u    D THIR       407   3     3     952   0/0/0\n"
                       "\nBlocks Used     : 410\nBlocks Free     : 310\n"),
            std::string::npos)
      << r.out;
  TempDir out;
  r = runTool("FETCH", {"*"}, env, out.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readDir(out.path()), (std::map<std::string, std::string>{
                                     {"FIRST", first}, {"SECOND", second}, {"THIRD", bytes(3000, 6)}}));
}

// Where the two halves of a disk block lie in the image: head 0's 40 tracks
// of eight sectors, then head 1's, a block past 319 on head 1 at track 40 or
// more; the halves interleaved within a track. Written out here, not taken
// from the block layer, so that it checks the layer.
std::string diskBlock(const std::string& image, int block) {
  int track = block / 4, head = 0;
  if (track > 39) {
    head = 1;
    track -= 40;
  }
  const int first = 2 * (block % 4) + 1;
  const int second = first + 5 > 8 ? first + 5 - 8 : first + 5;
  std::string data;
  for (int sector : {first, second})
    data += image.substr(static_cast<size_t>(((head * 40 + track) * 8 + (sector - 1)) * 512), 512);
  return data;
}

// 3.5-inch volumes made by NEWVOL and filled by STOW to their last block: a
// file across block 320, where a 5.25-inch diskette ends, and one that ends
// in the volume's last block; listed, fetched back byte for byte, erased and
// stowed again into the same blocks.
TEST(LargeDisk, NewvolStowCatalogFetchEraseToTheLastBlock) {
  for (int blocks : {720, 1440}) {
    SCOPED_TRACE(blocks);
    TempDir dir;
    for (const char* d : {"src", "out", "again"})
      ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
    // Blocks 0 to 8 are the boot block and the directory: A.TXT takes 9 to
    // 11, B.BIN 12 to 411, C.BIN the rest.
    const int lastRun = blocks - 412;
    const std::map<std::string, std::string> originals{
        {"A.TXT", bytes(3000, 1)}, {"B.BIN", bytes(400 * 1024 - 100, 2)}, {"C.BIN", bytes(lastRun * 1024 - 7, 3)}};
    for (const auto& [name, content] : originals)
      testing::writeText(dir / ("src/" + name), content);
    const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "big.dsk"}};
    const auto run = [&](const std::string& program, std::vector<std::string> args, const std::string& cwd = "") {
      return runTool(program, args, env, cwd.empty() ? dir.path() : cwd);
    };

    auto r = run("NEWVOL", {"BIG", std::to_string(blocks), "8"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "big.dsk").size(), size_t(blocks) * 1024);
    r = run("STOW", {"src/*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Copying        A.TXT ->       A.TXT [OK]\n"
                     "Copying        B.BIN ->       B.BIN [OK]\n"
                     "Copying        C.BIN ->       C.BIN [OK]\n");
    testing::writeText(dir / "src/D", "d");
    r = run("STOW", {"src/D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Copying            D ->           D [No more room on ADAM disk!]\n");

    char last[80];
    std::snprintf(last, sizeof last, "    u    N C.BI       412   %-6d%-6d1017  0/0/0\n", lastRun, lastRun);
    const std::string listing = "\n\nVolume: BIG        8 " + std::to_string(blocks) +
                                "\n\n"
                                "flags    t name       start alloc used  bytes date       \n"
                                "-------- - ---------- ----- ----- ----- ----- -----------\n"
                                "   s     T BOO        0     1     1     1024  0/0/0\n"
                                "   s     Y DIRECTOR   1     8     8     1024  0/0/0\n"
                                "    u    T A.TX       9     3     3     952   0/0/0\n"
                                "    u    N B.BI       12    400   400   924   0/0/0\n" +
                                last;
    const std::string full = "\nBlocks Used     : " + std::to_string(blocks) + "\nBlocks Free     : 0\n";
    r = run("CATALOG", {"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing + full);

    r = run("FETCH", {"*"}, dir / "out");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readDir(dir / "out"), originals);
    // Block 320 and the last block are where the diskette layout puts them.
    const std::string image = testing::readText(dir / "big.dsk");
    EXPECT_EQ(diskBlock(image, 320), originals.at("B.BIN").substr((320 - 12) * 1024, 1024));
    EXPECT_EQ(diskBlock(image, blocks - 1),
              originals.at("C.BIN").substr(size_t(lastRun - 1) * 1024) + std::string(7, '\0'));

    // The last file gives its blocks back to the free space and a new copy
    // takes them again; the middle one keeps its run for a file that fits.
    r = run("ERASE", {"C.BIN"});
    EXPECT_EQ(r.status, 0);
    r = run("CATALOG", {});
    EXPECT_NE(r.out.find("\nBlocks Used     : 412\nBlocks Free     : " + std::to_string(lastRun) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run("STOW", {"src/C.BIN"}).out, "Copying        C.BIN ->       C.BIN [OK]\n");
    EXPECT_EQ(run("ERASE", {"B.BIN"}).status, 0);
    EXPECT_EQ(run("STOW", {"src/B.BIN", "AGAIN"}).out, "Copying        B.BIN ->       AGAIN [OK]\n");
    r = run("CATALOG", {"-l", "-d"});
    std::string again = listing;
    again.replace(again.find("    u    N B.BI "), 16, "    u    N AGAI ");
    EXPECT_EQ(r.out, again + full);
    r = run("FETCH", {"*"}, dir / "again");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readDir(dir / "again"),
              (std::map<std::string, std::string>{{"A.TXT", originals.at("A.TXT")},
                                                  {"AGAIN", originals.at("B.BIN")},
                                                  {"C.BIN", originals.at("C.BIN")}}));

    // The raw block tools reach the last block, and no further.
    const std::string lastBlock = std::to_string(blocks - 1), past = std::to_string(blocks);
    r = run("RAWGET", {lastBlock, "1", "last.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::readText(dir / "last.bin"), diskBlock(testing::readText(dir / "big.dsk"), blocks - 1));
    EXPECT_EQ(run("RAWGET", {lastBlock, "2", "two.bin"}).err, "Bad number of blocks: 2\n");
    EXPECT_EQ(run("RAWGET", {past, "1", "past.bin"}).err, "Bad starting block: " + past + "\n");
    const std::string raw = bytes(1024, 7);
    testing::writeText(dir / "raw.bin", raw);
    r = run("RAWPUT", {"raw.bin", lastBlock});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(diskBlock(testing::readText(dir / "big.dsk"), blocks - 1), raw);
    EXPECT_EQ(run("RAWPUT", {"raw.bin", past}).err, "Bad starting block: " + past + "\n");
    r = run("PEEK", {lastBlock});
    EXPECT_EQ(r.status, 0);
    char first[80];
    std::snprintf(first, sizeof first, "000: %02X %02X", static_cast<unsigned char>(raw[0]),
                  static_cast<unsigned char>(raw[1]));
    EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out.substr(0, 80);
    EXPECT_EQ(run("PEEK", {past}).status, 2);
  }
}

TEST(Writers, ReadOnlyImageIsNeverChanged) {
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind on this root";
  TempDir dir;
  ImageBuilder image = ImageBuilder::volume("RO");
  image.addFile("OLD", std::vector<uint8_t>(10, 'o'));
  image.save(dir / "disk.dsk");
  ASSERT_EQ(::chmod((dir / "disk.dsk").c_str(), 0444), 0);
  fixtures::writeFile(dir / "NEW", {'n'});
  testing::RunLimits binding;
  binding.permissionsBind = true;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {"STOW", {"NEW"}, "Copying          NEW ->         NEW [Error writing block: 3]\n", ""},
      {"ERASE", {"OLD"}, "[Error writing directory block 1]\n", ""},
      {"NEWVOL", {"V", "160", "1"}, "[Error writing directory block 1]\n", ""},
      {"RAWPUT", {"NEW", "5"}, "Processing...\n\r5", "\nError writing block 5\n"},
  };
  for (const auto& c : cases) {
    const auto r = runTool(c.program, c.args, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path(), "", binding);
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_EQ(r.out, c.out) << c.program;
    EXPECT_EQ(r.err, c.program + ": cannot write " + (dir / "disk.dsk") + ": Permission denied\n" + c.err) << c.program;
    EXPECT_EQ(readFile(dir / "disk.dsk"), image.bytes()) << c.program;
  }
}

// The same on a data pack, where block n lies at n x 1024: a blank pack made
// by NEWVOL, a file across block 160 (where the sector addresses turn to
// head 1), and the raw block tools reading and writing in plain order.
class DataPack : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* d : {"src", "out", "again"})
      ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
    // 3 + 170 + 1 + 3 blocks from block 3 on: TAPES.BIN runs from block 6 to 175.
    originals = {{"A.TXT", bytes(3000, 1)},
                 {"TAPES.BIN", bytes(170 * 1024 - 100, 2)},
                 {"NOTE", "Hello, ADAM.\r"},
                 {"Z.DAT", bytes(2049, 3)}};
    for (const auto& [name, content] : originals)
      testing::writeText(dir / ("src/" + name), content);
  }
  testing::RunResult run(const std::string& program, std::vector<std::string> args, const std::string& cwd = "") {
    return runTool(program, args, {{"EOS_DRIVE", pack()}}, cwd.empty() ? dir.path() : cwd);
  }
  std::string pack() const { return dir / "tape.ddp"; }
  TempDir dir;
  std::map<std::string, std::string> originals;
};

TEST_F(DataPack, NewvolStowCatalogFetchEraseStow) {
  auto r = run("NEWVOL", {"TAPE", "256", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(pack()).size(), 256u * 1024);

  r = run("STOW", {"src/*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Copying        A.TXT ->       A.TXT [OK]\n"
                   "Copying         NOTE ->        NOTE [OK]\n"
                   "Copying    TAPES.BIN ->   TAPES.BIN [OK]\n"
                   "Copying        Z.DAT ->       Z.DAT [OK]\n");

  const std::string head = "\n\nVolume: TAPE       2 256\n\n"
                           "flags    t name       start alloc used  bytes date       \n"
                           "-------- - ---------- ----- ----- ----- ----- -----------\n"
                           "   s     T BOO        0     1     1     1024  0/0/0\n"
                           "   s     Y DIRECTOR   1     2     2     1024  0/0/0\n";
  r = run("CATALOG", {"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head + "    u    T A.TX       3     3     3     952   0/0/0\n"
                          "    u    E NOT        6     1     1     13    0/0/0\n"
                          "    u    N TAPES.BI   7     170   170   924   0/0/0\n"
                          "    u    T Z.DA       177   3     3     1     0/0/0\n"
                          "\nBlocks Used     : 180\nBlocks Free     : 76\n");

  r = run("FETCH", {"*"}, dir / "out");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readDir(dir / "out"), originals);

  // The file across block 160 gives its entry and blocks to one that fits.
  r = run("ERASE", {"TAPES.BIN"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run("STOW", {"src/TAPES.BIN", "AGAIN"});
  EXPECT_EQ(r.out, "Copying    TAPES.BIN ->       AGAIN [OK]\n");
  r = run("ERASE", {"Z.DAT"});
  EXPECT_EQ(r.status, 0);
  r = run("CATALOG", {"-l", "-d"});
  EXPECT_EQ(r.out, head + "    u    T A.TX       3     3     3     952   0/0/0\n"
                          "    u    E NOT        6     1     1     13    0/0/0\n"
                          "    u    N AGAI       7     170   170   924   0/0/0\n"
                          "\nBlocks Used     : 177\nBlocks Free     : 79\n");
  r = run("FETCH", {"*"}, dir / "again");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readDir(dir / "again"),
            (std::map<std::string, std::string>{
                {"A.TXT", originals["A.TXT"]}, {"NOTE", originals["NOTE"]}, {"AGAIN", originals["TAPES.BIN"]}}));
}

TEST_F(DataPack, RawToolsSeeBlockNAtNTimes1024) {
  std::string image = bytes(256 * 1024, 7);
  testing::writeText(pack(), image);

  // PEEK dumps the bytes at n x 1024 as it dumps a disk block holding them.
  ImageBuilder disk(320);
  for (int n : {0, 1, 159, 160, 255}) {
    Block b{};
    std::copy_n(image.begin() + n * 1024, 1024, b.begin());
    disk.setBlock(n, b);
  }
  disk.save(dir / "disk.dsk");
  for (const std::string n : {"0", "1", "159", "160", "255"}) {
    const auto onPack = run("PEEK", {n});
    EXPECT_EQ(onPack.status, 0) << n;
    EXPECT_EQ(onPack.out, runTool("PEEK", {n}, {{"EOS_DRIVE", dir / "disk.dsk"}}).out) << n;
  }
  auto r = run("PEEK", {"256"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading block 256\n");

  r = run("RAWGET", {"155", "10", "raw.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::readText(dir / "raw.bin"), image.substr(155 * 1024, 10 * 1024));
  r = run("RAWGET", {"250", "10", "tail.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nError reading block 256\nOutput file deleted.\n");

  // RAWPUT writes across block 160, then runs on until the pack ends.
  const std::string data = bytes(2500, 9);
  testing::writeText(dir / "put.bin", data);
  r = run("RAWPUT", {"put.bin", "159"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = image;
  expected.replace(159 * 1024, 3 * 1024, data + std::string(3 * 1024 - data.size(), '\0'));
  EXPECT_EQ(testing::readText(pack()), expected);
  r = run("RAWPUT", {"put.bin", "254"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nError writing block 256\n");
  expected.replace(254 * 1024, 2 * 1024, data.substr(0, 2048));
  EXPECT_EQ(testing::readText(pack()), expected);
}

} // namespace
} // namespace eos
