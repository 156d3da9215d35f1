// Checking a volume (volume/volcheck) and CHKVOL: no finding on any volume
// the programs themselves leave (NEWVOL at every size, STOW and ERASE in any
// order, eosfs's stores, the samples), each damage found with its line, the
// free-space entry repaired in the store's crash-safe order.
#include "chkvol.h"
#include "erase.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "newvol.h"
#include "powercut.h"
#include "runner.h"
#include "stow.h"
#include "volcheck.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::ScopedSectorService;
using testing::TempDir;

// The directory the drive holds, and the check of it; the load must succeed.
VolumeCheck checkDrive(MemoryDrive& drive, Directory* loaded = nullptr) {
  ScopedSectorService use(drive);
  Directory dir{};
  Block buffer{};
  EXPECT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
  if (loaded != nullptr)
    *loaded = dir;
  return checkVolume(dir, imageBlocks(drive.medium, static_cast<int64_t>(drive.image.size())));
}

VolumeCheck checkImage(const ImageBuilder& image, Medium medium = Medium::Disk) {
  MemoryDrive drive(image.bytes(), medium);
  return checkDrive(drive);
}

std::string lines(const VolumeCheck& check) {
  std::string out;
  for (const Finding& f : check.findings)
    out += f.text + "\n";
  return out;
}

std::vector<uint8_t> content(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed * 29 + i * 5 + i / 700);
  return v;
}

class VolCheck : public ::testing::Test {
protected:
  void SetUp() override {
    ::unsetenv("EOS_DRIVE"); // NEWVOL in process makes no image: the drive is the test's
    ::unsetenv("EOS_MEDIUM");
  }
  // A fresh volume as NEWVOL writes it on a blank image of the medium.
  static MemoryDrive fresh(int blocks, int dirBlocks, Medium medium) {
    MemoryDrive drive(std::vector<uint8_t>(static_cast<size_t>(blocks) * kBlockSize, 0), medium);
    // NEWVOL takes 256 blocks only where the medium is a data pack.
    if (medium == Medium::DataPack)
      ::setenv("EOS_MEDIUM", "datapack", 1);
    const auto r =
        testing::runInProcess(newvol::main, drive, {"NEWVOL", "V", std::to_string(blocks), std::to_string(dirBlocks)});
    ::unsetenv("EOS_MEDIUM");
    EXPECT_EQ(r.status, 0) << r.out;
    return drive;
  }
  TempDir hosts;
};

TEST_F(VolCheck, ImageBlocksCountWholeBlocksFromBlockZero) {
  EXPECT_EQ(imageBlocks(Medium::Disk, 160 * 1024), 160);
  EXPECT_EQ(imageBlocks(Medium::Disk, 1440 * 1024), 1440);
  EXPECT_EQ(imageBlocks(Medium::Disk, 0), 0);
  // The last sector of a 160-block disk is the second half of block 157.
  EXPECT_EQ(imageBlocks(Medium::Disk, 160 * 1024 - 512), 157);
  // Three sectors of a track: block 156's halves are sectors 1 and 6.
  EXPECT_EQ(imageBlocks(Medium::Disk, 156 * 1024 + 3 * 512), 156);
  EXPECT_EQ(imageBlocks(Medium::Disk, 156 * 1024 + 6 * 512), 157);
  EXPECT_EQ(imageBlocks(Medium::DataPack, 256 * 1024), 256);
  EXPECT_EQ(imageBlocks(Medium::DataPack, 255 * 1024 + 1000), 255);
}

TEST_F(VolCheck, NewvolAtEverySizeIsSound) {
  const struct {
    int blocks;
    Medium medium;
  } sizes[] = {
      {160, Medium::Disk}, {320, Medium::Disk}, {720, Medium::Disk}, {1440, Medium::Disk}, {256, Medium::DataPack}};
  for (const auto& s : sizes) {
    for (int d = 1; d <= kMaxDirBlocks; ++d) {
      MemoryDrive drive = fresh(s.blocks, d, s.medium);
      const VolumeCheck check = checkDrive(drive);
      EXPECT_TRUE(check.sound()) << s.blocks << " blocks, " << d << " directory blocks:\n" << lines(check);
      EXPECT_EQ(check.files, 0);
      EXPECT_EQ(check.blocksUsed, d + 1);
      EXPECT_EQ(check.blocksFree, s.blocks - d - 1);
    }
  }
}

