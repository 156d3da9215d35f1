// eosfs through the kernel: the sample images mounted and read as FETCH
// reads them, files copied in, renamed and removed leaving the image as
// STOW and ERASE would, what the volume refuses, and the programs working on
// the image while the mount is busy. Skipped where FUSE cannot mount.
#include "imagebuilder.h"
#include "listing.h"
#include "mount.h"
#include "runner.h"
#include "sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace eos {
namespace {

using testing::expectConsistent;
using testing::hostEnv;
using testing::Mount;
using testing::putFile;
using testing::RunResult;
using testing::shell;
using testing::TempDir;

// Ends in a slash, so a file name can be appended as it is.
const std::string kSamples = std::string(EOS_SOURCE_DIR) + "/sample/";

// googletest builds a new fixture for each test, so the tests share no image and no mount point. A
// test usually puts an image in dir, mounts it at mnt, works through the kernel, unmounts, and
// then checks the image file or runs the programs on it.
class EosfsMount : public ::testing::Test {
protected:
  void SetUp() override {
    // An empty string means mounting works here. Skipping in SetUp also keeps the test body from
    // running, so the tests need no check of their own.
    if (const std::string why = testing::whyNoMount(); !why.empty())
      GTEST_SKIP() << why;
  }

  // A copy of a sample image in the temporary folder; the committed ones
  // are never mounted.
  std::string sample(const std::string& name) {
    const std::string path = dir / name;
    // Asking again for the same name writes the copy anew. The table-driven tests rely on this:
    // each case that names sample.dsk starts from the committed bytes, not from what the case
    // before it left.
    fixtures::writeFile(path, fixtures::readFile(kSamples + name));
    return path;
  }

