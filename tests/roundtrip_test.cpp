// The writers and readers together on real image files, as a user would run
// them: a blank image made by NEWVOL, files stowed by pattern, listed, fetched
// back byte for byte; space given back by ERASE and taken again by STOW; and a
// read-only image that no writer changes.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    EXPECT_EQ(r.err, c.err) << c.program;
    EXPECT_EQ(readFile(dir / "disk.dsk"), image.bytes()) << c.program;
  }
}

} // namespace
} // namespace eos
