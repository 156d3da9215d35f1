// The mistakes every user makes once, each as it is typed: a mistyped
// number, two EOS names for one host name, the image named as an output, a
// file that is no image, a pattern the shell expanded, a volume too big for
// its image, output to a closed pipe or read before the run ends, and the
// usual --help and --version. Each gets a clear message, the right status and
// nothing lost.
#include "imagebuilder.h"
#include "runner.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::readDir;
using testing::runTool;
using testing::TempDir;

using Files = std::map<std::string, std::string>;

struct Slip {
  std::string what;
  std::string program;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  Files after = {}; // host files the run added or changed
};

class Slips : public ::testing::Test {
protected:
  void SetUp() override {
    ImageBuilder image = ImageBuilder::volume("SLIPS");
    image.addFile("README.TXTA", {'a', '\r'});
    image.addFile("README.TXTH", {'h', '\r'});
    image.addFile("F1.DAT", {'f'});
    image.save(dir / "disk.dsk");
    testing::writeText(dir / "h.txt", "host text\n");
    std::string notes;
    for (int i = 0; i < 3000; ++i)
      notes += "line " + std::to_string(i) + "\n";
    testing::writeText(dir / "notes.txt", notes);
    ::mkdir((dir / "src").c_str(), 0755); // again for each slip: it may be there

    testing::writeText(dir / "src/EMPTY.TXT", "");
    testing::writeText(dir / "src/F1.DAT", "data");
  }
  Files folder() const {
    Files files = readDir(dir.path());
    files.erase("src");
    return files;
  }
  TempDir dir;
};

TEST_F(Slips, EachGetsAMessageAndLosesNothing) {
  const std::string disk = dir / "disk.dsk", notes = dir / "notes.txt";
  const size_t notesSize = testing::readText(notes).size();
  const std::string copying = "Copying README.TXTA ->   README.TXT ";
  const Slip slips[] = {
      {"a letter O for a zero", "RAWPUT", {"h.txt", "1O"}, "", "Bad starting block: 1O\n", 2},
      {"an unset variable", "RAWPUT", {"h.txt", ""}, "", "Bad starting block: \n", 2},
      {"a word for a number", "RAWPUT", {"h.txt", "block1"}, "", "Bad starting block: block1\n", 2},
      {"a letter in the directory size", "NEWVOL", {"V", "160", "l"}, "Can't have directory of l blocks!\n", "", 2},
      {"two EOS names, one host name", "FETCH", {"*"},
       copying + "[OK]\nCopying README.TXTH ->   README.TXT [Can't open DOS file]\n"
                 "Copying      F1.DAT ->       F1.DAT [OK]\n",
       "FETCH: README.TXT was written by this run already; README.TXTH not copied\n", 1,
       {{"README.TXT", "a\r"}, {"F1.DAT", "f"}}},
      {"the image as FETCH's destination", "FETCH", {"F1.DAT", "disk.dsk"},
       "Copying      F1.DAT ->     disk.dsk [Can't open DOS file]\n",
       "FETCH: disk.dsk is the image itself; F1.DAT not copied\n", 1},
      {"the image as RAWGET's output", "RAWGET", {"0", "1", "./disk.dsk"}, "",
       "Error opening output file: ./disk.dsk\nRAWGET: ./disk.dsk is the image itself\n", 1},
      {"a text file as NEWVOL's image", "NEWVOL", {"A", "160", "1"},
       "Volume of 160 blocks does not fit in the image of " + std::to_string(notesSize / 1024) + " blocks\n", "",
       2},
      {"a text file as RAWPUT's image", "RAWPUT", {"h.txt", "1"}, "Processing...\n\r1",
       "RAWPUT: drive not ready: " + notes + " is " + std::to_string(notesSize) + " bytes, not the size of an EOS disk image (163,840, 327,680, "
       "737,280 or 1,474,560 bytes) or data pack (262,144 bytes); set EOS_MEDIUM to disk or datapack to write to "
       "it all the same\n\nError writing block 1\n",
       1},
      {"an unquoted pattern with two matches", "STOW", {"src/EMPTY.TXT", "src/F1.DAT"},
       "Not an ADAM filename: src/F1.DAT\nQuote a pattern so that STOW sees it, as in: STOW 'src/*'\n", "", 2},
      {"a pattern that matches the image too", "STOW", {"*.dsk"}, "", "STOW: disk.dsk is the image itself; not stored\n",
       1},
      {"a volume bigger than its image", "NEWVOL", {"MM", "320", "1"},
       "Volume of 320 blocks does not fit in the image of 160 blocks\n", "", 2},
  };
  for (const auto& s : slips) {
    SetUp();
    const Files before = folder();
    const bool onNotes = s.what.find("text file") != std::string::npos;
    const auto r = runTool(s.program, s.args, {{"EOS_DRIVE", onNotes ? notes : disk}}, dir.path());
    EXPECT_EQ(r.out, s.out) << s.what;
    EXPECT_EQ(r.err, s.err) << s.what;
    EXPECT_EQ(r.status, s.status) << s.what;
    Files expected = before;
    for (const auto& [name, content] : s.after)
      expected[name] = content;
    EXPECT_EQ(folder(), expected) << s.what;
    for (const auto& [name, content] : s.after)
      ::unlink((dir / name).c_str());
  }
}