// STOW and ERASE in a random order, files of every size from none to more
// than the room left, names that repeat: after every run the volume is sound.
TEST_F(VolCheck, StowAndEraseInAnyOrderLeaveASoundVolume) {
  const struct {
    int blocks, dirBlocks;
    Medium medium;
    unsigned seed;
    int names, eraseOneIn; // how many names the files take, how often a run is an ERASE
  } volumes[] = {{160, 1, Medium::Disk, 1, 24, 4},     {320, 2, Medium::Disk, 2, 60, 8},
                 {720, 1, Medium::Disk, 3, 30, 3},     {1440, 3, Medium::Disk, 4, 100, 6},
                 {256, 1, Medium::DataPack, 5, 24, 4}, {160, 1, Medium::Disk, 6, 24, 4}};
  for (const auto& v : volumes) {
    MemoryDrive drive = fresh(v.blocks, v.dirBlocks, v.medium);
    std::mt19937 random(v.seed);
    std::vector<std::string> names;
    for (int i = 0; i < v.names; ++i)
      names.push_back("F" + std::to_string(i) + "A");
    int stored = 0, erased = 0, lastEntry = 0;
    for (int step = 0; step < 200; ++step) {
      const std::string name = names[random() % names.size()];
      std::string what;
      if (random() % v.eraseOneIn != 0) {
        // Mostly small files, a few empty, a few large.
        const unsigned kind = random() % 10;
        const size_t size = kind == 0  ? 0
                            : kind < 7 ? random() % 3000
                            : kind < 9 ? random() % 20000
                                       : random() % 100000;
        fixtures::writeFile(hosts / name, content(size, static_cast<unsigned>(step)));
        const auto r = testing::runInProcess(stow::main, drive, {"STOW", hosts / name});
        stored += r.status == 0;
        what = "STOW " + name + " of " + std::to_string(size) + " bytes: " + r.out;
      } else {
        const auto r = testing::runInProcess(erase::main, drive, {"ERASE", name});
        erased += r.status == 0;
        what = "ERASE " + name + ": " + r.out;
      }
      const VolumeCheck check = checkDrive(drive);
      lastEntry = std::max(lastEntry, check.freeEntry);
      ASSERT_TRUE(check.sound()) << v.blocks << "/" << v.seed << " step " << step << ", " << what << lines(check);
    }
    EXPECT_GT(stored, 25);
    EXPECT_GT(erased, 5);
    // The free-space entry passed the straddling entry, and into block 2
    // where there is one.
    EXPECT_GT(lastEntry, v.dirBlocks > 1 ? kFcbsPerBlock : kStraddlingEntry) << v.blocks << "/" << v.seed;
  }
}

// The name of the last file before the free space where its run does not
// end where the free space starts, as eosfs's replacements leave it; empty
// where there is none. Deleting it merges its run into the free space all
// the same (deleteEntry, as ERASE's algorithm is written), and the free
// space then takes in the files after it: a damage, which the check finds
// (below), and which the random sequence steps around.
std::string unmergeable(const Directory& dir) {
  const int hole = findFreeSpace(dir);
  if (hole <= 3 || dir[hole - 1].isDeleted())
    return "";
  const EOS_FCB& last = dir[hole - 1];
  if (last.startBlock + last.blocksAllocated == dir[hole].startBlock)
    return "";
  return std::string(nameChars(last.fileName));
}

// eosfs's stores: new files, replacements from the free space and from a
// deleted entry's run, renames over a file and deletions, in a random order;
// how often a deletion or rename met a last file that does not end where
// the free space begins.
int eosfsSequence(MemoryDrive& drive, unsigned seed, bool stepAround) {
  std::mt19937 random(seed);
  ScopedSectorService use(drive);
  eosfs::Volume volume(false);
  const char* names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
  Directory dir{};
  Block buffer{};
  EXPECT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
  int moved = 0;
  for (int step = 0; step < 300; ++step) {
    const std::string name = names[random() % std::size(names)];
    const std::string to = names[random() % std::size(names)];
    const unsigned op = random() % 6;
    const size_t size = random() % 5 == 0 ? 0 : random() % 9000;
    const std::string last = unmergeable(dir);
    std::string what;
    if (op < 4) {
      const auto data = content(size, static_cast<unsigned>(step));
      what = "write " + name + " " + std::to_string(size) + " = " +
             std::to_string(volume.write(name, {data.begin(), data.end()}));
    } else if (op == 4) {
      moved += name == last;
      if (!stepAround || name != last)
        what = "remove " + name + " = " + std::to_string(volume.remove(name));
    } else {
      moved += name == last || to == last;
      if (!stepAround || (name != last && to != last))
        what = "rename " + name + " " + to + " = " + std::to_string(volume.rename(name, to));
    }
    EXPECT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
    const VolumeCheck check = checkVolume(dir, 320);
    EXPECT_TRUE(check.sound()) << "seed " << seed << " step " << step << ", " << what << "\n" << lines(check);
    if (!check.sound())
      break;
  }
  return moved;
}

