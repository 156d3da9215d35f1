// Host files that FETCH and RAWGET write: flushed, renamed and their folder
// flushed, in that order, as the real system calls show; a flush that fails
// fails the copy. The failures come from fsync itself, replaced in this test
// program by one that can be told to fail.
#include "fetch.h"
#include "hostfile.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "rawget.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class FailFlush { None, File, Folder };
FailFlush failFlush = FailFlush::None;

} // namespace

// Every fsync of this test program comes here first.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (failFlush != FailFlush::None && ::fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode) == (failFlush == FailFlush::Folder)) {
    errno = EIO;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::readDir;
using testing::TempDir;

using Files = std::map<std::string, std::string>;

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string s = real ? real : path;
  std::free(real);
  return s;
}

// The log of a run, each temporary name replaced by TEMP(target), after the
// target it is renamed onto; its form is checked too: "." and that name.
std::vector<std::string> readLog(const std::string& path) {
  std::vector<std::string> log;
  std::istringstream in(testing::readText(path));
  for (std::string line; std::getline(in, line);)
    log.push_back(line);
  std::map<std::string, std::string> temps;
  for (const auto& line : log) {
    std::istringstream words(line);
    std::string verb, from, to;
    if (words >> verb >> from >> to && verb == "rename") {
      EXPECT_EQ(from.rfind("." + to + ".", 0), 0u) << from;
      temps[from] = "TEMP(" + to + ")";
    }
  }
  for (auto& line : log)
    for (const auto& [temp, label] : temps)
      for (size_t at; (at = line.find(temp)) != std::string::npos;)
        line.replace(at, temp.size(), label);
  return log;
}

struct Target {
  std::string folder; // relative to the run's working directory
  std::string name;
};

TEST(HostFileDurability, FlushRenameThenFlushTheFolder) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::vector<Target> targets;
  } cases[] = {
      {"FETCH", {"TWO", "sub/copy"}, {{"sub", "copy"}}},
      {"FETCH", {"*"}, {{".", "ONE"}, {".", "TWO"}, {".", "THREE"}}},
      {"RAWGET", {"2", "3", "sub/raw.bin"}, {{"sub", "raw.bin"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ImageBuilder image = ImageBuilder::volume("VOL");
    image.addFile("ONE", bytesOf("1"));
    image.addFile("TWO", bytesOf(std::string(3000, '2')));
    image.addFile("THREE", {});
    image.save(dir / "disk.dsk");
    const std::string pc = dir / "pc";
    ASSERT_EQ(::mkdir(pc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((pc + "/sub").c_str(), 0755), 0);
    auto env = testing::syscallLogEnv(dir / "log");
    env["EOS_DRIVE"] = dir / "disk.dsk";
    const auto r = testing::runTool(c.tool, c.args, env, pc);
    EXPECT_EQ(r.status, 0) << c.tool << " " << c.args[0] << ": " << r.err;
    // For each target in turn: its temporary file flushed, renamed onto it,
    // its folder flushed; nothing else flushed or renamed.
    std::vector<std::string> expected;
    for (const auto& t : c.targets) {
      const std::string folder = realPath(pc + "/" + t.folder);
      expected.push_back("fsync " + folder + "/TEMP(" + t.name + ")");
      expected.push_back("rename TEMP(" + t.name + ") " + t.name);
      expected.push_back("fsync " + folder);
    }
    EXPECT_EQ(readLog(dir / "log"), expected) << c.tool << " " << c.args[0];
  }
}

TEST(FlushFailure, FailsTheCopy) {
  TempDir dir;
  const std::string target = dir / "out";
  const std::string copying = "Copying           A -> " + target + " ";
  const std::string block(1024, 'n');
  const struct {
    const char* what;
    int (*main)(int, char**);
    std::vector<std::string> args;
    FailFlush fail;
    std::string out, err;
    std::string after; // the target's content afterwards
  } cases[] = {
      {"FETCH, the file", fetch::main, {"FETCH", "A", target}, FailFlush::File,
       copying + "[Error writing DOS file]\n", "FETCH: cannot write " + target + ": Input/output error\n",
       "earlier"},
      // The file is in place, complete; only its name may not survive a power cut.
      {"FETCH, the folder", fetch::main, {"FETCH", "A", target}, FailFlush::Folder,
       copying + "[Error writing DOS file]\n", "FETCH: cannot write " + target + ": Input/output error\n", block},
      {"RAWGET, the file", rawget::main, {"RAWGET", "2", "1", target}, FailFlush::File, "Processing...\n\r2",
       "\nError writing file\nRAWGET: cannot write " + target + ": Input/output error\nOutput file deleted.\n",
       "earlier"},
      {"RAWGET, the folder", rawget::main, {"RAWGET", "2", "1", target}, FailFlush::Folder,
       "Processing...\n\r2", "\nError writing file\nRAWGET: cannot write " + target + ": Input/output error\n",
       block},
  };
  for (const auto& c : cases) {
    ImageBuilder image = ImageBuilder::volume("VOL");
    image.addFile("A", bytesOf(block)); // block 2
    testing::MemoryDrive drive(image.bytes());
    testing::writeText(target, "earlier");
    failFlush = c.fail;
    const auto r = testing::runInProcess(c.main, drive, c.args);
    failFlush = FailFlush::None;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    // No temporary file is left.
    EXPECT_EQ(readDir(dir.path()), (Files{{"out", c.after}})) << c.what;
  }
}

TEST(AtomicFile, EveryByteAndTheModeDue) {
  TempDir dir;
  const std::string path = dir / "f";
  std::string data;
  for (int i = 0; i < 200000; ++i)
    data += static_cast<char>(i * 7 % 251);
  // The umask counts when the file is made.
  const mode_t saved = ::umask(027);
  AtomicFile file;
  const bool made = file.create(path.c_str());
  ::umask(saved);
  ASSERT_TRUE(made);
  // Writes smaller and larger than the buffer, and across its end.
  size_t at = 0;
  for (const size_t n : {0, 1000, 70000, 65536, 1, 63463}) {
    ASSERT_TRUE(file.write(reinterpret_cast<const uint8_t*>(data.data()) + at, n)) << at;
    at += n;
  }
  ASSERT_EQ(at, data.size());
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(readDir(dir.path()), (Files{{"f", data}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u); // what the umask leaves a new file
  // A replaced file keeps its bits, even those the umask would take away.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ::umask(027);
  const bool remade = file.create(path.c_str());
  ::umask(saved);
  ASSERT_TRUE(remade);
  ASSERT_TRUE(file.commit());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(readDir(dir.path()), (Files{{"f", ""}}));
}

} // namespace
} // namespace eos
