// eosfs through the kernel as a user meets it: the everyday programs run on
// a mount, each command as it is typed at a shell. On a full volume every
// way of writing fails at once with ENOSPC and leaves the image as it was;
// editors and sync tools, with their temporary, swap and lock files, leave
// the edited files stored and nothing else; the command line, the exit
// status on unmount and the refusal of what is no EOS image. Skipped where
// FUSE cannot mount; a case whose program is not installed is skipped with
// the reason printed.
#include "imagebuilder.h"
#include "listing.h"
#include "mount.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace eos {
namespace {

using testing::deviceOf;
using testing::Mount;
using testing::putFile;
using testing::RunResult;
using testing::TempDir;

std::string bytes(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t k = 0; k < n; ++k)
    s[k] = static_cast<char>(seed * 29 + k * 13 + k / 509);
  return s;
}

std::vector<uint8_t> asBytes(const std::string& s) { return {s.begin(), s.end()}; }

// "" when the two images are the same byte for byte.
std::string difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size())
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k])
      return "first difference at byte " + std::to_string(k);
  return "";
}

// The entries of a CATALOG listing whose names begin with ".": what a
// scratch file stored by mistake would leave, deleted or not.
std::string scratchEntries(const std::string& listing) {
  static const std::regex entry(R"(^ \S [0-9]+ +\..*)");
  std::istringstream in(listing);
  std::string line, found;
  while (std::getline(in, line))
    if (std::regex_match(line, entry))
      found += line + "\n";
  return found;
}

// Whether the condition came true within a few seconds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a child of this process has ended. It is left unreaped, for the
// Mount that started it to collect its status.
bool aChildEnded() {
  return eventually([] {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  });
}

class EosfsPrograms : public ::testing::Test {
public:
  void SetUp() override {
    if (const std::string why = testing::whyNoMount(); !why.empty())
      GTEST_SKIP() << why;
    ::mkdir(home.c_str(), 0755);
  }

  // A user's shell: the built programs on PATH, HOME a folder of the test's
  // own (vim and nano keep their state there), EOS_DRIVE the image if given.
  std::map<std::string, std::string> env(const std::string& image = "") const {
    auto e = testing::hostEnv();
    e["HOME"] = home;
    if (!image.empty())
      e["EOS_DRIVE"] = image;
    return e;
  }

  // bash -c script in the test's folder, where the mount is m.
  RunResult run(const std::string& script, const std::string& image = "") const {
    return testing::runExecutable("/bin/bash", {"-c", script}, env(image), dir.path());
  }

  // Why a case cannot run here; empty when every program it needs is installed.
  std::string missing(const std::vector<std::string>& programs) const {
    std::string why;
    for (const std::string& p : programs)
      if (run("command -v " + p).status != 0)
        why += (why.empty() ? "" : ", ") + p;
    return why.empty() ? "" : why + " not installed (scripts/deps.sh installs it)";
  }

  // The file as FETCH copies it off the image.
  std::string fetch(const std::string& image, const std::string& name) const {
    const std::string to = dir / "fetched";
    ::unlink(to.c_str());
    const RunResult r = testing::runTool("FETCH", {name, to}, env(image), dir.path());
    EXPECT_EQ(r.status, 0) << "FETCH " << name << ": " << r.out << r.err;
    return testing::readText(to);
  }

  RunResult catalog(const std::string& image) const {
    return testing::runTool("CATALOG", {"-d"}, env(image), dir.path());
  }

  // A 160-block volume of two directory blocks holding the files.
  std::string volume(const std::string& name, const std::map<std::string, std::string>& files) const {
    auto image = fixtures::ImageBuilder::volume("EDIT", 160, 2);
    for (const auto& [file, data] : files)
      image.addFile(file, asBytes(data));
    const std::string path = dir / name;
    image.save(path);
    return path;
  }

  TempDir dir;
  const std::string mnt = dir / "m";
  const std::string home = dir / "home";
};