// A replacement takes the free space first, so a last file that does not
// end where the free space starts comes of a new file in a deleted entry's
// run, or of a full volume: many small volumes meet it often enough.
TEST_F(VolCheck, EosfsStoresLeaveASoundVolume) {
  int moved = 0;
  for (unsigned seed = 11; seed < 31; ++seed) {
    MemoryDrive drive = fresh(160, 2, Medium::Disk);
    moved += eosfsSequence(drive, seed, true);
  }
  EXPECT_GT(moved, 5);
}

// The same with every deletion and rename, that of a last file whose run
// lies before the others' too.
TEST_F(VolCheck, EosfsStoresAndDeletionsInAnyOrderLeaveASoundVolume) {
  MemoryDrive drive = fresh(320, 2, Medium::Disk);
  eosfsSequence(drive, 11, false);
}

// ERASE of a last file whose run lies before the others', as after eosfs
// stored a file anew and STOW reused the old run's entry, marks it deleted:
// its run given to the free space from its start would take in the files
// after it.
TEST_F(VolCheck, EraseOfALastFileBeforeTheOthersKeepsThem) {
  ImageBuilder image = ImageBuilder::volume("V");
  image.addFile("A", content(3000, 1));  // blocks 2-4
  image.addFile("B", content(2000, 2));  // blocks 5-6
  image.addFile("C", content(1000, 3));  // block 7
  image.addFile("A2", content(3000, 4)); // blocks 8-10, the free space from 11
  // A's new version at 8-10 in A's entry; N in the entry of A's old run.
  EOS_FCB moved = image.entry(6);
  setName(moved.fileName, "A", 1);
  image.setEntry(3, moved);
  image.setEntry(6, makeFCB("N", kUserFile, 2, 3, 1, 100));
  ASSERT_TRUE(checkImage(image).sound()) << lines(checkImage(image));
  const auto before = testing::listedFiles(image.bytes());
  ASSERT_TRUE(before.has_value());
  MemoryDrive drive(image.bytes());
  const auto r = testing::runInProcess(erase::main, drive, {"ERASE", "N"});
  ASSERT_EQ(r.status, 0) << r.out;
  Directory dir{};
  const VolumeCheck check = checkDrive(drive, &dir);
  EXPECT_TRUE(check.sound()) << lines(check);
  EXPECT_EQ(check.freeEntry, 7);
  EXPECT_TRUE(dir[6].isDeleted());
  auto after = *before;
  after.erase("N");
  EXPECT_EQ(testing::listedFiles(drive.image), after);
}

// The free space that ERASE of the last entry makes where its run lay
// before the others: the check names the first file it takes in, and the
// repair puts it back after the last run.
TEST_F(VolCheck, FreeSpaceOverLaterFilesIsFoundAndRepaired) {
  ImageBuilder image = ImageBuilder::volume("V");
  image.setEntry(3, makeFCB("A", kUserFile, 8, 3, 3, 952));
  image.setEntry(4, makeFCB("B", kUserFile, 5, 2, 2, 976));
  image.setEntry(5, makeFCB("C", kUserFile, 7, 1, 1, 1000));
  // N, blocks 2-4 in the entry of A's old run, erased and merged.
  image.setEntry(6, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 152, 0, 0));
  MemoryDrive drive(image.bytes());
  Directory dir{};
  const VolumeCheck check = checkDrive(drive, &dir);
  EXPECT_EQ(lines(check), "entry 6 \"BLOCKS LEFT\": the free space from block 2 takes in entry 4 \"B\" (blocks 5 to "
                          "6); the runs end at block 10, so it should start at block 11\n"
                          "entry 6 \"BLOCKS LEFT\": the free space has 152 blocks from block 2, but blocks 2 to 159 "
                          "are 158\n");
  EXPECT_FALSE(check.unsafe());
  ASSERT_TRUE(repairFreeSpace(dir, check));
  EXPECT_EQ(dir[6].startBlock, 11u);
  EXPECT_EQ(dir[6].blocksAllocated, 149);
  EXPECT_TRUE(checkVolume(dir, 160).sound());
}

TEST_F(VolCheck, SampleImagesAreSound) {
  for (const auto& [name, medium] :
       {std::pair{"sample.dsk", Medium::Disk}, std::pair{"sample.ddp", Medium::DataPack}}) {
    MemoryDrive drive(fixtures::readFile(std::string(EOS_SOURCE_DIR) + "/sample/" + name), medium);
    const VolumeCheck check = checkDrive(drive);
    EXPECT_TRUE(check.sound()) << name << "\n" << lines(check);
    EXPECT_GT(check.files, 0) << name;
  }
}

// A 160-block volume with files A (blocks 2-6), B (7-9) and C (10-10), the
// free space from block 11.
ImageBuilder threeFiles() {
  ImageBuilder image = ImageBuilder::volume("V");
  image.addFile("A", content(5000, 1));
  image.addFile("B", content(2100, 2));
  image.addFile("C", content(10, 3));
  return image;
}

