// Runs that stop part-way through changing the volume: a drive that dies at
// every possible write, and signals that arrive while the directory is
// being stored. Afterwards the directory loads, lists what was there before,
// and every file fetches intact.
#include "eosdir.h"
#include "erase.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "runner.h"
#include "stow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::runTool;
using testing::ScopedSectorService;
using testing::TempDir;

std::vector<uint8_t> content(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 13 + i / 1024);
  return v;
}

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Calls a program's main in process on the drive, its output kept quiet.
int callMain(int (*main)(int, char**), MemoryDrive& drive, std::vector<std::string> args) {
  return testing::runInProcess(main, drive, std::move(args)).status;
}

// What CATALOG and FETCH '*' make of an image.
struct Seen {
  int catalogStatus;
  std::string listing;
  std::map<std::string, std::string> files;
};

Seen look(const std::vector<uint8_t>& image) {
  TempDir dir, out;
  fixtures::writeFile(dir / "disk.dsk", image);
  const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "disk.dsk"}};
  const auto listing = runTool("CATALOG", {}, env);
  runTool("FETCH", {"*"}, env, out.path());
  return {listing.status, listing.out, testing::readDir(out.path())};
}

class Interruption : public ::testing::Test {
protected:
  // Every file the volume held before must list and fetch intact; a new one
  // that made it onto the volume must be whole.
  void expectIntact(const Seen& seen, const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& maybe, const std::string& what) {
    ASSERT_EQ(seen.catalogStatus, 0) << what << "\n" << seen.listing;
    for (const auto& [name, data] : before) {
      // The listing shows the name without its type character, padded.
      EXPECT_NE(seen.listing.find(name.substr(0, name.size() - 1) + " "), std::string::npos)
          << what << ": " << name << " not listed";
      auto got = seen.files.find(name);
      ASSERT_NE(got, seen.files.end()) << what << ": " << name << " not fetched";
      EXPECT_TRUE(got->second == data) << what << ": " << name << " damaged";
    }
    for (const auto& [name, data] : seen.files) {
      if (before.count(name))
        continue;
      auto host = maybe.find(name);
      ASSERT_NE(host, maybe.end()) << what << ": stray file " << name;
      EXPECT_TRUE(host->second == data) << what << ": " << name << " stored damaged";
    }
  }
};

TEST_F(Interruption, StowStoppedAtEveryWriteLeavesASoundDirectory) {
  ImageBuilder image = ImageBuilder::volume("STOPS");
  image.addFile("PRE1X", content(1500, 1));
  const int gone = image.addFile("GONE", content(2048, 2));
  EOS_FCB deleted = image.entry(gone);
  deleted.status |= kDeleted;
  image.setEntry(gone, deleted);
  image.addFile("PRE2X", content(3000, 3));
  const std::map<std::string, std::string> before{{"PRE1X", text(content(1500, 1))},
                                                  {"PRE2X", text(content(3000, 3))}};
  TempDir in;
  const std::map<std::string, std::string> hosts{{"A.TXT", text(content(700, 4))},
                                                 {"B.TXT", text(content(2100, 5))},
                                                 {"C.TXT", text(content(5000, 6))}};
  for (const auto& [name, data] : hosts)
    fixtures::writeFile(in / name, {data.begin(), data.end()});

  for (int n = 0;; ++n) {
    MemoryDrive drive(image.bytes());
    drive.writesLeft = n;
    const int status = callMain(stow::main, drive, {"STOW", in / "*"});
    expectIntact(look(drive.image), before, hosts, "writes cut after " + std::to_string(n));
    if (status == 0) {
      // The whole run: every host file is on the volume.
      const Seen all = look(drive.image);
      for (const auto& [name, data] : hosts)
        EXPECT_EQ(all.files.count(name), 1u) << name;
      EXPECT_GT(n, 20);
      break;
    }
    ASSERT_LT(n, 100) << "STOW never finished";
  }
}

TEST_F(Interruption, EraseStoppedAtEveryWriteLeavesASoundDirectory) {
  ImageBuilder image = ImageBuilder::volume("STOPS", 160, 2);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 38; ++i) {
    const std::string name = "FILE" + std::to_string(i) + "X";
    image.addFile(name, content(100 + i, static_cast<uint8_t>(i)));
    files[name] = text(content(100 + i, static_cast<uint8_t>(i)));
  }
  // FILE10X stands among others and is marked deleted; FILE37X, the first
  // entry of block 2 and the last file, gives its blocks back and moves the
  // free-space entry into block 1.
  for (const std::string victim : {"FILE10X", "FILE37X"}) {
    std::map<std::string, std::string> before = files;
    before.erase(victim);
    for (int n = 0;; ++n) {
      MemoryDrive drive(image.bytes());
      drive.writesLeft = n;
      const int status = callMain(erase::main, drive, {"ERASE", victim});
      const Seen seen = look(drive.image);
      expectIntact(seen, before, {{victim, files[victim]}}, victim + " cut after " + std::to_string(n));
      if (status == 0) {
        EXPECT_EQ(seen.files.count(victim), 0u);
        break;
      }
      ASSERT_LT(n, 10);
    }
  }
}