  // A new file in the mount, created and written and left open: its
  // descriptor, or -1 with errno.
  int openWritten(const std::string& name, const std::string& data) const {
    // O_EXCL makes the open fail if the name is already there, so a test that gets a descriptor
    // knows that it made a new file.
    const int fd = ::open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // A short write counts as a failure too. The descriptor is closed before giving up, because
    // one left open would keep the mount busy when it is to be unmounted.
    if (fd >= 0 && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor and has to close it before unmounting.
    return fd;
  }

  // The environment for a program run on the given image. It starts from the host's variables and
  // replaces any EOS_DRIVE already among them.
  std::map<std::string, std::string> drive(const std::string& image) const {
    auto env = hostEnv();
    env["EOS_DRIVE"] = image;
    return env;
  }

  // Has to stay declared before mnt, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempDir dir;
  const std::string mnt = dir / "mnt";
};

// Repeatable test data. The k / 251 term keeps the pattern from repeating every 256 bytes, so
// blocks stored in the wrong order show up. With seed 5, byte 0 is 155 and byte 256 is 155 + 1792
// + 1, which is 156 modulo 256. Two seeds less than 256 apart differ at every position, and n = 0
// gives an empty string.
std::string bytes(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t k = 0; k < n; ++k)
    s[k] = static_cast<char>(seed * 31 + k * 7 + k / 251);
  return s;
}


// Takes the year as counted from 1900 and the month from 1, so (86, 5, 14) is 14 May 1986, 00:00
// in the time zone of the test process.
std::time_t localMidnight(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year;
  // tm_mon counts from 0, so May is 4.
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // A negative value makes mktime work out whether daylight saving time applies on that day. With
  // 0, summer dates would come out an hour off in zones that have it.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// One expected file under both of its names, which can differ: README.TXTA in the mount is
// README.TXT from FETCH, and HISCORESD is HISCORES.D, while LETTERH is the same in both.
struct SampleFile {
  std::string name;  // in the mount
  std::string fetch; // as FETCH '*' names it
  std::time_t date;
};

// FETCH first extracts the files into a host folder, and its output is then the reference for the
// sizes and bytes read through the mount. Names, dates and block counts come from the table
// instead.
TEST_F(EosfsMount, SampleImagesListAndReadAsFetchWrites) {
  struct Case {
    std::string image;
    uint64_t blocks, freeBlocks;
    std::vector<SampleFile> files;
  };
  const Case cases[] = {
      {"sample.dsk",
       160,
       152,
       {{"README.TXTA", "README.TXT", localMidnight(86, 5, 14)},
        {"LETTERH", "LETTERH", localMidnight(86, 6, 2)},
        {"HISCORESD", "HISCORES.D", localMidnight(87, 1, 2)},
        {"EMPTYA", "EMPTYA", localMidnight(87, 1, 3)}}},
      {"sample.ddp",
       256,
       91,
       {{"README.TXTA", "README.TXT", localMidnight(86, 9, 1)},
        {"LETTERH", "LETTERH", localMidnight(86, 9, 2)},
        {"MAPSB", "MAPSB", localMidnight(86, 9, 3)},
        {"DIARY.TXTA", "DIARY.TXT", localMidnight(86, 9, 4)},
        {"SCORESD", "SCORESD", localMidnight(86, 9, 5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = sample(c.image);
    const std::string fetched = dir / (c.image + ".fetched");
    ::mkdir(fetched.c_str(), 0755);
    // Run with the new folder as its working directory, which is where the files are read from
    // below.
    ASSERT_EQ(testing::runTool("FETCH", {"*"}, drive(image), fetched).status, 0);

    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    std::vector<std::string> names;
    for (const SampleFile& f : c.files)
      names.push_back(f.name);
    // The table is not in alphabetical order, and listDir's result is compared with a sorted list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(testing::listDir(mnt), names);
    for (const SampleFile& f : c.files) {
      const std::string expected = testing::readText(fetched + "/" + f.fetch);
      struct stat st {};
      ASSERT_EQ(::stat((mnt + "/" + f.name).c_str(), &st), 0) << f.name;
      // The whole mode is compared, so a wrong file type or an extra permission bit fails as well.
      EXPECT_EQ(st.st_mode, S_IFREG | 0644) << f.name;
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size())) << f.name;
      // st_blocks counts units of 512 bytes, two to each 1024-byte block. A file of 324 bytes
      // gives 1347 / 1024 = 1 block, so 2; an empty file gives 0.
      EXPECT_EQ(st.st_blocks, (st.st_size + 1023) / 1024 * 2) << f.name; // as allocated on these volumes
      EXPECT_EQ(st.st_uid, ::getuid()) << f.name;
      EXPECT_EQ(st.st_mtime, f.date) << f.name;
      EXPECT_EQ(testing::readText(mnt + "/" + f.name), expected) << f.name;
    }
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    // With a fragment size of 1024 the counts below are in EOS blocks and can be compared with the
    // table directly.
    EXPECT_EQ(vfs.f_frsize, 1024u);
    EXPECT_EQ(vfs.f_blocks, c.blocks);
    EXPECT_EQ(vfs.f_bfree, c.freeBlocks);
    EXPECT_EQ(vfs.f_bavail, c.freeBlocks);
    // The next case mounts at the same place, so this mount has to be gone first.
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
}

TEST_F(EosfsMount, AFolderCopiedInReadsBackAndTheProgramsSeeIt) {
  const std::string image = dir / "blank.dsk";
  fixtures::ImageBuilder::volume("BLANK").save(image);
  // Sizes on both sides of a block boundary: 1024 bytes fill one block, 1025 need two, 7000 need
  // seven (six hold 6144), and an empty file takes none. The catalog lines checked below show
  // these counts.
  const std::map<std::string, size_t> files{
      {"A.TXT", 1}, {"EMPTY", 0}, {"ONEBLOCK", 1024}, {"TWO.BIN", 1025}, {"LETTERS.TX", 7000}};
  ::mkdir((dir / "src").c_str(), 0755);
  // Raised for each file, so no two files hold the same data and a mix-up between them is noticed.
  int seed = 0;
  for (const auto& [name, size] : files)
    testing::writeText(dir / "src/" + name, bytes(size, ++seed));

  {
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    // The copy and the comparison run in one shell, with "${f#src/}" cutting the folder off each
    // name. The readDir comparison that follows covers the names and contents of the whole folder
    // again.
    const RunResult cp = shell("cp -r src/. mnt/ && for f in src/*; do cmp \"$f\" mnt/\"${f#src/}\"; done", dir.path());
    EXPECT_EQ(cp.status, 0) << cp.out << cp.err;
    EXPECT_EQ(testing::readDir(mnt), testing::readDir(dir / "src"));
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  const RunResult catalog = testing::runTool("CATALOG", {"-d"}, drive(image));
  expectConsistent(catalog);
  // CATALOG shows the last character of a name in a column of its own, ahead of the block count:
  // A.TXT is listed as T, 1 block, A.TX.
  for (const std::string line :
       {" T 1     A.TX", " Y 0     EMPT", " K 1     ONEBLOC", " N 2     TWO.BI", " X 7     LETTERS.T"})
    EXPECT_NE(catalog.out.find(line), std::string::npos) << line << "\n" << catalog.out;
  for (const auto& [name, size] : files) {
    EXPECT_EQ(testing::runTool("FETCH", {name, dir / "back"}, drive(image)).status, 0) << name;
    EXPECT_EQ(testing::readText(dir / "back"), testing::readText(dir / "src/" + name)) << name;
  }
}

// The same change made through the mount and by the program, on two copies
// of one image, leaves the two copies the same byte for byte.
TEST_F(EosfsMount, ChangesLeaveTheImageAsStowAndEraseWould) {
  // One change written two ways: inMount as a shell command working through the mount, byProgram
  // as the command line that should have the same effect on an unmounted copy.
  struct Case {
    std::string image, inMount, byProgram;
  };
  const Case cases[] = {
      {"sample.dsk", "cp host/NOTE.TXT mnt/", "STOW host/NOTE.TXT"}, // into the deleted entry
      {"sample.dsk", "cp host/BIG.BIN mnt/", "STOW host/BIG.BIN"},   // into the free space
      {"sample.dsk", "cp host/ZERO mnt/", "STOW host/ZERO"},
      {"sample.ddp", "cp host/LOG.TXT mnt/", "STOW host/LOG.TXT"},
      {"sample.dsk", "rm mnt/LETTERH", "ERASE LETTERH"}, // marked deleted
      {"sample.dsk", "rm mnt/EMPTYA", "ERASE EMPTYA"},   // the last file: back to the free space
      {"sample.ddp", "rm mnt/DIARY.TXTA", "ERASE DIARY.TXTA"},
      {"sample.dsk", "exec 3<mnt/README.TXTA && rm mnt/README.TXTA", "ERASE README.TXTA"}, // while open
  };
  ::mkdir((dir / "host").c_str(), 0755);
  testing::writeText(dir / "host/NOTE.TXT", bytes(700, 1));
  testing::writeText(dir / "host/BIG.BIN", bytes(2500, 2));
  testing::writeText(dir / "host/ZERO", "");
  testing::writeText(dir / "host/LOG.TXT", bytes(3000, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inMount);
    const std::string mounted = sample(c.image);
    const std::string programs = dir / ("programs-" + c.image);
    // Copied before the mount exists, so both sides start from identical bytes.
    fixtures::writeFile(programs, fixtures::readFile(mounted));
    {
      Mount m(mounted, mnt);
      ASSERT_TRUE(m.mounted()) << m.log();
      const RunResult r = shell(c.inMount, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      // Unmounted before the images are compared, so that whatever the mount still had to store is
      // in the file.
      EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    // Run through bash because byProgram is a whole command line. Its paths are relative to the
    // same folder as those of inMount, but EOS_DRIVE names the other copy.
    const RunResult r = testing::runExecutable("/bin/bash", {"-c", c.byProgram}, drive(programs), dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto a = fixtures::readFile(mounted), b = fixtures::readFile(programs);
    // Has to stop the test on a difference: std::mismatch below gets no end for b and would read
    // past it if b were shorter.
    ASSERT_EQ(a.size(), b.size());
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
    EXPECT_TRUE(diff.first == a.end()) << "first difference at byte " << (diff.first - a.begin());
  }
}

// Covers a rename to a free name and one onto an existing file, which replaces it: four names
// become three, and HISCORESD then holds what README.TXTA held.
TEST_F(EosfsMount, RenamesInPlaceAndOntoAnExistingName) {
  const std::string image = sample("sample.dsk");
  {
    Mount m(image, mnt);
    ASSERT_TRUE(m.mounted()) << m.log();
    const std::string before = testing::readText(mnt + "/LETTERH"), text = testing::readText(mnt + "/README.TXTA");
    const RunResult r = shell("mv mnt/LETTERH mnt/NOTEH && mv mnt/README.TXTA mnt/HISCORESD", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::listDir(mnt), (std::vector<std::string>{"EMPTYA", "HISCORESD", "NOTEH"}));
    EXPECT_EQ(testing::readText(mnt + "/NOTEH"), before);
    EXPECT_EQ(testing::readText(mnt + "/HISCORESD"), text);
    // Two names cannot be swapped, nor an existing one kept by rename.
    const std::string a = mnt + "/NOTEH", b = mnt + "/EMPTYA";
    // renameat2 is called directly because plain rename has no flags. errno is checked straight
    // after each call, before another call can change it.
    EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  const RunResult catalog = testing::runTool("CATALOG", {"-d"}, drive(image));
  expectConsistent(catalog);
  // The entries as the catalog splits them: NOTEH is type H with the name NOTE, HISCORESD is type
  // D with the name HISCORES.
  EXPECT_NE(catalog.out.find(" H 1     NOTE       \n"), std::string::npos) << catalog.out;
  EXPECT_NE(catalog.out.find(" D 1     HISCORES   \n"), std::string::npos) << catalog.out;
  // The name replaced by the rename must not turn up anywhere in the listing.
  EXPECT_EQ(catalog.out.find("README"), std::string::npos) << catalog.out;
}

// Until it is closed, a file being written is listed with its new bytes,
// and the image does not change.
TEST_F(EosfsMount, AFileIsStoredWhenItIsClosed) {
  const std::string image = sample("sample.dsk");
  // The reference for the check made while the file is still open.
  const auto before = fixtures::readFile(image);
  const std::string data = bytes(1500, 5);
  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  const int fd = openWritten("NEWA", data);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  // Size, listing and contents are all asked for while fd is open, so they have to come from the
  // data held by the mount: the image check below shows that nothing has been stored yet.
  EXPECT_EQ(::stat((mnt + "/NEWA").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1500);
  EXPECT_EQ(testing::listDir(mnt), (std::vector<std::string>{"EMPTYA", "HISCORESD", "LETTERH", "NEWA", "README.TXTA"}));
  EXPECT_EQ(testing::readText(mnt + "/NEWA"), data);
  EXPECT_TRUE(fixtures::readFile(image) == before);
  // An error in storing the file would be reported here, as FUSE passes the result of a flush on
  // to close. The return value is therefore part of the test.
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(testing::runTool("FETCH", {"NEWA", dir / "back"}, drive(image)).status, 0);
  EXPECT_EQ(testing::readText(dir / "back"), data);
}

// A new file renamed while it is still open is stored under its new name
// first: the name it had is gone, and the bytes written are there.
TEST_F(EosfsMount, ANewFileRenamedWhileOpenIsStoredUnderItsNewName) {
  const std::string image = sample("sample.dsk");
  const std::string data = bytes(2500, 7);
  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  const int fd = openWritten("NEWA", data);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The descriptor stays open across the rename, and the new name is listed and read before the
  // close.
  EXPECT_EQ(::rename((mnt + "/NEWA").c_str(), (mnt + "/MOVEDA").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(testing::listDir(mnt), (std::vector<std::string>{"EMPTYA", "HISCORESD", "LETTERH", "MOVEDA", "README.TXTA"}));
  EXPECT_EQ(testing::readText(mnt + "/MOVEDA"), data);
  // Closing has to succeed although the file no longer has the name it was opened under.
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(testing::runTool("FETCH", {"MOVEDA", dir / "back"}, drive(image)).status, 0);
  EXPECT_EQ(testing::readText(dir / "back"), data);
  // Confirms on the image itself that the close did not bring the old name back.
  EXPECT_EQ(testing::runTool("FETCH", {"NEWA", dir / "none"}, drive(image)).out, "File not found\n");
}

// A change through the mount waits for every run that reads the image:
// while one holds its shared lock (a FETCH or CATALOG, or a second mount
// reading), a copy into the mount does not change the image under it.
TEST_F(EosfsMount, AChangeWaitsForTheRunsThatReadTheImage) {
  const std::string image = sample("sample.dsk");
  // Compared again while the lock is held, to show that the waiting copy has written nothing.
  const auto before = fixtures::readFile(image);
  testing::writeText(dir / "new.txt", "stored once the reader is done\n");
  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  // The lock a reading run holds: shared, on the whole image.
  const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Zeroed because a length of 0 means up to the end of the file, and because open file
  // description locks require l_pid to be 0.
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  // An F_OFD lock belongs to this open file, not to the process. An ordinary fcntl lock would be
  // lost as soon as the process closed any other descriptor of the image, which reading the image
  // below may do.
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0) << std::strerror(errno);
  // Atomic because it is read while the writer thread is still running. The copy result is not, so
  // it may be read only after the join.
  std::atomic<bool> copied{false};
  RunResult copy;
  std::thread writer([&] {
    copy = shell("cp new.txt mnt/NEW.TXT", dir.path());
    copied = true;
  });
  // Gives a copy that does not wait the time to finish and be noticed. A slow machine can hide
  // such a fault here but cannot make a correct mount fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(copied) << "the copy did not wait for the reader's lock";
  EXPECT_TRUE(fixtures::readFile(image) == before) << "the image changed under a reader";
  shared.l_type = F_UNLCK;
  // Has to come before the join: the writer waits for this lock, so joining first would never
  // return.
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);
  writer.join();
  ::close(reader);
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(testing::readText(mnt + "/NEW.TXT"), "stored once the reader is done\n");
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// Each refusal leaves the image exactly as it was; so do the calls that
// succeed without changing anything.
TEST_F(EosfsMount, WhatTheVolumeRefusesLeavesTheImageAsItWas) {
  fixtures::ImageBuilder volume = fixtures::sampleImage();
  // The added 0x02 attribute is what sets LOCKEDA apart from the other files. The mount shows it
  // with mode 0444, and both removing and overwriting it are refused.
  volume.addFile("LOCKEDA", {'x'}, kUserFile | 0x02);
  const std::string image = dir / "locked.dsk";
  volume.save(image);
  const auto before = fixtures::readFile(image);
  // 153 blocks, one more than the 152 free blocks expected for sample.dsk in the first test.
  testing::writeText(dir / "huge", bytes(153 * 1024, 4));
  testing::writeText(dir / "small", "small");

  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  struct stat st {};
  ASSERT_EQ(::stat((mnt + "/LOCKEDA").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  // Each command is paired with the system's error text that has to appear on its stderr.
  // TWELVECHARSX has 12 characters, one more than README.TXTA, which the volume accepts; it is
  // tried both as a new file and as the target of a rename.
  const std::pair<std::string, std::string> refusals[] = {
      {"mkdir mnt/D", "Operation not permitted"},
      {"ln -s LETTERH mnt/L", "Operation not permitted"},
      {"ln mnt/LETTERH mnt/L", "Operation not permitted"},
      {"mkfifo mnt/P", "Operation not permitted"},
      {"rm mnt/LOCKEDA", "Operation not permitted"},
      {"cp small mnt/LOCKEDA", "Operation not permitted"},
      {"cp small mnt/TWELVECHARSX", "File name too long"},
      {"mv mnt/LETTERH mnt/TWELVECHARSX", "File name too long"},
      {"cp huge mnt/HUGE", "No space left on device"},
  };
  for (const auto& [command, reason] : refusals) {
    const RunResult r = shell(command, dir.path());
    EXPECT_NE(r.status, 0) << command;
    EXPECT_NE(r.err.find(reason), std::string::npos) << command << ": " << r.err;
  }
  // These calls have to report success, yet the comparison at the end shows that they leave no
  // trace in the image.
  const RunResult quiet =
      shell("chmod 600 mnt/LETTERH && chown 1:1 mnt/LETTERH && touch -d 2001-01-01 mnt/LETTERH", dir.path());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // Shows that no refused command left a name behind, such as a partly copied HUGE.
  EXPECT_EQ(testing::listDir(mnt),
            (std::vector<std::string>{"EMPTYA", "HISCORESD", "LETTERH", "LOCKEDA", "README.TXTA"}));
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_TRUE(fixtures::readFile(image) == before);
}

// Asked for, or because the writers would refuse the image (it is of no
// medium's size).
TEST_F(EosfsMount, ReadOnlyMountsRefuseEveryChange) {
  // The message is everything eosfs may print for that mount; an empty one means it has to stay
  // silent.
  struct Case {
    std::string image;
    std::vector<std::string> options;
    std::string message;
  };
  const std::string odd = sample("sample.dsk") + ".odd";
  auto data = fixtures::readFile(kSamples + "sample.dsk");
  // 163840 + 512 = 164352 bytes, a size that matches no medium. The directory and files are
  // untouched, so the volume can still be read.
  data.resize(data.size() + 512);
  fixtures::writeFile(odd, data);
  const Case cases[] = {
      {sample("sample.ddp"), {"-o", "ro"}, ""},
      {odd,
       {},
       "eosfs: " + odd +
           " is 164352 bytes, not the size of an EOS disk image (163,840, 327,680, 737,280 or 1,474,560 bytes) "
           "or data pack (262,144 bytes); mounting it read-only (set EOS_MEDIUM to disk or datapack to write to "
           "it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto before = fixtures::readFile(c.image);
    Mount m(c.image, mnt, c.options);
    ASSERT_TRUE(m.mounted()) << m.log();
    // Tried with a new name and with an existing one, since creating and overwriting are separate
    // calls. putFile returns the error number, or 0 if it succeeded.
    EXPECT_EQ(putFile(mnt + "/NEW", "new"), EROFS);
    EXPECT_EQ(putFile(mnt + "/LETTERH", "new"), EROFS);
    EXPECT_NE(::unlink((mnt + "/LETTERH").c_str()), 0);
    EXPECT_EQ(errno, EROFS);
    struct stat st {};
    ASSERT_EQ(::stat((mnt + "/LETTERH").c_str(), &st), 0);
    // The file is not locked itself; it loses its write permission because the mount is read-only.
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, 324);
    EXPECT_EQ(m.unmount(), 0);
    // Read after the unmount, so messages printed on the way out are included.
    EXPECT_EQ(m.log(), c.message);
    EXPECT_TRUE(fixtures::readFile(c.image) == before);
  }
}

// Refused before anything is mounted: no -f, so a wrong mount would return
// at once, and is taken down after.
TEST_F(EosfsMount, ABadImageOrCommandLineIsRefusedBeforeMounting) {
  const std::string zeros = dir / "zeros.dsk";
  // The size of a 160-block disk, so it is the contents that get this image refused, not its size.
  fixtures::writeFile(zeros, std::vector<uint8_t>(160 * 1024, 0));
  ::mkdir(mnt.c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A wrong command line prints this on stdout and ends with status 2; an image that cannot be
  // used ends with status 1 and an explanation on stderr.
  const std::string usage = "\neosfs 1.00 - ADAM EOS disk and text tools\n\n"
                            "Usage: eosfs <image> <mount point> [-o option[,option...]] [-f]\n\n"
                            "-o ro mounts the volume read-only, -o rw read-write (the default);\n"
                            "   FUSE's own mount options, such as allow_other, pass on to FUSE\n"
                            "-f stays in the foreground\n"
                            "Unmount with: fusermount3 -u <mount point>\n\n";
  const std::string missing = dir / "missing.dsk";
  const std::string fifo = dir / "fifo.dsk";
  // A FIFO without a writer would block an ordinary open for reading, so eosfs has to recognise it
  // without waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Shared by two cases, because asking for a read-only mount must not change the answer.
  const std::string notAnImage = "eosfs: drive not ready: " + fifo +
                                 " is a FIFO, not an image file; give eosfs the path of an EOS disk or data-pack image\n";
  const Case cases[] = {
      {{zeros, mnt}, 1, "Not an EOS directory!\n",
       "eosfs: " + zeros + " is no EOS image: block 1 does not hold an EOS directory\n"},
      {{missing, mnt},
       1,
       "Error reading block: 1, errcode=128\n",
       "eosfs: drive not ready: cannot open " + missing +
           ": No such file or directory; give eosfs the path of an EOS disk or data-pack image\n"},
      {{fifo, mnt}, 1, "Error reading block: 1, errcode=128\n", notAnImage},
      {{fifo, mnt, "-o", "ro"}, 1, "Error reading block: 1, errcode=128\n", notAnImage},
      {{}, 2, usage, ""},
      {{zeros}, 2, usage, ""},
      {{zeros, mnt, "extra"}, 2, usage, ""},
      {{zeros, mnt, "-x"}, 2, usage, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = testing::runTool("eosfs", c.args, hostEnv());
    // The result is ignored: when the refusal works there is nothing to unmount, and this call
    // fails. It keeps a wrong mount from affecting the next case.
    testing::runExecutable(testing::fusermount(), {"-u", "-q", mnt});
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out, c.out) << c.args.size();
    EXPECT_EQ(r.err, c.err) << c.args.size();
  }
}

// A loop copies files into the mount and reads them back while CATALOG and
// STOW run against the same image: the listings are whole, and every file
// of both sides is there at the end.
TEST_F(EosfsMount, ProgramsShareTheImageWithABusyMount) {
  const std::string image = dir / "busy.dsk";
  fixtures::ImageBuilder::volume("BUSY", 160, 2).save(image);
  for (int i = 1; i <= 4; ++i)
    testing::writeText(dir / ("S" + std::to_string(i) + ".TXT"), bytes(400 * i, 50 + i));

  Mount m(image, mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  constexpr int kFiles = 5;
  // Belongs to the busy thread until it is joined, as failures does, so neither needs a lock. It
  // holds the last contents written under each name.
  std::map<std::string, std::string> latest;
  std::string failures;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Runs at least two rounds even if stop is set early, so each file is overwritten at least
    // once. stop is looked at between rounds, so a round that has begun is finished.
    for (int round = 0; round < 2 || !stop; ++round) {
      for (int i = 0; i < kFiles; ++i) {
        // Longer and shorter in turn.
        const std::string name = "M" + std::to_string(i);
        // The size moves one step per round: M0 has 300, 900, 1500, 2100 and 2700 bytes, then 300
        // again. The five files together stay at 7500 bytes, so the room they need does not grow
        // with the number of rounds.
        const std::string data = bytes(300 + 600 * ((i + round) % kFiles), round * kFiles + i);
        if (int err = putFile(mnt + "/" + name, data))
          failures += name + ": " + std::strerror(err) + "\n";
        else if (testing::readText(mnt + "/" + name) != data)
          failures += name + " reads back otherwise\n";
        // Recorded even after a failure, so the folder comparison at the end reports it too.
        latest[name] = data;
      }
    }
  });
  for (int i = 1; i <= 4; ++i) {
    // Changes the image directly while the other thread writes to it through the mount.
    const RunResult stow = testing::runTool("STOW", {dir / ("S" + std::to_string(i) + ".TXT")}, drive(image));
    EXPECT_EQ(stow.status, 0) << stow.out << stow.err;
    for (int k = 0; k < 3; ++k)
      expectConsistent(testing::runTool("CATALOG", {"-d"}, drive(image)));
  }
  stop = true;
  // After this the main thread may read failures and latest.
  busy.join();
  EXPECT_EQ(failures, "");
  for (int i = 1; i <= 4; ++i)
    latest["S" + std::to_string(i) + ".TXT"] = bytes(400 * i, 50 + i);
  // Read through the mount, so the files added by STOW have to show up without mounting again.
  EXPECT_EQ(testing::readDir(mnt), latest);
  EXPECT_EQ(m.unmount(), 0) << m.log();
  expectConsistent(testing::runTool("CATALOG", {"-d"}, drive(image)));
  // The same contents once more, this time from the image by FETCH, with the mount gone.
  for (const auto& [name, data] : latest) {
    EXPECT_EQ(testing::runTool("FETCH", {name, dir / "back"}, drive(image)).status, 0) << name;
    EXPECT_EQ(testing::readText(dir / "back"), data) << name;
  }
}

} // namespace
} // namespace eos