ImageBuilder changed(ImageBuilder image, int n, const std::function<void(EOS_FCB&)>& change) {
  EOS_FCB fcb = image.entry(n);
  change(fcb);
  image.setEntry(n, fcb);
  return image;
}

TEST_F(VolCheck, FreeSpaceRepairHasOneAnswer) {
  ImageBuilder image = changed(threeFiles(), 6, [](EOS_FCB& f) { f.blocksAllocated = 44; });
  MemoryDrive drive(image.bytes());
  Directory dir{};
  const VolumeCheck check = checkDrive(drive, &dir);
  EXPECT_EQ(lines(check), "entry 6 \"BLOCKS LEFT\": the free space has 44 blocks from block 11, but blocks 11 to "
                          "159 are 149\n");
  EXPECT_FALSE(check.unsafe());
  ASSERT_TRUE(check.freeSpaceRepair);
  EXPECT_EQ(check.soundStart, 11u);
  EXPECT_EQ(check.soundCount, 149);
  EXPECT_TRUE(repairFreeSpace(dir, check));
  EXPECT_TRUE(checkVolume(dir, 160).sound());
}

// What no damaged-image case shows: each fixed entry, each way the free
// space can disagree, empty files and names, and that a finding marks the
// volume unsafe only where moving files could destroy data.
TEST_F(VolCheck, FindsEachDamageWithItsLine) {
  using Change = std::function<void(EOS_FCB&)>;
  const auto at = [](int n, Change change) { return changed(threeFiles(), n, std::move(change)); };
  const struct {
    std::string what;
    ImageBuilder image;
    std::string lines;
    bool unsafe, repair;
  } cases[] = {
      {"sound", threeFiles(), "", false, false},
      {"the volume bit lost",
       [] {
         ImageBuilder image = ImageBuilder::volume("V", 160, 2);
         image.addFile("A", content(100, 1));
         return changed(image, 0, [](EOS_FCB& v) { v.status = 0x02; });
       }(),
       "entry 0 \"V\": status 0x02 lacks the volume bit 0x80\n", false, false},
      {"a volume too small for its directory", at(0, [](EOS_FCB& v) { v.blocksAllocated = 1; }),
       "entry 0 \"V\": a volume of 1 block cannot hold the boot block and 1 directory block\n"
       "entry 3 \"A\": blocks 2 to 6 leave the volume, which ends at block 0\n"
       "entry 4 \"B\": blocks 7 to 9 leave the volume, which ends at block 0\n"
       "entry 5 \"C\": block 10 leaves the volume, which ends at block 0\n"
       "entry 6 \"BLOCKS LEFT\": the free space starts at block 11, but the directory ends at block 1: blocks 2 to "
       "10 belong to no entry\n"
       "entry 6 \"BLOCKS LEFT\": the free space has 149 blocks from block 11, but the volume ends at block 0\n",
       true, false},
      {"BOOT renamed, unprotected",
       at(1,
          [](EOS_FCB& f) {
            f.fileName[1] = 'X';
            f.status = kUserFile;
          }),
       "entry 1 \"BXOT\": named where BOOT belongs\n"
       "entry 1 \"BXOT\": status 0x10 lacks the system bit 0x08, which keeps ERASE from deleting it\n",
       false, false},
      {"DIRECTORY deleted", at(2, [](EOS_FCB& f) { f.status |= kDeleted; }),
       "entry 2 \"DIRECTORY\": marked deleted (status 0x0C)\n", false, false},
      {"DIRECTORY without its 0x03",
       at(2, [](EOS_FCB& f) { f.fileName = {'D', 'I', 'R', 'E', 'C', 'T', 'O', 'R', 'Y', 'X', 'Y', 'Z'}; }),
       "entry 2 \"DIRECTORYXYZ\": named where DIRECTORY belongs\n", false, false},
      {"BOOT reading as the free-space entry", at(1, [](EOS_FCB& f) { f.status = kFreeSpace; }),
       "entry 1 \"BOOT\": status 0x01 marks the free-space entry, where BOOT belongs: STOW and ERASE take the "
       "directory to end there\n",
       false, false},
      {"an empty name", at(4, [](EOS_FCB& f) { f.fileName[0] = kNameEnd; }), "entry 4 \"\": the name is empty\n", false,
       false},
      {"a name with a quote and a backslash",
       at(4,
          [](EOS_FCB& f) {
            f.fileName = {'"', '\\', 0x03};
          }),
       "", false, false},
      {"three runs over one another",
       at(5,
          [](EOS_FCB& f) {
            f.startBlock = 6;
            f.blocksAllocated = 3;
          }),
       "entry 5 \"C\": blocks 6 to 8 overlap entry 3 \"A\" (blocks 2 to 6) in block 6\n"
       "entry 5 \"C\": blocks 6 to 8 overlap entry 4 \"B\" (blocks 7 to 9) in blocks 7 to 8\n"
       "entry 6 \"BLOCKS LEFT\": the free space starts at block 11, but the runs end at block 9: block 10 belongs to "
       "no entry\n",
       true, false},
      {"the free space past the volume", at(6, [](EOS_FCB& f) { f.startBlock = 170; }),
       "entry 6 \"BLOCKS LEFT\": the free space starts at block 170, but the runs end at block 10: blocks 11 to 169 "
       "belong to no entry\n"
       "entry 6 \"BLOCKS LEFT\": the free space has 149 blocks from block 170, but the volume ends at block 159\n",
       false, true},
      {"the free space in the boot block", at(6, [](EOS_FCB& f) { f.startBlock = 0; }),
       "entry 6 \"BLOCKS LEFT\": the free space from block 0 takes in the boot block; the runs end at block 10, so it "
       "should start at block 11\n"
       "entry 6 \"BLOCKS LEFT\": the free space has 149 blocks from block 0, but blocks 0 to 159 are 160\n",
       false, true},
      // A file stored empty takes no block: its start may be anything.
      {"an empty file anywhere",
       at(5,
          [](EOS_FCB& f) {
            f.startBlock = 0xFFFFFFFF;
            f.blocksAllocated = 0;
            f.blocksUsed = 0;
            f.bytesInLastBlock = 0;
          }),
       "entry 6 \"BLOCKS LEFT\": the free space starts at block 11, but the runs end at block 9: block 10 belongs to "
       "no entry\n",
       false, true},
      // A deleted entry keeps its run for STOW; the free space may not take it.
      {"the free space over a deleted run",
       [&at] {
         ImageBuilder image = at(5, [](EOS_FCB& f) { f.status |= kDeleted; });
         return changed(image, 6, [](EOS_FCB& f) {
           f.startBlock = 10;
           f.blocksAllocated = 150;
         });
       }(),
       "entry 6 \"BLOCKS LEFT\": the free space from block 10 takes in deleted entry 5 \"C\" (block 10); the runs end "
       "at block 10, so it should start at block 11\n",
       false, true},
  };
  for (const auto& c : cases) {
    const VolumeCheck check = checkImage(c.image);
    EXPECT_EQ(lines(check), c.lines) << c.what;
    EXPECT_EQ(check.unsafe(), c.unsafe) << c.what;
    EXPECT_EQ(check.freeSpaceRepair, c.repair) << c.what;
    for (const Finding& f : check.findings)
      EXPECT_FALSE(f.help.empty() && !f.repairable) << c.what << ": " << f.text;
  }
}