TEST_F(Interruption, FreeSpaceEntryMovingIntoBlockTwoStoppedBetweenTheBlocks) {
  // Files in entries 3 to 37, the free-space entry in the last slot of block 1:
  // a new file moves it to the first slot of block 2, so both blocks change.
  ImageBuilder image = ImageBuilder::volume("EDGE", 160, 2);
  for (int i = 3; i < 38; ++i)
    image.addFile("E" + std::to_string(i), {});
  ASSERT_EQ(image.freeEntry(), 38);
  TempDir in;
  fixtures::writeFile(in / "NEW", content(900, 9));
  const Seen before = look(image.bytes());

  MemoryDrive drive(image.bytes());
  drive.writesLeft = 4; // the data block, then block 2; block 1 is refused
  EXPECT_EQ(callMain(stow::main, drive, {"STOW", in / "NEW"}), 1);
  const Seen after = look(drive.image);
  EXPECT_EQ(after.listing, before.listing);
  EXPECT_EQ(after.files, before.files);

  // With the drive sound the same store lists the new file.
  MemoryDrive sound(image.bytes());
  EXPECT_EQ(callMain(stow::main, sound, {"STOW", in / "NEW"}), 0);
  EXPECT_EQ(look(sound.image).files.at("NEW"), text(content(900, 9)));
}

int writesDone = 0;
int writesAtSignal = -1;
void noteSignal(int) { writesAtSignal = writesDone; }

TEST_F(Interruption, SignalsWaitUntilTheDirectoryIsStored) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction act {}, old {};
    act.sa_handler = noteSignal;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(sig, &act, &old), 0);

    Directory dir{};
    dir[0] = makeFCB("V", 0x82, 0, 160, 0, 0);
    dir[1] = makeFCB("BOOT", kSystem, 0, 1, 1, 1024);
    dir[2] = makeFCB("DIRECTORY", kSystem, 1, 2, 2, 1024);
    for (int i = 3; i < 39; ++i)
      dir[i] = makeFCB("F" + std::to_string(i), kUserFile, 3, 0, 0, 1024);
    dir[39] = makeFCB("BLOCKS LEFT", kFreeSpace, 3, 157, 0, 0);
    MemoryDrive drive;
    writesDone = 0;
    writesAtSignal = -1;
    drive.beforeWrite = [&] {
      if (writesDone++ == 0)
        std::raise(sig); // arrives as the first sector is written
    };
    ScopedSectorService use(drive);
    Block buffer{};
    const int result = writeDirectory(dir, buffer, nullptr);
    EXPECT_EQ(result, 1);
    // Taken only after all four sector writes and the flush.
    EXPECT_EQ(writesAtSignal, 4) << sig;
    EXPECT_EQ(drive.calls.back().op, 'f');
    ASSERT_EQ(sigaction(sig, &old, nullptr), 0);
  }
}

// A run that a signal ends while it holds a temporary file (SQUEEZE's new
// image, an archival image's copy beside it or its private copy in TMPDIR,
// a host file under its temporary name) removes the file before it ends:
// only SIGKILL or a power cut can leave one.
TEST(TemporaryFiles, ASignalThatEndsARunRemovesItsTemporaryFiles) {
  TempDir dir, tmp;
  ImageBuilder image = ImageBuilder::volume("HOLES", 160, 1);
  image.addFile("A", content(3000, 1));
  image.addFile("B", content(2000, 2));
  EOS_FCB erased = image.entry(3);
  erased.status |= kDeleted;
  image.setEntry(3, erased); // a hole for SQUEEZE to close
  testing::writeText(dir / "new.txt", "new\r");
  const bool archival = EOS_HAVE_LIBDSK && !testing::runExecutable("/bin/sh", {"-c", "command -v dsktrans"}).out.empty();
  struct Case {
    std::string image, program;
    std::vector<std::string> args;
    std::string stopAt;
    int sig;
  } cases[] = {
      {"disk.dsk", "SQUEEZE", {}, "rename", SIGINT},
      {"disk.dsk", "SQUEEZE", {}, "rename", SIGTERM},
      {"disk.dsk", "FETCH", {"B", "b.out"}, "rename", SIGHUP},
      {"disk.imd", "STOW", {"new.txt"}, "rename", SIGTERM},   // its copy beside the image
      {"disk.imd", "STOW", {"new.txt"}, "1", SIGINT},         // its private copy, being written
      {"disk.imd", "CATALOG", {}, "1", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.image + " stopped at " + c.stopAt + ", then signal " + std::to_string(c.sig));
    if (c.image == "disk.imd" && !archival) {
      std::cout << "skipped: no libdsk or dsktrans\n";
      continue;
    }
    fixtures::writeFile(dir / "disk.dsk", image.bytes());
    if (c.image == "disk.imd") {
      ASSERT_EQ(testing::runExecutable("/bin/sh", {"-c", "dsktrans -itype rawoo -format ibm160 disk.dsk disk.imd "
                                                         "-otype imd > /dev/null 2>&1 && rm disk.dsk"},
                                       {}, dir.path())
                    .status,
                0);
    }
    const std::vector<std::string> before = testing::listDir(dir.path());
    std::map<std::string, std::string> e = testing::stoppingEnv();
    e["EOS_STOP_AT"] = c.stopAt;
    e["EOS_DRIVE"] = dir / c.image;
    e["TMPDIR"] = tmp.path();
    testing::Background run(c.program, c.args, e, dir.path());
    ASSERT_TRUE(run.stopped());
    run.signal(c.sig);
    run.resume();
    EXPECT_EQ(run.wait().status, 128 + c.sig);
    EXPECT_EQ(testing::listDir(dir.path()), before);
    EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{});
    for (const std::string& name : testing::listDir(dir.path()))
      if (name != "new.txt")
        ::unlink((dir / name).c_str());
  }
}

} // namespace
} // namespace eos
