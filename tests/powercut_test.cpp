// Runs that change the volume, cut short at every point: by a power cut (any
// subset of the writes since the last flush reaches the disk) and by a drive
// that refuses the n-th sector write and all after it. Every image left
// loads, lists the files it held before intact, and lists a new file only
// whole. The cases are where a store moves the free-space entry, reuses an
// entry, or changes an entry that straddles the two sectors of a directory
// block (entries 19 and 58) or stands next to one.
#include "erase.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "newvol.h"
#include "powercut.h"
#include "runner.h"
#include "stow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::MemoryDrive;
using testing::TempDir;

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed * 37 + i * 11 + i / 512);
  return s;
}

struct Case {
  std::string what;
  ImageBuilder image{0};
  int (*main)(int, char**);
  std::vector<std::string> args;    // after the program's name
  std::map<std::string, std::string> hosts; // host files for STOW, in the case's folder
  std::map<std::string, std::string> before; // EOS name -> content, listed before the run
  std::map<std::string, std::string> added;  // EOS name -> content the run may list
  std::vector<std::string> mayGo;            // files of before the run may take away
};

// A 320-block volume with two directory blocks and one-block files FILEnn in
// entries 3 up to (not including) hole, where the free-space entry is. After
// it lie the remains of an older directory, as other systems leave them: a
// reader that took one of them for a live entry would see a huge file.
Case volumeUpTo(int hole) {
  Case c;
  c.image = ImageBuilder::volume("CUTS", 320, 2);
  for (int i = 3; i < hole; ++i) {
    const std::string name = "FILE" + std::to_string(i);
    const std::string data = content(100 + static_cast<size_t>(i), static_cast<unsigned>(i));
    c.image.addFile(name, {data.begin(), data.end()});
    c.before[name] = data;
  }
  for (int i = hole + 1; i < 2 * kFcbsPerBlock; ++i)
    c.image.setEntry(i, fixtures::makeFCB("GHOST", kUserFile | kDeleted, 0x7777, 0xEEEE, 0xEEEE, 0xEEEE, {9, 9, 9}));
  return c;
}

void markDeleted(Case& c, int entry) {
  EOS_FCB fcb = c.image.entry(entry);
  c.before.erase(std::string(nameChars(fcb.fileName)));
  fcb.status |= kDeleted;
  c.image.setEntry(entry, fcb);
}

Case stowCase(std::string what, Case c, std::map<std::string, std::string> hosts) {
  c.what = std::move(what);
  c.main = stow::main;
  c.args = {"*"};
  c.hosts = hosts;
  c.added = std::move(hosts);
  return c;
}

Case eraseCase(std::string what, Case c, const std::string& victim) {
  c.what = std::move(what);
  c.main = erase::main;
  c.args = {victim};
  c.mayGo = {victim};
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  // Three files in one run: the first takes a deleted entry's blocks, the
  // second moves the free-space entry from the last slot of block 1 into
  // block 2, the third appends there.
  {
    Case c = volumeUpTo(38);
    markDeleted(c, 10);
    all.push_back(stowCase("STOW of three files", c,
                           {{"A.TXT", content(700, 1)}, {"B.TXT", content(1500, 2)}, {"C.TXT", content(2100, 3)}}));
  }
  all.push_back(eraseCase("ERASE of a middle file", volumeUpTo(30), "FILE10"));
  {
    Case c = volumeUpTo(38);
    const std::string data = content(900, 4);
    c.image.addFile("LAST", {data.begin(), data.end()});
    c.before["LAST"] = data;
    all.push_back(eraseCase("ERASE of the last file, back into block 1", c, "LAST"));
  }
  {
    Case c = volumeUpTo(25); // the old free-space entry in the second half of block 1
    c.what = "NEWVOL";
    c.main = newvol::main;
    c.args = {"FRESH", "320", "2"};
    for (const auto& [name, data] : c.before)
      c.mayGo.push_back(name);
    all.push_back(c);
  }
  for (int entry : {18, 19, 20, 57, 58, 59}) {
    const std::string at = " at entry " + std::to_string(entry);
    all.push_back(stowCase("STOW appending" + at, volumeUpTo(entry), {{"NEW", content(1500, 5)}}));
    Case reuse = volumeUpTo(entry + 1);
    markDeleted(reuse, entry);
    all.push_back(stowCase("STOW reusing a deleted entry" + at, reuse, {{"NEW", content(100, 6)}}));
    all.push_back(eraseCase("ERASE merging" + at, volumeUpTo(entry + 1), "FILE" + std::to_string(entry)));
  }
  return all;
}

// What the volume lists once the run is done.
std::map<std::string, std::string> finalFiles(const Case& c) {
  std::map<std::string, std::string> files = c.before;
  files.insert(c.added.begin(), c.added.end());
  for (const std::string& gone : c.mayGo)
    files.erase(gone);
  return files;
}

class Cut : public ::testing::Test {
protected:
  void SetUp() override {
    ::unsetenv("EOS_DRIVE"); // NEWVOL must make no image: the drive is the test's
    ::unsetenv("EOS_MEDIUM");
  }
  // Runs the case on the drive; its exit status.
  int run(const Case& c, MemoryDrive& drive) {
    std::vector<std::string> args{"PROGRAM"};
    for (const std::string& a : c.args)
      args.push_back(c.main == stow::main ? hosts / a : a);
    return testing::runInProcess(c.main, drive, args).status;
  }
  void writeHosts(const Case& c) {
    for (const auto& [name, data] : c.hosts)
      testing::writeText(hosts / name, data);
  }
  TempDir hosts;
};

TEST_F(Cut, PowerCutAtAnyPointLeavesASoundVolume) {
  for (const Case& c : cases()) {
    writeHosts(c);
    MemoryDrive drive(c.image.bytes());
    ASSERT_EQ(run(c, drive), 0) << c.what;
    EXPECT_EQ(testing::listedFiles(drive.image), finalFiles(c)) << c.what;
    int images = 0;
    testing::forEachPowerCutImage(c.image.bytes(), drive.events, [&](const std::vector<uint8_t>& image) {
      ++images;
      const std::string wrong = testing::soundness(image, c.before, c.added, c.mayGo);
      EXPECT_EQ(wrong, "") << c.what << ", image " << images;
    });
    for (const auto& [name, data] : c.hosts)
      std::remove((hosts / name).c_str());
  }
}

TEST_F(Cut, RunStoppedAtEveryWriteLeavesASoundVolume) {
  for (const Case& c : cases()) {
    writeHosts(c);
    for (int n = 0;; ++n) {
      MemoryDrive drive(c.image.bytes());
      drive.writesLeft = n;
      const int status = run(c, drive);
      EXPECT_EQ(testing::soundness(drive.image, c.before, c.added, c.mayGo), "")
          << c.what << ", writes cut after " << n;
      if (status == 0)
        break;
      ASSERT_LT(n, 100) << c.what << " never finished";
    }
    for (const auto& [name, data] : c.hosts)
      std::remove((hosts / name).c_str());
  }
}

} // namespace
} // namespace eos