// Directories of random entries, the fields mostly near a volume's sizes:
// the check says what it finds in lines that name an entry, and where it
// offers the free-space repair, the repaired directory has no finding of
// the free space left.
TEST_F(VolCheck, ArbitraryDirectories) {
  std::mt19937 random(77);
  const auto number = [&](uint32_t small, uint32_t any) {
    return random() % 4 == 0 ? random() % any : random() % small;
  };
  int repairs = 0;
  for (int round = 0; round < 1000; ++round) {
    Directory dir{};
    const int dirBlocks = 1 + static_cast<int>(random() % kMaxDirBlocks);
    const int hole = static_cast<int>(random() % (kFcbsPerBlock * dirBlocks + 5));
    for (int i = 0; i < kFcbsPerBlock * dirBlocks; ++i) {
      EOS_FCB& f = dir[i];
      for (auto& b : f.fileName)
        b = static_cast<uint8_t>(random() % 3 == 0 ? random() : 'A' + random() % 4);
      f.fileName[random() % kNameSize] = kNameEnd;
      const uint8_t statuses[] = {kUserFile, kUserFile | kDeleted, kSystem, 0x00, 0x82};
      f.status = i == hole ? kFreeSpace : statuses[random() % 5];
      f.startBlock = number(200, 0xFFFFFFFF);
      f.blocksAllocated = static_cast<uint16_t>(number(30, 0x10000));
      f.blocksUsed = static_cast<uint16_t>(random() % 2 ? f.blocksAllocated : number(30, 0x10000));
      f.bytesInLastBlock = static_cast<uint16_t>(number(1100, 0x10000));
    }
    dir[0].status = static_cast<uint8_t>(kVolume | dirBlocks);
    dir[0].blocksAllocated = static_cast<uint16_t>(number(400, 0x10000));
    // Every other round the files lie end to end, as the programs leave
    // them, and only the free-space entry is random.
    if (round % 2 == 1) {
      dir[0].blocksAllocated = 1440;
      dir[1] = makeFCB("BOOT", kSystem, 0, 1, 1, 1024);
      dir[2] = makeFCB("DIRECTORY", kSystem, 1, static_cast<uint16_t>(dirBlocks), 0, 1024);
      uint32_t next = static_cast<uint32_t>(dirBlocks) + 1;
      for (int i = 3; i < hole && i < kDirEntries; ++i) {
        const auto blocks = static_cast<uint16_t>(random() % 4);
        dir[i] = makeFCB("F" + std::to_string(i), random() % 5 ? kUserFile : kUserFile | kDeleted, next, blocks, blocks,
                         1024);
        next += blocks;
      }
    }
    const int64_t images[] = {-1, 0, 157, 160, 320, 1440};
    const int64_t imageBlocks = images[random() % 6];
    const VolumeCheck check = checkVolume(dir, imageBlocks);
    for (const Finding& f : check.findings)
      ASSERT_TRUE(f.text.rfind("entry " + std::to_string(f.entry) + " \"", 0) == 0 ||
                  f.text.rfind("directory: ", 0) == 0)
          << f.text;
    if (!check.freeSpaceRepair)
      continue;
    ++repairs;
    ASSERT_FALSE(check.unsafe());
    ASSERT_TRUE(repairFreeSpace(dir, check));
    for (const Finding& f : checkVolume(dir, imageBlocks).findings)
      ASSERT_FALSE(f.repairable) << "round " << round << ": " << f.text;
  }
  EXPECT_GT(repairs, 50);
}