// Every way of writing a file meets a volume without a free block with
// ENOSPC at the write itself, and the image stays as it was: no new file
// left behind, not even empty, and FILLER with its old bytes.
TEST_F(EosfsPrograms, EveryWriteToAFullVolumeFailsAndLeavesTheImageAsItWas) {
  const std::string full = dir / "full.dsk", filler = bytes(158 * 1024, 1);
  testing::writeText(dir / "FILLER", filler);
  const RunResult made = run("NEWVOL FULL 160 1 && STOW FILLER", full);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const RunResult before = catalog(full);
  ASSERT_NE(before.out.find("Blocks Free     : 0\n"), std::string::npos) << before.out;
  const auto fullBytes = fixtures::readFile(full);
  testing::writeText(dir / "a.txt", "a small text\n");
  testing::writeText(dir / "big.bin", bytes(159 * 1024, 11));
  if (missing({"zip"}).empty()) {
    ::mkdir((dir / "zipped").c_str(), 0755);
    testing::writeText(dir / "zipped/SMALL.TXT", "a small file\n");
    ASSERT_EQ(run("cd zipped && zip -q ../d.zip SMALL.TXT").status, 0);
  }

  struct Case {
    std::string command;
    std::vector<std::string> programs;
    std::string message;
  };
  const std::string noSpace = "No space left on device";
  const Case cases[] = {
      {"echo 'important note' > m/NOTE.TXT", {}, noSpace},
      {"printf 'more\\n' >> m/FILLER", {}, noSpace},
      {"truncate -s 170k m/FILLER", {}, noSpace},
      {"truncate -s 5k m/NEW.BIN", {}, noSpace},
      // The redirection empties FILLER and closes a copy of the descriptor
      // before cat writes: FILLER still keeps its bytes.
      {"cat big.bin > m/FILLER", {}, noSpace},
      {"unzip -q d.zip -d m </dev/null", {"zip", "unzip"}, "disk full"},
      {"python3 -c \"open('m/PY.BIN','wb').write(b'x'*5000)\"", {"python3"}, noSpace},
      {"dd if=/dev/zero of=m/DD.BIN bs=1k count=3", {}, noSpace},
      {"printf 'b\\na\\n' | sort -o m/SORTED", {}, noSpace},
      {"gzip -c a.txt > m/A.GZ", {"gzip"}, noSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (const std::string why = missing(c.programs); !why.empty()) {
      std::cout << "skipped `" << c.command << "`: " << why << "\n";
      continue;
    }
    const std::string image = dir / "image.dsk";
    fixtures::writeFile(image, fullBytes);
    {
      Mount m(image, mnt);
      ASSERT_TRUE(m.mounted()) << m.log();
      const RunResult r = run(c.command);
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(testing::listDir(mnt), std::vector<std::string>{"FILLER"});
      EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    EXPECT_EQ(difference(fixtures::readFile(image), fullBytes), "");
    EXPECT_EQ(catalog(image).out, before.out);
    EXPECT_TRUE(fetch(image, "FILLER") == filler);
  }
}

// A write that fails leaves the file as it was before it was opened (none,
// for a new file), whatever flushes came between: each close of a copy of
// the descriptor flushes and stores it, and so does fsync.
TEST_F(EosfsPrograms, AWriteThatFailsAfterAFlushLeavesTheFileAsItWasBeforeItWasOpened) {
  const std::string old = "old bytes\r";
  const std::string image = volume("flushed.dsk", {{"OLD", old}});
  const auto start = fixtures::readFile(image);
  const std::string tooBig = "head -c 300000 /dev/zero >&3";
  const auto python = [](const std::string& name, const std::string& mode) {
    return "python3 -c \"import os; f = open('m/" + name + "', '" + mode +
           "'); f.write(b'x' * 5000); f.flush(); os.fsync(f.fileno()); f.write(b'y' * 300000); f.close()\"";
  };
  struct Case {
    std::string command;
    std::vector<std::string> programs;
  } cases[] = {
      {"exec 3>m/NEWA; head -c 5000 /dev/urandom >&3; " + tooBig + "; exec 3>&-", {}},
      {"exec 3>m/OLD; head -c 5000 /dev/urandom >&3; " + tooBig + "; exec 3>&-", {}},
      {"exec 3>>m/OLD; head -c 5000 /dev/urandom >&3; " + tooBig + "; exec 3>&-", {}},
      {python("NEWB", "wb"), {"python3"}},
      {python("OLD", "r+b"), {"python3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (const std::string why = missing(c.programs); !why.empty()) {
      std::cout << "skipped `" << c.command << "`: " << why << "\n";
      continue;
    }
    fixtures::writeFile(image, start);
    {
      Mount m(image, mnt);
      ASSERT_TRUE(m.mounted()) << m.log();
      const RunResult r = run(c.command);
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
      EXPECT_EQ(testing::readDir(mnt), (std::map<std::string, std::string>{{"OLD", old}}));
      EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    EXPECT_EQ(fetch(image, "OLD"), old);
    const RunResult listing = catalog(image);
    testing::expectConsistent(listing);
    EXPECT_EQ(listing.out.find("NEW"), std::string::npos) << listing.out;
  }
}

// An open that creates or empties a name another program is storing or
// erasing at that moment sees the file or does not, and never fails for
// it: cp into the mount must not fail because STOW or ERASE ran beside it.
TEST_F(EosfsPrograms, AnOpenRacingAStoreOrEraseOfItsNameNeverFails) {
  const std::string image = volume("race.dsk", {});
  testing::writeText(dir / "X", "stored beside the mount\r");
  testing::writeText(dir / "go", "");
  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  // STOW and ERASE of X beside the mount, over and over, until told to stop.
  RunResult churned;
  std::thread churn([&] {
    churned = run("n=0; while [ -e go ]; do STOW X > /dev/null 2>&1; ERASE X > /dev/null 2>&1; n=$((n+1)); done; "
                  "echo $n",
                  image);
  });
  int opens = 0;
  std::map<std::string, int> failures;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (; std::chrono::steady_clock::now() < until; ++opens) {
    const int fd = ::open((mnt + "/X").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      ++failures[std::string("open: ") + std::strerror(errno)];
      continue;
    }
    if (::write(fd, "from the mount\n", 15) != 15)
      ++failures[std::string("write: ") + std::strerror(errno)];
    if (::close(fd) != 0)
      ++failures[std::string("close: ") + std::strerror(errno)];
  }
  ::unlink((dir / "go").c_str());
  churn.join();
  EXPECT_EQ(failures, (std::map<std::string, int>{})) << opens << " opens";
  EXPECT_GT(std::stoi("0" + churned.out), 0) << churned.err;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  testing::expectConsistent(catalog(image));
}

// What a file open for writing will take is taken for everyone else: a
// copy that fits only without it fails, one that fits beside it does not,
// and the holder is stored when it is closed.
TEST_F(EosfsPrograms, AFileOpenForWritingHoldsItsRoom) {
  auto volume = fixtures::ImageBuilder::volume("ROOM", 160, 1);
  const std::string base = bytes(148 * 1024, 2), hold = bytes(6 * 1024, 3);
  volume.addFile("BASE", asBytes(base)); // leaves 10 blocks
  const std::string image = dir / "room.dsk";
  volume.save(image);
  testing::writeText(dir / "five", bytes(5 * 1024, 4));
  testing::writeText(dir / "four", bytes(4 * 1024, 5));
  {
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bfree, 10u);
    const int fd = ::open((mnt + "/HOLD").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bfree, 4u);

    const RunResult tooMuch = run("cp five m/FIVE");
    EXPECT_NE(tooMuch.status, 0);
    EXPECT_NE(tooMuch.err.find("No space left on device"), std::string::npos) << tooMuch.err;
    const RunResult fits = run("cp four m/FOUR");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(testing::listDir(mnt), (std::vector<std::string>{"BASE", "FOUR", "HOLD"}));
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(testing::readText(mnt + "/HOLD") == hold);
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  EXPECT_TRUE(fetch(image, "HOLD") == hold);
  EXPECT_TRUE(fetch(image, "FOUR") == testing::readText(dir / "four"));
  EXPECT_TRUE(fetch(image, "BASE") == base);
  const RunResult listing = catalog(image);
  testing::expectConsistent(listing);
  EXPECT_NE(listing.out.find("Blocks Free     : 0\n"), std::string::npos) << listing.out;
  EXPECT_EQ(testing::runTool("FETCH", {"FIVE", dir / "five.back"}, env(image)).status, 1);
}

// Editors and sync tools write through temporary names, swap files and
// backups; what is left is the edited files, stored, and no scratch name on
// the volume, not even a deleted one.
TEST_F(EosfsPrograms, EditorsAndSyncToolsLeaveOnlyTheirFilesStored) {
  const std::string other = bytes(1500, 6);
  const std::map<std::string, std::string> src{
      {"A", "x"}, // its temporary name, .A.XXXXXX, is short enough to be stored
      {"NOTES.TXT", bytes(3000, 7)},
      {"ELEVEN.CHRS", bytes(2000, 8)},
      {"EMPTY", ""}};
  ::mkdir((dir / "src").c_str(), 0755);
  for (const auto& [name, data] : src)
    testing::writeText(dir / "src/" + name, data);

  struct Case {
    std::string command;
    std::vector<std::string> programs;
    std::map<std::string, std::string> before, after; // besides OTHER.TXT
  };
  const std::string text = "one two\none three\nlast\n", edited = "ONE two\nONE three\nlast\n";
  std::vector<Case> cases{
      {"rsync -r src/ m/ && for f in src/*; do cmp \"$f\" m/\"${f#src/}\"; done", {"rsync"}, {}, src},
      {"sed -i 's/a/b/' m/SED.TXT", {}, {{"SED.TXT", "a b a\nabc\n"}}, {{"SED.TXT", "b b a\nbbc\n"}}},
      {"perl -pi -e 's/a/b/' m/PERL.TXT", {"perl"}, {{"PERL.TXT", "a b a\nabc\n"}}, {{"PERL.TXT", "b b a\nbbc\n"}}},
  };
  // Its swap file is a scratch file; the backup is renamed or copied beside
  // the file, or, as VIMTEST.TXT~ is too long a name, in HOME.
  for (const std::string name : {"VIM.TXT", "VIMTEST.TXT"})
    for (const std::string backupcopy : {"no", "auto", "yes"})
      cases.push_back({"vim -u NONE -N -es -c 'set backupcopy=" + backupcopy +
                           " writebackup backupskip=' -c '%s/one/ONE/' -c wq m/" + name,
                       {"vim"},
                       {{name, text}},
                       {{name, edited}}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (const std::string why = missing(c.programs); !why.empty()) {
      std::cout << "skipped `" << c.command << "`: " << why << "\n";
      continue;
    }
    c.before["OTHER.TXT"] = c.after["OTHER.TXT"] = other;
    const std::string image = volume("edit.dsk", c.before);
    {
      Mount m(image, mnt);
      ASSERT_TRUE(m.mounted()) << m.log();
      const RunResult r = run(c.command);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(testing::readDir(mnt), c.after);
      EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    for (const auto& [name, data] : c.after)
      EXPECT_TRUE(fetch(image, name) == data) << name;
    const RunResult listing = catalog(image);
    testing::expectConsistent(listing);
    EXPECT_EQ(scratchEntries(listing.out), "") << listing.out;
  }
}

// A terminal of its own for a program that runs in one (vim, nano), taken
// down with whatever still runs in it.
struct Terminal {
  const EosfsPrograms& test;
  const std::string socket;
  const std::string session;
  RunResult operator()(const std::string& args) const { return test.run("tmux -S " + socket + " " + args); }
  std::string screen() const { return (*this)("capture-pane -p -t " + session).out; }
  bool shows(const std::string& text) const {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  }
  RunResult start(const std::string& command) const {
    return (*this)("new-session -d -s " + session + " -x 80 -y 24 '" + command + "'");
  }
  void keys(const std::string& keys) const { (*this)("send-keys -t " + session + " " + keys); }
  bool ended() const { return eventually([&] { return (*this)("has-session -t " + session).status != 0; }); }
  ~Terminal() { (*this)("kill-server"); }
};

// nano, run in a terminal, holds its lock file, .NANO.TXT.swp, in the
// mount while it edits, and takes it away when it ends; for a short name
// (.HI.TXT.swp would fit an EOS name) as for a long one.
TEST_F(EosfsPrograms, NanoLocksTheFileWhileItEditsAndStoresWhatItWrites) {
  if (const std::string why = missing({"nano", "tmux"}); !why.empty())
    GTEST_SKIP() << why;
  const std::string other = bytes(1500, 9);
  for (const std::string name : {"NANO.TXT", "HI.TXT"}) {
    SCOPED_TRACE(name);
    const std::string image = volume("nano.dsk", {{name, "nano text\n"}, {"OTHER.TXT", other}});
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    const Terminal nano{*this, dir / "tmux.socket", "nano"};
    const RunResult started = nano.start("nano --locking " + mnt + "/" + name);
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(nano.shows("nano text")) << nano.screen();
    const std::vector<std::string> locked{"." + name + ".swp", name, "OTHER.TXT"};
    EXPECT_TRUE(eventually([&] { return testing::listDir(mnt) == locked; }));
    EXPECT_EQ(run("ls -a m").out, ".\n..\n." + name + ".swp\n" + name + "\nOTHER.TXT\n");

    nano.keys("-l 'added '");
    nano.keys("C-o");
    ASSERT_TRUE(nano.shows("File Name to Write")) << nano.screen();
    nano.keys("Enter");
    ASSERT_TRUE(nano.shows("Wrote 1 line")) << nano.screen();
    nano.keys("C-x");
    EXPECT_TRUE(nano.ended());

    const std::map<std::string, std::string> after{{name, "added nano text\n"}, {"OTHER.TXT", other}};
    EXPECT_EQ(testing::readDir(mnt), after);
    EXPECT_EQ(m.unmount(), 0) << m.log();
    for (const auto& [file, data] : after)
      EXPECT_TRUE(fetch(image, file) == data) << file;
    const RunResult listing = catalog(image);
    testing::expectConsistent(listing);
    EXPECT_EQ(scratchEntries(listing.out), "") << listing.out;
  }
}

// vim, as typed at a terminal, on a file of a short name: its swap file,
// .EMPTYA.swp, fits an EOS name but stays off the volume, and the edit
// takes the free space, not the deleted file that UNERASE brings back.
TEST_F(EosfsPrograms, VimOnAShortNameKeepsItsSwapFileOffTheVolume) {
  if (const std::string why = missing({"vim", "tmux"}); !why.empty())
    GTEST_SKIP() << why;
  const std::string image = dir / "sample.dsk";
  fixtures::writeFile(image, fixtures::readFile(std::string(EOS_SOURCE_DIR) + "/sample/sample.dsk"));
  {
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    const Terminal vim{*this, dir / "tmux.socket", "vim"};
    ASSERT_EQ(vim.start("vim -u NONE -N " + mnt + "/EMPTYA").status, 0);
    ASSERT_TRUE(vim.shows("EMPTYA")) << vim.screen();
    EXPECT_TRUE(eventually([&] { return testing::exists(mnt + "/.EMPTYA.swp"); }));
    vim.keys("-l 'iA note.'");
    vim.keys("Escape");
    vim.keys("-l ':w'");
    vim.keys("Enter");
    ASSERT_TRUE(vim.shows("written")) << vim.screen();
    vim.keys("-l ':q'");
    vim.keys("Enter");
    EXPECT_TRUE(vim.ended());
    EXPECT_EQ(run("ls -a m").out, ".\n..\nEMPTYA\nHISCORESD\nLETTERH\nREADME.TXTA\n");
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  const RunResult listing = catalog(image);
  EXPECT_EQ(listing.out, "\n\nVolume: SAMPLE     1 160\n\n"
                         " T 1     BOO        \n"
                         " Y 1     DIRECTOR   \n"
                         " A 1     README.TXT \n"
                         " H 1     LETTER     \n"
                         " A 1     OLDNOTES   [deleted]\n"
                         " D 3     HISCORES   \n"
                         " A 1     EMPTY      \n\n"
                         "Blocks Used     : 9\n"
                         "Blocks Free     : 151\n");
  EXPECT_EQ(fetch(image, "EMPTYA"), "A note.\n");
  EXPECT_EQ(testing::runTool("UNERASE", {"OLDNOTESA"}, env(image), dir.path()).status, 0);
}

// A file's time changes only when that file does: vim and nano, which
// compare it before they save, save without a word after another file was
// stored, through the mount and beside it. The files listed when the mount
// starts keep the image's time; a file stored gets the store's.
TEST_F(EosfsPrograms, EditorsSaveWithoutAWarningAfterAnotherFileIsStored) {
  if (const std::string why = missing({"vim", "nano", "tmux"}); !why.empty())
    GTEST_SKIP() << why;
  testing::writeText(dir / "stowed.txt", "stored beside the mount\r");
  struct Editor {
    std::string command;
    std::vector<std::string> save; // keys, each sent as typed
    std::string saved, warning;
  } editors[] = {
      {"vim -u NONE -N", {"-l 'iEdited. '", "Escape", "-l ':w'", "Enter"}, "written", "changed since reading"},
      {"nano", {"-l 'Edited. '", "C-o", "Enter"}, "Wrote", "modified since"},
  };
  for (const Editor& e : editors) {
    SCOPED_TRACE(e.command);
    const std::string image = volume("times.dsk", {{"NOTE.TXT", "a note\n"}, {"KEPT.TXT", "kept\n"}});
    const std::time_t before = 1577880000; // 2020-01-01 12:00 UTC: the image's time
    const timespec times[2] = {{before, 0}, {before, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    const auto mtime = [&](const std::string& name) {
      struct stat st {};
      EXPECT_EQ(::stat((mnt + "/" + name).c_str(), &st), 0) << name;
      return st.st_mtime;
    };
    EXPECT_EQ(mtime("NOTE.TXT"), before);
    const Terminal editor{*this, dir / "tmux.socket", "editor"};
    ASSERT_EQ(editor.start(e.command + " " + mnt + "/NOTE.TXT").status, 0);
    ASSERT_TRUE(editor.shows("a note")) << editor.screen();
    const std::time_t stored = std::time(nullptr);
    const RunResult r = run("printf new > m/NEW.TXT && STOW stowed.txt STOWED", image);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mtime("NOTE.TXT"), before);
    EXPECT_EQ(mtime("KEPT.TXT"), before);
    EXPECT_GE(mtime("NEW.TXT"), stored);
    EXPECT_GE(mtime("STOWED"), stored);
    for (const std::string& keys : e.save)
      editor.keys(keys);
    EXPECT_TRUE(editor.shows(e.saved)) << editor.screen();
    EXPECT_EQ(editor.screen().find(e.warning), std::string::npos) << editor.screen();
    editor("kill-server");
    EXPECT_TRUE(editor.ended());
    EXPECT_EQ(testing::readText(mnt + "/NOTE.TXT"), "Edited. a note\n");
    EXPECT_GE(mtime("NOTE.TXT"), stored);
    EXPECT_EQ(mtime("KEPT.TXT"), before);
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
}

// A scratch file left in the mount lives as long as the mount and never
// reaches the image; a long name that is no scratch name is refused.
TEST_F(EosfsPrograms, AScratchFileLeftBehindIsGoneAfterUnmount) {
  const std::string image = volume("scratch.dsk", {{"OTHER.TXT", bytes(1500, 10)}});
  const auto before = fixtures::readFile(image);
  {
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    const RunResult left = run("echo x > m/.LEFT.BEHIND.TMP");
    EXPECT_EQ(left.status, 0) << left.err;
    EXPECT_EQ(testing::listDir(mnt), (std::vector<std::string>{".LEFT.BEHIND.TMP", "OTHER.TXT"}));
    EXPECT_EQ(testing::readText(mnt + "/.LEFT.BEHIND.TMP"), "x\n");
    const RunResult tooLong = run("echo x > m/TWELVECHARSX");
    EXPECT_NE(tooLong.status, 0);
    EXPECT_NE(tooLong.err.find("m/TWELVECHARSX: File name too long"), std::string::npos) << tooLong.err;
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  EXPECT_EQ(difference(fixtures::readFile(image), before), "");
  Mount again(image, mnt);
  ASSERT_TRUE(again.mounted()) << again.log();
  EXPECT_EQ(testing::listDir(mnt), std::vector<std::string>{"OTHER.TXT"});
  EXPECT_EQ(again.unmount(), 0) << again.log();
}

TEST_F(EosfsPrograms, MountOptionsAsFuseTakesThem) {
  struct Case {
    std::vector<std::string> options;
    bool readOnly;
    std::string passedOn; // a FUSE option the kernel's mount must show
  };
  const Case cases[] = {
      {{"-o", "ro,allow_other"}, true, "allow_other"},
      {{"-oro"}, true, ""},
      {{"-o", "rw"}, false, ""},
  };
  for (const Case& c : cases) {
    const std::string options = c.options.size() == 1 ? c.options[0] : c.options[0] + " " + c.options[1];
    SCOPED_TRACE(options);
    if (c.passedOn == "allow_other" && ::geteuid() != 0 && run("grep -qx user_allow_other /etc/fuse.conf").status != 0) {
      std::cout << "skipped " << options << ": /etc/fuse.conf does not allow allow_other for this user\n";
      continue;
    }
    const std::string image = volume("options.dsk", {{"OLD", "old"}});
    const auto before = fixtures::readFile(image);
    {
      Mount m(image, mnt, c.options);
      ASSERT_TRUE(m.mounted()) << m.log();
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
      EXPECT_EQ(vfs.f_namemax, 11u);
      EXPECT_EQ((vfs.f_flag & ST_RDONLY) != 0, c.readOnly);
      if (!c.passedOn.empty()) {
        const std::string mounts = testing::readText("/proc/self/mounts");
        const size_t at = mounts.find(" " + mnt + " ");
        ASSERT_NE(at, std::string::npos) << mounts;
        const std::string line = mounts.substr(at, mounts.find('\n', at) - at);
        EXPECT_NE(line.find(c.passedOn), std::string::npos) << line;
      }
      EXPECT_EQ(putFile(mnt + "/NEW", "new"), c.readOnly ? EROFS : 0);
      EXPECT_EQ(m.unmount(), 0) << m.log();
      EXPECT_EQ(m.log(), "");
    }
    if (c.readOnly)
      EXPECT_EQ(difference(fixtures::readFile(image), before), "");
    else
      EXPECT_EQ(fetch(image, "NEW"), "new");
  }
}

// However the user ends the mount, eosfs ends with status 0 and the folder
// is an empty folder again.
TEST_F(EosfsPrograms, EveryUnmountEndsWithStatusZero) {
  const std::string image = volume("signals.dsk", {{"OLD", "old"}});
  const std::pair<int, std::string> cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {0, "fusermount3 -u"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    if (sig != 0) {
      m.signal(sig);
      // Ended by the signal alone, before unmount() would step in.
      EXPECT_TRUE(aChildEnded());
    }
    EXPECT_EQ(m.unmount(), 0) << m.log();
    EXPECT_EQ(deviceOf(mnt), deviceOf(dir.path()));
    EXPECT_EQ(testing::listDir(mnt), std::vector<std::string>{});
  }
}

// No -f: a mount that should not have been made would come back at once;
// it is looked for, and taken down after.
TEST_F(EosfsPrograms, WhatCannotBeMountedIsRefusedBeforeMounting) {
  ::mkdir(mnt.c_str(), 0755);
  const auto refused = [&](const std::vector<std::string>& args) {
    const RunResult r = testing::runTool("eosfs", args, env(), dir.path());
    EXPECT_EQ(deviceOf(mnt), deviceOf(dir.path())) << "mounted";
    testing::runExecutable(testing::fusermount(), {"-u", "-q", mnt});
    return r;
  };

  testing::writeText(dir / "notes.txt", "just some notes");
  const RunResult notes = refused({"notes.txt", "m"});
  EXPECT_EQ(notes.status, 1);
  EXPECT_EQ(notes.out, "Error reading block: 1, errcode=4\n");
  EXPECT_EQ(notes.err.rfind("eosfs: ", 0), 0u) << notes.err;
  EXPECT_NE(notes.err.find("notes.txt is no EOS image: "), std::string::npos) << notes.err;
  EXPECT_EQ(notes.err.find('\n'), notes.err.size() - 1) << notes.err;
  EXPECT_EQ(notes.err.find("read-only"), std::string::npos) << notes.err;

  const std::string missing = dir / "missing.dsk";
  const RunResult gone = refused({missing, "m"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "Error reading block: 1, errcode=128\n");
  EXPECT_EQ(gone.err, "eosfs: drive not ready: cannot open " + missing +
                          ": No such file or directory; give eosfs the path of an EOS disk or data-pack image\n");

  const std::string image = volume("good.dsk", {{"OLD", "old"}});
  const RunResult unknown = refused({image, "m", "-o", "nosuchoption"});
  EXPECT_EQ(unknown.status, 2) << unknown.out << unknown.err;
}

} // namespace
} // namespace eos
