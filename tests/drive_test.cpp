// Every program that uses the drive, when EOS_DRIVE does not name a usable
// image: one hint line on stderr naming the program, then the program's own
// message, status 1, and nothing created or changed.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace eos {
namespace {

using testing::runTool;
using testing::TempDir;

TEST(DriveNotReady, EveryDiskProgramSaysSoAndFails) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out, err; // err: what follows the hint line
  } cases[] = {
      {"CATALOG", {}, "Error reading directory\n", ""},
      {"FETCH", {"*"}, "Error reading ADAM directory\n", ""},
      {"PEEK", {"0"}, "Error reading block 0\n", ""},
      {"RAWGET", {"0", "1", "out.bin"}, "Processing...\n\r0", "\nError reading block 0\nOutput file deleted.\n"},
      {"STOW", {"host.txt"}, "Error reading block: 1, errcode=128\n", ""},
      {"ERASE", {"X"}, "Error reading block: 1, errcode=128\n", ""},
      {"NEWVOL", {"V", "160", "1"}, "[Error writing directory block 1]\n", ""},
      {"RAWPUT", {"host.txt", "0"}, "Processing...\n\r0", "\nError writing block 0\n"},
  };
  TempDir dir;
  ::mkdir((dir / "adir").c_str(), 0755);
  const std::pair<std::string, std::map<std::string, std::string>> drives[] = {
      {"unset", {}},
      {"empty", {{"EOS_DRIVE", ""}}},
      {"a directory", {{"EOS_DRIVE", dir / "adir"}}},
      {"missing", {{"EOS_DRIVE", dir / "missing.dsk"}}},
  };
  for (const auto& [what, env] : drives) {
    for (const auto& c : cases) {
      // NEWVOL makes a missing image: that is its own test.
      if (c.program == "NEWVOL" && what == "missing")
        continue;
      TempDir work;
      fixtures::writeFile(work / "host.txt", {'t', 'e', 'x', 't'});
      const auto r = runTool(c.program, c.args, env, work.path());
      EXPECT_EQ(r.status, 1) << c.program << ", " << what;
      EXPECT_EQ(r.out, c.out) << c.program << ", " << what;
      const std::string hint = c.program + ": drive not ready: ";
      EXPECT_EQ(r.err.rfind(hint, 0), 0u) << c.program << ", " << what << ": " << r.err;
      const size_t end = r.err.find('\n');
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(r.err.find("EOS_DRIVE"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(end + 1), c.err) << c.program << ", " << what;
      EXPECT_EQ(testing::listDir(work.path()), std::vector<std::string>{"host.txt"}) << c.program << ", " << what;
    }
    EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"adir"}) << what;
  }
}

} // namespace
} // namespace eos