// The whole program as a user runs it, on an image in a folder of its own.
class ChkvolRun : public ::testing::Test {
protected:
  TempDir dir;
};

// The fixture's free-space entry with the count it should have.
ImageBuilder repaired(ImageBuilder image) {
  const int hole = image.freeEntry();
  return changed(std::move(image), hole,
                 [](EOS_FCB& f) { f.blocksAllocated = static_cast<uint16_t>(160 - f.startBlock); });
}

TEST_F(ChkvolRun, Golden) {
  const std::string usage = "CHKVOL 1.00 - ADAM EOS disk and text tools\n\n"
                            "Usage: CHKVOL [-r]\n\n"
                            "Checks the volume's directory and prints a line for each thing wrong.\n"
                            "-r option repairs the free-space entry where it has one sound answer\n\n";
  const std::string soundSummary = "3 files, 11 blocks used, 149 free, 0 deleted, 0 findings\n";
  const ImageBuilder sound = threeFiles();
  const ImageBuilder understated = changed(sound, 6, [](EOS_FCB& f) { f.blocksAllocated = 44; });
  const ImageBuilder twoWrong = changed(understated, 4, [](EOS_FCB& f) { f.blocksUsed = 4; });
  const ImageBuilder overlapping = changed(sound, 4, [](EOS_FCB& f) { f.startBlock = 5; });
  const ImageBuilder overlappingLast = changed(sound, 5, [](EOS_FCB& f) { f.startBlock = 9; });
  const std::string countLine =
      "entry 6 \"BLOCKS LEFT\": the free space has 44 blocks from block 11, but blocks 11 to 159 are 149\n";
  const std::string countRepaired = countLine + "  repaired: the free space is now 149 blocks from block 11\n";
  const std::string usedLine = "entry 4 \"B\": 4 blocks used (blocks 7 to 10), more than the 3 allocated\n";
  // Blocks 8 and 9 belong to no entry now, and lie before the last run: no
  // finding of their own.
  const std::string overlapLine =
      "entry 4 \"B\": blocks 5 to 7 overlap entry 3 \"A\" (blocks 2 to 6) in blocks 5 to 6\n";
  const struct {
    std::string what;
    ImageBuilder image;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    ImageBuilder after; // the image afterwards
    bool noDrive = false;
  } cases[] = {
      {"sound", sound, {}, 0, soundSummary, "", sound},
      {"-r on a sound volume writes nothing", sound, {"-r"}, 0, soundSummary, "", sound},
      {"a count that disagrees",
       understated,
       {},
       1,
       countLine + "3 files, 11 blocks used, 44 free, 0 deleted, 1 finding\n",
       "",
       understated},
      {"-r repairs it",
       understated,
       {"-r"},
       0,
       countRepaired + "3 files, 11 blocks used, 149 free, 0 deleted, 0 findings (1 repaired)\n",
       "",
       repaired(understated)},
      {"-R too",
       understated,
       {"-R"},
       0,
       countRepaired + "3 files, 11 blocks used, 149 free, 0 deleted, 0 findings (1 repaired)\n",
       "",
       repaired(understated)},
      {"-r repairs one and leaves one",
       twoWrong,
       {"-r"},
       1,
       usedLine + "  left as it is: FETCH copies off what it holds; ERASE it and STOW the copy back\n" + countRepaired +
           "3 files, 11 blocks used, 149 free, 0 deleted, 1 finding (1 repaired)\n",
       "",
       repaired(twoWrong)},
      {"overlapping runs",
       overlapping,
       {},
       1,
       overlapLine + "3 files, 11 blocks used, 149 free, 0 deleted, 1 finding\n",
       "",
       overlapping},
      {"-r leaves overlapping runs",
       overlapping,
       {"-r"},
       1,
       overlapLine + "  left as it is: FETCH copies the files off; ERASE then removes the damaged one\n"
                     "3 files, 11 blocks used, 149 free, 0 deleted, 1 finding\n",
       "",
       overlapping},
      // Blocks 11 and 12 may be C's own, if its start is what is wrong.
      {"-r leaves the free space while a run is in doubt",
       overlappingLast,
       {"-r"},
       1,
       "entry 5 \"C\": block 9 overlaps entry 4 \"B\" (blocks 7 to 9) in block 9\n"
       "  left as it is: FETCH copies the files off; ERASE then removes the damaged one\n"
       "entry 6 \"BLOCKS LEFT\": the free space starts at block 11, but the runs end at block 9: block 10 belongs to "
       "no entry\n"
       "  left as it is: a file's run is in doubt; FETCH '*' copies the files off\n"
       "3 files, 11 blocks used, 149 free, 0 deleted, 2 findings\n",
       "",
       overlappingLast},
      {"an unknown option", sound, {"-x"}, 2, usage, "", sound},
      {"-r twice", sound, {"-r", "-r"}, 2, usage, "", sound},
      {"--help", sound, {"--help"}, 0, usage + std::string(kDriveEnvironment), "", sound},
      {"--version", sound, {"--version"}, 0, "CHKVOL 1.00 - ADAM EOS disk and text tools\n", "", sound},
      {"no drive",
       sound,
       {},
       1,
       "Error reading block: 1, errcode=128\nThe directory cannot be read: the volume was not checked\n",
       "CHKVOL: drive not ready: EOS_DRIVE is not set; set EOS_DRIVE to the path of an EOS disk or data-pack image\n",
       sound,
       true},
  };
  for (const auto& c : cases) {
    c.image.save(dir / "disk.dsk");
    std::map<std::string, std::string> env;
    if (!c.noDrive)
      env["EOS_DRIVE"] = dir / "disk.dsk";
    const auto r = testing::runTool("CHKVOL", c.args, env, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(fixtures::readFile(dir / "disk.dsk") == c.after.bytes()) << c.what;
  }
}

TEST_F(ChkvolRun, DataPackRepaired) {
  ImageBuilder pack = ImageBuilder::volume("PACK", 256, 1, Medium::DataPack);
  pack.addFile("A", content(3000, 1));
  ImageBuilder torn = changed(pack, 4, [](EOS_FCB& f) { f.blocksAllocated = 7; });
  torn.save(dir / "tape.ddp");
  const auto r = testing::runTool("CHKVOL", {"-r"}, {{"EOS_DRIVE", dir / "tape.ddp"}});
  EXPECT_EQ(r.out, "entry 4 \"BLOCKS LEFT\": the free space has 7 blocks from block 5, but blocks 5 to 255 are 251\n"
                   "  repaired: the free space is now 251 blocks from block 5\n"
                   "1 file, 5 blocks used, 251 free, 0 deleted, 0 findings (1 repaired)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fixtures::readFile(dir / "tape.ddp") == pack.bytes());
}

// Without -r the image is opened read-only: a check works on an image the
// user may not write. -r then cannot write, says so, and changes nothing.
TEST_F(ChkvolRun, ReadOnlyImage) {
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind here";
  const ImageBuilder understated = changed(threeFiles(), 6, [](EOS_FCB& f) { f.blocksAllocated = 44; });
  understated.save(dir / "disk.dsk");
  ASSERT_EQ(::chmod((dir / "disk.dsk").c_str(), 0444), 0);
  const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "disk.dsk"}};
  const testing::RunLimits binding{.permissionsBind = true};
  auto r = testing::runTool("CHKVOL", {}, env, dir.path(), "", binding);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  r = testing::runTool("CHKVOL", {"-r"}, env, dir.path(), "", binding);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n"
                   "entry 6 \"BLOCKS LEFT\": the free space has 44 blocks from block 11, but blocks 11 to 159 are 149\n"
                   "  not repaired: the directory could not be written\n"
                   "3 files, 11 blocks used, 44 free, 0 deleted, 1 finding\n");
  EXPECT_EQ(r.err, "CHKVOL: cannot write " + dir / "disk.dsk" + ": Permission denied\n");
  EXPECT_TRUE(fixtures::readFile(dir / "disk.dsk") == understated.bytes());
}

