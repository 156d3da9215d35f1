// ERASE as a user runs it, on image files: the merge into the free space, the
// deleted mark, exact names, the protection mask, and refusals that leave the
// image as it was.
#include "eosdir.h"
#include "erase.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::runTool;
using testing::TempDir;

const std::string kUsage = "ERASE v1.01 - ADAM EOS disk and text tools\n\n"
                           "Usage: ERASE <ADAM filename to delete>\n\n";

// Files A (blocks 10-14) and B (15-17), the free space from block 18.
ImageBuilder twoFiles() {
  // The ranges follow on without a gap: 10+5=15, 15+3=18, 18+142=160. The merge tests rely on
  // that, since B's three blocks end exactly where the free space starts.
  ImageBuilder image = ImageBuilder::volume("V");
  image.setEntry(3, makeFCB("A", kUserFile, 10, 5, 5, 1024));
  image.setEntry(4, makeFCB("B", kUserFile, 15, 3, 3, 1024));
  image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 18, 142, 0, 0));
  return image;
}

// Each test saves an image to path(), runs the tool on that file and reads the file back with
// image() to see what the run left. The fixture, and with it the temporary folder, is made anew
// for every test.
class EraseTest : public ::testing::Test {
protected:
  testing::RunResult erase(std::vector<std::string> args) { return runTool("ERASE", args, {{"EOS_DRIVE", path()}}); }
  std::string path() const { return dir / "disk.dsk"; }
  ImageBuilder image() const {
    // The builder starts with no blocks and takes its bytes from the file. The result is a
    // snapshot, so it has to be fetched again after each further run.
    ImageBuilder b(0);
    b.bytes() = fixtures::readFile(path());
    return b;
  }
  // A run that must print `out`, end with `status` and change nothing.
  void refused(const ImageBuilder& before, std::vector<std::string> args, const std::string& out, int status) {
    // Saving first makes `before` exactly what the tool sees, so the last comparison catches a
    // change to any byte of the image, not only to the directory.
    before.save(path());
    const auto r = erase(args);
    EXPECT_EQ(r.status, status) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, out) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(fixtures::readFile(path()), before.bytes()) << (args.empty() ? "" : args[0]);
  }
  TempDir dir;
};