// A failure with a host cause names the file and the system's reason.
TEST_F(Slips, HostFailuresSayWhy) {
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind on this root";
  testing::RunLimits binding;
  binding.permissionsBind = true;
  const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "disk.dsk"}};
  ASSERT_EQ(::chmod((dir / "h.txt").c_str(), 0), 0);
  auto r = runTool("STOW", {"h.txt"}, env, dir.path(), "", binding);
  EXPECT_EQ(r.out, "Can't find PC file: h.txt\n");
  EXPECT_EQ(r.err, "STOW: cannot open h.txt: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);
  r = runTool("FETCH", {"F1.DAT"}, env, dir / "locked", "", binding);
  EXPECT_EQ(r.out, "Copying      F1.DAT ->       F1.DAT [Can't open DOS file]\n");
  EXPECT_EQ(r.err, "FETCH: cannot create F1.DAT: Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// A pipe whose reader has gone: the run ends quietly with status 1.
TEST_F(Slips, OutputToAClosedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string err = dir / "err";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::setenv("EOS_DRIVE", (dir / "disk.dsk").c_str(), 1);
    const std::string peek = testing::toolPath("PEEK");
    ::execl(peek.c_str(), "PEEK", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(testing::readText(err), "");
}

// Standard output goes out line by line even to a file: a run killed
// part-way has told what it did up to then.
TEST_F(Slips, OutputToAFileComesLineByLine) {
  ASSERT_EQ(::mkdir((dir / "many").c_str(), 0755), 0);
  ImageBuilder::volume("MANY", 320, 8).save(dir / "big.dsk");
  for (int i = 0; i < 300; ++i)
    testing::writeText(dir / ("many/F" + std::to_string(1000 + i)), std::string(1000, 'x'));
  const std::string log = dir / "log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::setenv("EOS_DRIVE", (dir / "big.dsk").c_str(), 1);
    const std::string stow = testing::toolPath("STOW");
    const std::string pattern = dir / "many/*";
    ::execl(stow.c_str(), "STOW", pattern.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Fully buffered, the log would grow in whole buffers of 4096 bytes until
  // the last line; line by line, it is seen part-way through one, before the
  // last file, while the run goes on.
  bool runningWhenSeen = false;
  for (int wait = 0; wait < 100000 && !runningWhenSeen; ++wait) {
    const std::string seen = testing::readText(log);
    if (seen.size() % 4096 != 0 && seen.find("F1299 [OK]") == std::string::npos)
      runningWhenSeen = ::waitpid(pid, nullptr, WNOHANG) == 0;
    else if (::waitpid(pid, nullptr, WNOHANG) != 0)
      break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(runningWhenSeen) << testing::readText(log);
}

// "--help" alone prints the usage text that a wrong command line shows, and
// "--version" its first line, the banner; both end with status 0.
TEST(HelpAndVersion, EveryProgram) {
  for (const std::string program : {"CATALOG", "FETCH", "STOW", "ERASE", "NEWVOL", "PEEK", "RAWPUT", "RAWGET",
                                    "CRPLUS", "CRONLY", "WPCONV"}) {
    // CATALOG takes no arguments as a listing: a bad option shows its usage.
    auto wrong = runTool(program, program == "CATALOG" ? std::vector<std::string>{"x"} : std::vector<std::string>{});
    std::string usage = wrong.out;
    if (program == "CATALOG")
      usage = usage.substr(usage.find('\n') + 1);
    const auto help = runTool(program, {"--help"});
    EXPECT_EQ(help.status, 0) << program;
    const bool drive = program.rfind("CR", 0) != 0 && program != "WPCONV";
    EXPECT_EQ(help.out, usage + (drive ? kDriveEnvironment : "")) << program;
    const auto version = runTool(program, {"--version"});
    EXPECT_EQ(version.status, 0) << program;
    const size_t start = usage.find_first_not_of('\n');
    EXPECT_EQ(version.out, usage.substr(start, usage.find('\n', start) + 1 - start)) << program;
    EXPECT_EQ(help.err + version.err, "") << program;
  }
}

} // namespace
} // namespace eos