// CHKVOL -r stopped at every write and cut by a power cut at every point:
// the volume loads and lists its files intact, and a check finds it as it
// was or repaired, never worse. The free-space entry of each case changes
// in one sector, or in both sectors of the straddling entry 19, or in
// directory block 2.
class ChkvolCut : public VolCheck {
protected:
  struct Case {
    std::string what;
    ImageBuilder image;
  };
  static std::vector<Case> cases() {
    std::vector<Case> all;
    // Files in entries 3 up to hole, on a 720-block volume, so that counts
    // have a high byte; a count with both of its bytes short.
    const auto upTo = [](int hole, int dirBlocks) {
      ImageBuilder image = ImageBuilder::volume("CUT", 720, dirBlocks);
      for (int i = 3; i < hole; ++i)
        image.addFile("F" + std::to_string(i), content(static_cast<size_t>(100 + 300 * i), static_cast<unsigned>(i)));
      return changed(image, hole, [](EOS_FCB& f) { f.blocksAllocated -= 0x0101; });
    };
    all.push_back({"the free-space entry in the first sector", upTo(8, 1)});
    all.push_back({"the free-space entry at entry 19", upTo(kStraddlingEntry, 1)});
    all.push_back({"the free-space entry in the second sector", upTo(30, 1)});
    all.push_back({"the free-space entry in block 2", upTo(45, 2)});
    // 512 blocks free, counted 511: the old low byte with the new high one
    // would make 767.
    {
      ImageBuilder image = ImageBuilder::volume("CUT", 720, 1);
      for (int i = 3; i < kStraddlingEntry; ++i)
        image.addFile("F" + std::to_string(i), content(i == 3 ? 11 * kBlockSize : 13 * kBlockSize, 1));
      EXPECT_EQ(image.entry(kStraddlingEntry).blocksAllocated, 512);
      all.push_back({"a count one short at entry 19",
                     changed(image, kStraddlingEntry, [](EOS_FCB& f) { f.blocksAllocated = 511; })});
    }
    // The start wrong too: blocks after the last file that no entry holds.
    all.push_back({"start and count at entry 19",
                   changed(upTo(kStraddlingEntry, 1), kStraddlingEntry, [](EOS_FCB& f) { f.startBlock += 200; })});
    return all;
  }
  static std::map<std::string, std::string> files(const ImageBuilder& image) {
    return testing::listedFiles(image.bytes()).value();
  }
  // The image is no worse than it was: it loads, its files are intact, the
  // free space overlaps none of them and ends in the volume, and every
  // finding is one the image had or one of the free-space entry that the
  // same repair sets right.
  static std::string judge(const std::vector<uint8_t>& image, const Case& c) {
    const std::string wrong = testing::soundness(image, files(c.image), {}, {});
    if (!wrong.empty())
      return wrong;
    MemoryDrive drive(image);
    const VolumeCheck now = checkDrive(drive);
    MemoryDrive before(c.image.bytes());
    const VolumeCheck was = checkDrive(before);
    for (const Finding& f : now.findings) {
      const bool had = lines(was).find(f.text + "\n") != std::string::npos;
      if (!had && !(f.repairable && now.soundStart == was.soundStart && now.soundCount == was.soundCount))
        return "the check finds " + f.text;
    }
    return "";
  }
};

