// The in-place rewrite that CRPLUS, CRONLY and WPCONV share, as a user meets
// it: arguments, every way a run can fail (each leaving the source as it was
// and no temporary file behind), and files far larger than any buffer.
#include "convert.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

namespace eos {
namespace {

using testing::exists;
using testing::listDir;
using testing::readText;
using testing::runTool;
using testing::TempDir;
using testing::writeText;
using Files = std::vector<std::string>;

const std::string kText = "one\r\ntwo\rthree\n";
const std::string kSmartWriter = std::string("\x04\x00\x01\x00\x00\x00\x14", 7) + "one two\r";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// Runs a converter whose files may grow to at most limit bytes, so that a
// write to the temporary file fails as on a full disk. Its output goes
// through a pipe, which the limit does not touch.
testing::RunResult runLimited(const std::string& name, const std::string& arg, const std::string& cwd,
                              rlim_t limit) {
  const std::string exe = testing::toolPath(name);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit fsize{limit, limit};
    if (::dup2(pipeFds[1], 1) < 0 || ::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0)
      ::_exit(127);
    std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    ::execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  testing::RunResult r;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
    r.out.append(chunk, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

TEST(Rewrite, UsageTexts) {
  const std::string crplus = "\nCRPLUS 1.00 - ADAM EOS disk and text tools\n\n"
                             "Usage: CRPLUS <infile>\nAdds a line feed for every carraige return\n"
                             "found in the source file.\n";
  const std::string cronly = "\nCRONLY 1.00 - ADAM EOS disk and text tools\n\n"
                             "Usage: CRONLY <infile>\nRemoves all linefeeds from the source file.\n";
  const std::string wpconv = "WPCONV 1.00 - ADAM EOS disk and text tools\n\n"
                             "Usage: WPCONV <infile>\nConverts a SmartWriter file to a DOS text file.\n";
  TempDir dir;
  writeText(dir / "a", kText);
  for (const auto& [tool, usage] : {std::pair{"CRPLUS", crplus}, {"CRONLY", cronly}, {"WPCONV", wpconv}}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "a"}}) {
      const auto r = runTool(tool, args, {}, dir.path());
      EXPECT_EQ(r.status, 2) << tool;
      EXPECT_EQ(r.out, usage) << tool;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(readText(dir / "a"), kText);
  EXPECT_EQ(listDir(dir.path()), Files{"a"});
}

TEST(Rewrite, NameLengthLimit) {
  TempDir dir;
  const std::string longest(254, 'n');
  writeText(dir / longest, kText);
  const auto ok = runTool("CRONLY", {longest}, {}, dir.path());
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(readText(dir / longest), "one\rtwo\rthree");
  const auto refused = runTool("CRONLY", {"./" + longest}, {}, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "Argument too long: at most 254 characters\n");
  EXPECT_EQ(listDir(dir.path()), Files{longest});
}

TEST(Rewrite, SourceInAnotherDirectoryKeepsItsPermissions) {
  TempDir dir;
  ::mkdir((dir / "docs").c_str(), 0755);
  writeText(dir / "docs/notes.txt", kText);
  ::chmod((dir / "docs/notes.txt").c_str(), 0640);
  const auto r = runTool("CRPLUS", {"docs/notes.txt"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Processing...\nComplete.\n");
  EXPECT_EQ(readText(dir / "docs/notes.txt"), "one\r\n\ntwo\r\nthree\n");
  EXPECT_EQ(modeOf(dir / "docs/notes.txt") & 07777, 0640u);
  EXPECT_EQ(listDir(dir.path()), Files{"docs"});
  EXPECT_EQ(listDir(dir / "docs"), Files{"notes.txt"});
}

TEST(Rewrite, StaleTemporaryFileIsReplacedNotEmptied) {
  // A regular "xxxcbxxx.tmp" left from an earlier run may be a hard link to
  // another file: that file must come through untouched.
  TempDir dir;
  writeText(dir / "doc.txt", kText);
  writeText(dir / "other", "keep me");
  ASSERT_EQ(::link((dir / "other").c_str(), (dir / "xxxcbxxx.tmp").c_str()), 0);
  const auto r = runTool("CRONLY", {"doc.txt"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readText(dir / "doc.txt"), "one\rtwo\rthree");
  EXPECT_EQ(readText(dir / "other"), "keep me");
  EXPECT_EQ(listDir(dir.path()), (Files{"doc.txt", "other"}));
}

// Each failure: its message and status, the source unchanged and no
// temporary file left behind.
TEST(Rewrite, FailuresLeaveTheSourceAndNoTemporaryFile) {
  struct Case {
    const char* what;
    const char* tool;
    std::string arg;
    void (*prepare)(const TempDir&);
    std::string out;
    Files files;           // besides doc.txt, which holds kText or kSmartWriter throughout
    std::string err = "";  // the reason line, its "PROGRAM: " left out
    bool failReads = false; // every read of bad.txt fails, as on a damaged disk
  } cases[] = {
      {"source missing", "CRPLUS", "missing.txt", nullptr, "Error opening input file: missing.txt\n", {},
       "cannot open missing.txt: No such file or directory\n"},
      {"source is a directory", "CRONLY", "sub", [](const TempDir& d) { ::mkdir((d / "sub").c_str(), 0755); },
       "Error opening input file: sub\n", {"sub"}, "sub is not a regular file\n"},
      {"write-protected source", "CRPLUS", "doc.txt",
       [](const TempDir& d) { ::chmod((d / "doc.txt").c_str(), 0444); },
       "Processing...\nError deleting source file: doc.txt\n", {}},
      {"write-protected document", "WPCONV", "doc.txt",
       [](const TempDir& d) { ::chmod((d / "doc.txt").c_str(), 0400); },
       "Processing...\nError deleting source file: doc.txt\n", {}},
      {"temporary file is a symbolic link", "CRONLY", "doc.txt",
       [](const TempDir& d) {
         writeText(d / "victim", "untouched");
         ::symlink("victim", (d / "xxxcbxxx.tmp").c_str());
       },
       "Error opening temporary output file: xxxcbxxx.tmp\n", {"victim", "xxxcbxxx.tmp"},
       "cannot create ./xxxcbxxx.tmp: File exists\n"},
      {"dangling link where the temporary file goes", "WPCONV", "doc.txt",
       [](const TempDir& d) { ::symlink("nowhere", (d / "xxxcbxxx.tmp").c_str()); },
       "Error opening temporary output file: xxxcbxxx.tmp\n", {"xxxcbxxx.tmp"},
       "cannot create ./xxxcbxxx.tmp: File exists\n"},
      {"source is the temporary file", "CRPLUS", "xxxcbxxx.tmp",
       [](const TempDir& d) { ::link((d / "doc.txt").c_str(), (d / "xxxcbxxx.tmp").c_str()); },
       "Source file is the temporary file: xxxcbxxx.tmp\n", {"xxxcbxxx.tmp"}},
      {"source is the temporary file, by path", "CRONLY", "sub/../xxxcbxxx.tmp",
       [](const TempDir& d) {
         ::mkdir((d / "sub").c_str(), 0755);
         ::link((d / "doc.txt").c_str(), (d / "xxxcbxxx.tmp").c_str());
       },
       "Source file is the temporary file: sub/../xxxcbxxx.tmp\n", {"sub", "xxxcbxxx.tmp"}},
      {"source is a hard link to the temporary file", "WPCONV", "doc.txt",
       [](const TempDir& d) { ::link((d / "doc.txt").c_str(), (d / "xxxcbxxx.tmp").c_str()); },
       "Source file is the temporary file: doc.txt\n", {"xxxcbxxx.tmp"}},
      // A read error on a regular file must not pass for its end.
      {"read error in the transform", "CRPLUS", "bad.txt", [](const TempDir& d) { writeText(d / "bad.txt", kText); },
       "Processing...\nError reading input file: bad.txt\n", {"bad.txt"}, "cannot read bad.txt: Input/output error\n", true},
      {"read error in the header", "WPCONV", "bad.txt",
       [](const TempDir& d) { writeText(d / "bad.txt", kSmartWriter); }, "Error reading input file: bad.txt\n",
       {"bad.txt"}, "cannot read bad.txt: Input/output error\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string& original = std::string(c.tool) == "WPCONV" ? kSmartWriter : kText;
    writeText(dir / "doc.txt", original);
    if (c.prepare != nullptr)
      c.prepare(dir);
    const mode_t mode = modeOf(dir / "doc.txt");
    std::map<std::string, std::string> env;
    if (c.failReads) {
      env = testing::syscallLogEnv(dir / "log");
      env["EOS_FAIL_READ"] = "/bad.txt";
    }
    const auto r = runTool(c.tool, {c.arg}, env, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : std::string(c.tool) + ": " + c.err);
    ::unlink((dir / "log").c_str());
    EXPECT_EQ(readText(dir / "doc.txt"), original);
    EXPECT_EQ(modeOf(dir / "doc.txt"), mode);
    Files files = c.files;
    files.insert(files.begin(), "doc.txt");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(listDir(dir.path()), files);
    if (exists(dir / "victim")) {
      EXPECT_EQ(readText(dir / "victim"), "untouched");
    }
  }
}

TEST(Rewrite, TemporaryFileInUseByAnotherRun) {
  // Another run in the same directory holds its temporary file locked: it is
  // neither removed nor reused, and this run ends before writing anything.
  TempDir dir;
  writeText(dir / "doc.txt", kText);
  writeText(dir / "xxxcbxxx.tmp", "another run's output");
  const int other = ::open((dir / "xxxcbxxx.tmp").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto r = runTool("CRPLUS", {"doc.txt"}, {}, dir.path());
  ::close(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error opening temporary output file: xxxcbxxx.tmp\n");
  EXPECT_EQ(r.err, "CRPLUS: ./xxxcbxxx.tmp is in use by another run in that folder\n");
  EXPECT_EQ(readText(dir / "doc.txt"), kText);
  EXPECT_EQ(readText(dir / "xxxcbxxx.tmp"), "another run's output");
  // Once that run is gone, what it left is taken for left over.
  EXPECT_EQ(runTool("CRPLUS", {"doc.txt"}, {}, dir.path()).status, 0);
  EXPECT_EQ(listDir(dir.path()), Files{"doc.txt"});
}

// A symbolic link is followed: the file it names is converted, its temporary
// file made in that file's folder, and the link stays a link.
TEST(Rewrite, ASymbolicLinkIsFollowed) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  writeText(dir / "real/doc.txt", "one\r\ntwo\r\n");
  ASSERT_EQ(::symlink("real/doc.txt", (dir / "link.txt").c_str()), 0);
  const auto log = dir / "log";
  const auto r = runTool("CRONLY", {"link.txt"}, testing::syscallLogEnv(log), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Processing...\nComplete.\n");
  EXPECT_EQ(readText(dir / "real/doc.txt"), "one\rtwo\r");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readText(log), "fsync " + (dir / "real/xxxcbxxx.tmp") + "\nrename xxxcbxxx.tmp doc.txt\nfsync " +
                               (dir / "real") + "\n");
  EXPECT_EQ(listDir(dir / "real"), Files{"doc.txt"});
}

TEST(Rewrite, FailedWrites) {
  // A source of 1 MiB and room for 200 KiB: the temporary file fills up
  // after a chunk went out.
  std::string text;
  while (text.size() < (1u << 20))
    text += "A line of text\r\n";
  const std::string document = kSmartWriter.substr(0, 7) + text;
  for (const auto& [tool, original, out] :
       {std::tuple{"CRPLUS", text, "Processing...\nError writing temporary output file: xxxcbxxx.tmp\n"},
        {"CRONLY", text, "Processing...\nError writing temporary output file: xxxcbxxx.tmp\n"},
        {"WPCONV", document, "Processing...\nError writing file\n"},
        // Small enough that only the final flush writes, and fails.
        {"CRONLY", kText, "Processing...\nError writing temporary output file: xxxcbxxx.tmp\n"},
        {"WPCONV", kSmartWriter, "Processing...\nError writing file\n"}}) {
    SCOPED_TRACE(std::string(tool) + " on " + std::to_string(original.size()) + " bytes");
    TempDir dir;
    writeText(dir / "doc.txt", original);
    const auto r = runLimited(tool, "doc.txt", dir.path(), original.size() < 1024 ? 4 : 200 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(readText(dir / "doc.txt"), original);
    EXPECT_EQ(listDir(dir.path()), Files{"doc.txt"});
  }
}

TEST(Rewrite, FailedRename) {
  // An immutable source can be read but not replaced (root may set the flag,
  // on file systems that have it).
  TempDir dir;
  writeText(dir / "doc.txt", kText);
  const int fd = ::open((dir / "doc.txt").c_str(), O_RDONLY);
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!set) {
    ::close(fd);
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  const auto r = runTool("CRPLUS", {"doc.txt"}, {}, dir.path());
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Processing...\nError renaming temp file to doc.txt\n");
  EXPECT_EQ(readText(dir / "doc.txt"), kText);
  EXPECT_EQ(listDir(dir.path()), Files{"doc.txt"});
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string s = real != nullptr ? real : path;
  std::free(real);
  return s;
}

Files linesOf(const std::string& text) {
  Files lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(Rewrite, FlushesTheResultRenamesItThenFlushesItsFolder) {
  // The real system calls, in order: the converted text reaches stable
  // storage before it takes the source's name, and the folder holding that
  // name after it, so that a power cut leaves the old file or the new one.
  const struct {
    const char* tool;
    std::string folder; // where the source lies: the working directory, or below it
    std::string content;
  } cases[] = {{"CRPLUS", "", kText}, {"CRONLY", "docs", kText}, {"WPCONV", "docs", kSmartWriter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "docs").c_str(), 0755), 0);
    const std::string source = c.folder.empty() ? "doc.txt" : c.folder + "/doc.txt";
    writeText(dir / source, c.content);
    const auto r = runTool(c.tool, {source}, testing::syscallLogEnv(dir / "log"), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Processing...\nComplete.\n");
    const std::string folder = realPath(dir / c.folder);
    EXPECT_EQ(linesOf(readText(dir / "log")),
              (Files{"fsync " + folder + "/xxxcbxxx.tmp", "rename xxxcbxxx.tmp doc.txt", "fsync " + folder}));
  }
}

TEST(Rewrite, FolderThatCannotBeFlushed) {
  // A folder that may be searched and written but not read cannot be opened
  // to be flushed. By then the rename has replaced the source: the run says
  // so and fails.
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind here";
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "box").c_str(), 0755), 0);
  writeText(dir / "box/doc.txt", kText);
  ASSERT_EQ(::chmod((dir / "box").c_str(), 0300), 0);
  const auto r = runTool("CRONLY", {"box/doc.txt"}, {}, dir.path(), "", {.permissionsBind = true});
  ASSERT_EQ(::chmod((dir / "box").c_str(), 0755), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Processing...\n");
  EXPECT_EQ(r.err, "CRONLY: cannot flush folder box to disk: Permission denied; box/doc.txt holds the converted text\n");
  EXPECT_EQ(readText(dir / "box/doc.txt"), "one\rtwo\rthree");
  EXPECT_EQ(listDir(dir / "box"), Files{"doc.txt"});
}

TEST(Rewrite, StreamsFilesFarLargerThanItsBuffers) {
  // 3 MiB of mixed line ends and high bytes, cut into chunks at every offset
  // of the pattern, for the filters; for WPCONV, rows of the wrapping examples
  // in turn, whose lengths make the chunk edges fall anywhere in a line.
  std::string text;
  for (unsigned i = 0; text.size() < 3u << 20; ++i)
    text += "word\r\nline\rnext\n\xff\x1a" + std::string(i % 7, 'x') + "\r";
  const auto [plus, only] = testing::filteredByteByByte(text);
  std::string rows, wrapped;
  while (rows.size() < 3u << 20) {
    rows += "abcdefgh\rabcdefghijkl\rabcd efg\rabcde fg\rabcde  fg\r\xc1\xc2\x8d\x58\x0d";
    wrapped += "abcde\r\nfgh\r\nabcde\r\nfghij\r\nkl\r\nabcd \r\nefg\r\nabcde \r\nfg\r\n"
               "abcde \r\n fg\r\nAB\r\nX\r\n";
  }
  const std::string document = std::string("\x04\x00\x01\x00\x00\x00\x04", 7) + rows + "tail";
  for (const auto& [tool, in, expected] :
       {std::tuple{"CRPLUS", text, plus}, {"CRONLY", text, only}, {"WPCONV", document, wrapped}}) {
    const auto r = testing::convertText(tool, in);
    EXPECT_EQ(r.run.out, "Processing...\nComplete.\n") << tool;
    EXPECT_TRUE(r.content == expected) << tool << ": output differs";
  }
}

} // namespace
} // namespace eos