TEST_F(EraseTest, LastFileMergesIntoTheFreeSpace) {
  twoFiles().save(path());
  const auto r = erase({"B"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const ImageBuilder after = image();
  // B's own entry turns into the free space: it starts at B's block 15 and holds 3+142=145 blocks.
  const EOS_FCB hole = after.entry(4);
  EXPECT_TRUE(hole.isFreeSpace());
  EXPECT_EQ(hole.startBlock, 15u);
  EXPECT_EQ(hole.blocksAllocated, 145);
  EXPECT_EQ(hole.fileName, makeFCB("BLOCKS LEFT", 0, 0, 0, 0, 0).fileName);
  const Block one = after.block(1);
  // The old free-space entry in slot 5 must be cleared along with the rest of the block, or two
  // entries would claim blocks from 18 on.
  EXPECT_TRUE(std::all_of(one.begin() + 5 * kFcbSize, one.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(after.entry(3).status, kUserFile);
}

TEST_F(EraseTest, FileBeforeTheLastIsMarkedThenOnlyTheLastMerges) {
  twoFiles().save(path());
  // B lies between A and the free space, so A can't be merged. Its entry keeps its start and
  // length and only gains the deleted bit.
  ASSERT_EQ(erase({"A"}).status, 0);
  ImageBuilder after = image();
  EXPECT_EQ(after.entry(3).status, 0x14);
  EXPECT_EQ(after.entry(3).startBlock, 10u);
  EXPECT_EQ(after.entry(3).blocksAllocated, 5);
  EXPECT_EQ(after.freeEntry(), 5);
  EXPECT_EQ(after.entry(5).blocksAllocated, 142);

  ASSERT_EQ(erase({"B"}).status, 0);
  after = image();
  EXPECT_EQ(after.freeEntry(), 4);
  EXPECT_EQ(after.entry(4).startBlock, 15u);
  // The merge takes in B's 3 blocks alone, 3+142. With A's 5 deleted blocks in front it would have
  // been 150.
  EXPECT_EQ(after.entry(4).blocksAllocated, 145);
  EXPECT_EQ(after.entry(3).status, 0x14); // deleted entries before it stay as they are
}

TEST_F(EraseTest, MergeMovesTheFreeSpaceEntryBackIntoBlockOne) {
  // A block holds 39 entries, 0 to 38, so the files fill block 1 to its last slot and the free
  // space is the first entry of block 2.
  ImageBuilder before = ImageBuilder::volume("V", 160, 2);
  for (int i = 3; i <= 38; ++i)
    before.setEntry(i, makeFCB("F" + std::to_string(i), kUserFile, static_cast<uint32_t>(i), 1, 1, 1024));
  before.setEntry(39, makeFCB("BLOCKS LEFT", kFreeSpace, 39, 121, 0, 0));
  before.save(path());
  ASSERT_EQ(erase({"F38"}).status, 0);
  const ImageBuilder after = image();
  EXPECT_EQ(after.freeEntry(), 38);
  EXPECT_EQ(after.entry(38).startBlock, 38u);
  EXPECT_EQ(after.entry(38).blocksAllocated, 122);
  // Only block 1 was written; block 2 keeps its old contents.
  EXPECT_EQ(after.block(2), before.block(2));
  const Block one = after.block(1);
  // Entry 38 is the last in the block, so what is checked here is the tail behind the entries.
  EXPECT_TRUE(std::all_of(one.begin() + 39 * kFcbSize, one.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(EraseTest, NamesMustMatchExactly) {
  // The names tried below include a prefix, a longer name, another case, a deleted file, the
  // volume's own name, an empty name and the free-space entry. All must count as not found, not as
  // protected.
  ImageBuilder image = ImageBuilder::volume("MYVOL");
  image.setEntry(3, makeFCB("LETTERA", kUserFile, 2, 1, 1, 10));
  image.setEntry(4, makeFCB("OLD", kUserFile | kDeleted, 3, 1, 1, 10));
  image.setEntry(5, makeFCB("UPPER", kUserFile, 4, 1, 1, 10));
  image.setEntry(6, makeFCB("BLOCKS LEFT", kFreeSpace, 5, 155, 0, 0));
  for (const std::string name : {"LETTER", "LETTERAX", "upper", "OLD", "MYVOL", "NOSUCH", "", "BLOCKS LEFT"})
    refused(image, {name}, "Can't find file: " + name + "\n", 1);
}

TEST_F(EraseTest, ProtectionMask) {
  struct Case {
    uint8_t status;
    // Any one of 0x80, 0x08 and 0x02 refuses, even beside 0x10 as in 0x90 and 0x12. 0x10, 0x20 and
    // 0x40 do not.
    bool deletable;
  } cases[] = {{0x08, false}, {0x90, false}, {0x12, false}, {0x80, false}, {0x02, false},
               {0x10, true},  {0x30, true},  {0x70, true},  {0x00, true}};
  for (const auto& c : cases) {
    ImageBuilder image = ImageBuilder::volume("V");
    image.setEntry(3, makeFCB("FILE", c.status, 2, 1, 1, 10));
    // NEXT keeps FILE away from the free space, so a successful run marks entry 3 and its status
    // can still be compared.
    image.setEntry(4, makeFCB("NEXT", kUserFile, 3, 1, 1, 10));
    image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 4, 156, 0, 0));
    if (!c.deletable) {
      refused(image, {"FILE"}, "File is protected, can't delete it!\n", 1);
      continue;
    }
    image.save(path());
    const auto r = erase({"FILE"});
    EXPECT_EQ(r.status, 0) << int{c.status};
    // The local `image` hides the fixture's method, hence `this->`.
    EXPECT_EQ(this->image().entry(3).status, c.status | kDeleted) << int{c.status};
  }
  // These entries come with the volume itself. They are found by name and then refused, unlike the
  // volume name, which is not found at all.
  for (const std::string name : {"BOOT", "DIRECTORY"})
    refused(ImageBuilder::volume("V"), {name}, "File is protected, can't delete it!\n", 1);
}

TEST_F(EraseTest, FirstOfTwoSameNamedFilesGoesFirst) {
  ImageBuilder image = ImageBuilder::volume("V");
  image.setEntry(3, makeFCB("TWIN", kUserFile, 2, 1, 1, 10));
  image.setEntry(4, makeFCB("TWIN", kUserFile, 3, 1, 1, 10));
  image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 4, 156, 0, 0));
  image.save(path());
  // The first run marks entry 3, as the second twin lies behind it. The next run passes over the
  // deleted entry and merges entry 4, and a third finds nothing left.
  ASSERT_EQ(erase({"TWIN"}).status, 0);
  EXPECT_EQ(this->image().entry(3).status, 0x14);
  EXPECT_EQ(this->image().freeEntry(), 5);
  ASSERT_EQ(erase({"TWIN"}).status, 0);
  EXPECT_EQ(this->image().freeEntry(), 4);
  EXPECT_EQ(this->image().entry(4).startBlock, 3u);
  refused(this->image(), {"TWIN"}, "Can't find file: TWIN\n", 1);
}

TEST_F(EraseTest, ArgumentsAndUnloadableDirectories) {
  refused(twoFiles(), {}, kUsage, 2);
  refused(twoFiles(), {"A", "B"}, kUsage, 2);
  // 255 characters is one over the limit and a usage error, status 2. 254 is accepted as an
  // argument and simply matches no file.
  refused(twoFiles(), {std::string(255, 'A')}, "Argument too long: at most 254 characters\n", 2);
  refused(twoFiles(), {std::string(254, 'A')}, "Can't find file: " + std::string(254, 'A') + "\n", 1);
  refused(ImageBuilder(160), {"A"}, "Not an EOS directory!\n", 1);
  // An image too short to hold block 1.
  // One block is no image a writer takes: the drive is not ready.
  refused(ImageBuilder(1), {"A"}, "Error reading block: 1, errcode=128\n", 1);
  const auto r = runTool("ERASE", {});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, ""); // a usage text never touches the drive
}

// Running in process lets a test hand ERASE a drive that fails on demand, which an image file
// can't do. The argument list here includes the program name.
testing::InProcess eraseOn(testing::MemoryDrive& drive, const std::string& name) {
  return testing::runInProcess(erase::main, drive, {"ERASE", name});
}

TEST(EraseWrite, FailedDirectoryWriteOrFlushIsReported) {
  testing::MemoryDrive drive(twoFiles().bytes());
  drive.failWrites(0, 0, 3, 3, kStatusWriteProtected); // block 1, first half
  testing::InProcess r = eraseOn(drive, "B");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
  EXPECT_EQ(drive.image, twoFiles().bytes());

  testing::MemoryDrive flaky(twoFiles().bytes());
  // Here only the flush fails. It must be reported like a failed write, since the change is not
  // complete until the flush succeeds.
  flaky.flushStatus = kStatusIoError;
  r = eraseOn(flaky, "B");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
}

} // namespace
} // namespace eos