TEST_F(ChkvolCut, RepairStoppedAtEveryWriteLeavesASoundVolume) {
  for (const Case& c : cases()) {
    ASSERT_FALSE(checkImage(c.image).sound()) << c.what;
    for (int n = 0;; ++n) {
      MemoryDrive drive(c.image.bytes());
      drive.writesLeft = n;
      const int status = testing::runInProcess(chkvol::main, drive, {"CHKVOL", "-r"}).status;
      EXPECT_EQ(judge(drive.image, c), "") << c.what << ", writes cut after " << n;
      // Whatever the cut left, a second run finishes the repair.
      MemoryDrive again(drive.image);
      EXPECT_EQ(testing::runInProcess(chkvol::main, again, {"CHKVOL", "-r"}).status, 0) << c.what << " " << n;
      EXPECT_TRUE(checkDrive(again).sound()) << c.what << " " << n;
      if (status == 0) {
        EXPECT_GT(n, 0) << c.what;
        break;
      }
      ASSERT_LT(n, 10) << c.what << " never finished";
    }
  }
}

TEST_F(ChkvolCut, PowerCutAtAnyPointLeavesASoundVolume) {
  for (const Case& c : cases()) {
    MemoryDrive drive(c.image.bytes());
    ASSERT_EQ(testing::runInProcess(chkvol::main, drive, {"CHKVOL", "-r"}).status, 0) << c.what;
    EXPECT_TRUE(checkDrive(drive).sound()) << c.what;
    int images = 0;
    testing::forEachPowerCutImage(c.image.bytes(), drive.events, [&](const std::vector<uint8_t>& image) {
      ++images;
      EXPECT_EQ(judge(image, c), "") << c.what << ", image " << images;
    });
    EXPECT_GE(images, 2) << c.what;
    // Reported only once it is on stable storage.
    ASSERT_FALSE(drive.events.empty());
    EXPECT_TRUE(drive.events.back().flush) << c.what;
  }
}

} // namespace
} // namespace eos
