// UNERASE as a user runs it, on image files: a deleted file comes back when
// nothing took its blocks or its name; each refusal says why and leaves the
// image as it was; ERASE then UNERASE gives the image back byte for byte.
// Then runs stopped at every write or by a power cut, and the damaged images.
#include "damaged.h"
#include "eosdir.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "powercut.h"
#include "runner.h"
#include "unerase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::runTool;
using testing::TempDir;

const std::string kUsage = "UNERASE 1.00 - ADAM EOS disk and text tools\n\n"
                           "Usage: UNERASE <ADAM filename to undelete>\n\n";
const std::string kGone = "A file erased as the last before the free space, or whose entry a new file took, cannot "
                          "come back\n";

constexpr uint8_t kGoneFile = kUserFile | kDeleted;

// A 160-block volume with these entries from entry 3 on, then the free
// space from block `free` to the end.
ImageBuilder volume(const std::vector<EOS_FCB>& files, uint32_t free) {
  ImageBuilder image = ImageBuilder::volume("V");
  int n = 3;
  for (const EOS_FCB& fcb : files)
    image.setEntry(n++, fcb);
  image.setEntry(n, makeFCB("BLOCKS LEFT", kFreeSpace, free, static_cast<uint16_t>(160 - free), 0, 0));
  return image;
}

EOS_FCB file(const std::string& name, uint8_t status, uint32_t start, uint16_t blocks) {
  return makeFCB(name, status, start, blocks, blocks, 1024, {86, 4, 1});
}

// LETTERA (blocks 2-3), OLDA deleted (4-5), NOTESA (6), the free space from 7.
ImageBuilder oneDeleted() {
  return volume({file("LETTERA", kUserFile, 2, 2), file("OLDA", kGoneFile, 4, 2), file("NOTESA", kUserFile, 6, 1)},
                7);
}

// The image with the deleted bit of an entry cleared.
ImageBuilder undeleted(ImageBuilder image, int entry) {
  EOS_FCB fcb = image.entry(entry);
  fcb.status = static_cast<uint8_t>(fcb.status & ~kDeleted);
  image.setEntry(entry, fcb);
  return image;
}

struct Golden {
  Golden(std::string what, ImageBuilder image, std::vector<std::string> args, int status, std::string out,
         int restored = -1, std::string err = "", std::string eraseFirst = "")
      : what(std::move(what)), image(std::move(image)), args(std::move(args)), status(status), out(std::move(out)),
        restored(restored), err(std::move(err)), eraseFirst(std::move(eraseFirst)) {}
  std::string what;
  ImageBuilder image;
  std::vector<std::string> args;
  int status;
  std::string out;
  int restored;           // the entry the run brings back; -1: the image stays as it was
  std::string err;        // "IMAGE" stands for the image's path
  std::string eraseFirst; // ERASE of this name runs first; the run starts from what it leaves
};

std::vector<Golden> goldenRuns() {
  const std::string letter = "Can't find deleted file: LETTERA\nA file of that name is listed: it is not deleted\n";
  std::vector<Golden> all = {
      {"a deleted file comes back", oneDeleted(), {"OLDA"}, 0, "", 4},
      {"its blocks a later file took",
       volume({file("LETTERA", kUserFile, 2, 2), file("OLDA", kGoneFile, 4, 2), file("NEWA", kUserFile, 5, 3)}, 8),
       {"OLDA"},
       1,
       "Can't undelete OLDA (blocks 4-5): block 5 is used by NEWA (blocks 5-7)\n"},
      {"its blocks in the free space",
       volume({file("LETTERA", kUserFile, 2, 2), file("OLDA", kGoneFile, 4, 2)}, 5),
       {"OLDA"},
       1,
       "Can't undelete OLDA (blocks 4-5): block 5 is in the free space (blocks 5-159)\n"},
      {"a file of its name listed",
       volume({file("OLDA", kGoneFile, 2, 2), file("OLDA", kUserFile, 4, 2), file("NOTESA", kUserFile, 6, 1)}, 7),
       {"OLDA"},
       1,
       "Can't undelete OLDA: a file of that name is listed\n"},
      {"its name listed and its blocks taken",
       volume({file("OLDA", kGoneFile, 2, 2), file("OLDA", kUserFile, 3, 3)}, 6),
       {"OLDA"},
       1,
       "Can't undelete OLDA: a file of that name is listed\n"
       "Can't undelete OLDA (blocks 2-3): block 3 is used by OLDA (blocks 3-5)\n"},
      {"every holder of its blocks named",
       volume({file("OLDA", kGoneFile, 2, 8), file("AA", kUserFile, 3, 1), file("BA", kUserFile, 5, 2)}, 7),
       {"OLDA"},
       1,
       "Can't undelete OLDA (blocks 2-9): block 3 is used by AA (block 3)\n"
       "Can't undelete OLDA (blocks 2-9): blocks 5-6 are used by BA (blocks 5-6)\n"
       "Can't undelete OLDA (blocks 2-9): blocks 7-9 are in the free space (blocks 7-159)\n"},
      {"a damaged run over the boot block and the directory",
       volume({file("BADA", kGoneFile, 0, 2), file("LETTERA", kUserFile, 2, 2)}, 4),
       {"BADA"},
       1,
       "Can't undelete BADA (blocks 0-1): block 0 is used by BOOT (block 0)\n"
       "Can't undelete BADA (blocks 0-1): block 1 is used by DIRECTORY (block 1)\n"},
      {"a status that would mark the free space",
       volume({file("ODDA", kFreeSpace | kDeleted, 2, 1), file("LETTERA", kUserFile, 3, 2)}, 5),
       {"ODDA"},
       1,
       "Can't undelete ODDA (block 2): without its deleted bit its status would mark the free space\n"},
      // Empty files hold no blocks, even with their start inside a run.
      {"a deleted empty file",
       volume({file("EMPTYA", kGoneFile, 5, 0), file("NEWA", kUserFile, 4, 3)}, 7),
       {"EMPTYA"},
       0,
       "",
       3},
      {"a listed empty file",
       volume({file("OLDA", kGoneFile, 4, 3), file("EMPTYA", kUserFile, 5, 0)}, 7),
       {"OLDA"},
       0,
       "",
       3},
      {"no deleted entry of the name", oneDeleted(), {"NOSUCHA"}, 1, "Can't find deleted file: NOSUCHA\n" + kGone},
      {"a listed file is not deleted", oneDeleted(), {"LETTERA"}, 1, letter},
      {"the merged last file", oneDeleted(), {"NOTESA"}, 1, "Can't find deleted file: NOTESA\n" + kGone, -1, "",
       "NOTESA"},
      {"ERASE then UNERASE", oneDeleted(), {"LETTERA"}, 0, "", 3, "", "LETTERA"},
      // Where ERASE then UNERASE does not give the image back: an earlier
      // deleted entry of the name comes back instead, and a second listed
      // file of the name keeps the erased one deleted.
      {"ERASE then UNERASE after an earlier deletion",
       volume({file("TWINA", kGoneFile, 2, 1), file("TWINA", kUserFile, 3, 1), file("NOTESA", kUserFile, 4, 1)}, 5),
       {"TWINA"},
       0,
       "",
       3,
       "",
       "TWINA"},
      {"ERASE then UNERASE of one of two listed files",
       volume({file("TWINA", kUserFile, 2, 1), file("TWINA", kUserFile, 3, 1), file("NOTESA", kUserFile, 4, 1)}, 5),
       {"TWINA"},
       1,
       "Can't undelete TWINA: a file of that name is listed\n",
       -1,
       "",
       "TWINA"},
      {"two deleted entries: the first comes back",
       volume({file("TWINA", kGoneFile, 2, 1), file("TWINA", kGoneFile, 3, 1), file("NOTESA", kUserFile, 4, 1)}, 5),
       {"TWINA"},
       0,
       "",
       3},
      {"two deleted entries: the first is taken, the next comes back",
       volume({file("TWINA", kGoneFile, 2, 2), file("NEWA", kUserFile, 3, 1), file("TWINA", kGoneFile, 4, 1),
               file("NOTESA", kUserFile, 5, 1)},
              6),
       {"TWINA"},
       0,
       "Passed over TWINA (blocks 2-3): block 3 is used by NEWA (block 3)\nUndeleted TWINA (block 4)\n",
       5},
      {"two deleted entries, both taken",
       volume({file("TWINA", kGoneFile, 2, 2), file("NEWA", kUserFile, 3, 2), file("TWINA", kGoneFile, 4, 1)}, 5),
       {"TWINA"},
       1,
       "Can't undelete TWINA (blocks 2-3): block 3 is used by NEWA (blocks 3-4)\n"
       "Can't undelete TWINA (block 4): block 4 is used by NEWA (blocks 3-4)\n"},
      {"usage", oneDeleted(), {}, 2, kUsage},
      {"usage with two names", oneDeleted(), {"OLDA", "OLDA"}, 2, kUsage},
      {"--help", oneDeleted(), {"--help"}, 0,
       kUsage + "EOS_DRIVE: the image of drive 0; EOS_MEDIUM: disk or datapack, if its name and size do not tell\n"},
      {"--version", oneDeleted(), {"--version"}, 0, "UNERASE 1.00 - ADAM EOS disk and text tools\n"},
      {"a name too long", oneDeleted(), {std::string(255, 'O')}, 2, "Argument too long: at most 254 characters\n"},
      {"no EOS directory", ImageBuilder(160), {"OLDA"}, 1, "Not an EOS directory!\n", -1,
       "UNERASE: IMAGE is no EOS image: block 1 does not hold an EOS directory\n"},
  };
  // Names are whole and exact, type character and case included.
  for (const std::string name : {"OLD", "olda", "OLDAX", ""})
    all.push_back({"the name " + name, oneDeleted(), {name}, 1, "Can't find deleted file: " + name + "\n" + kGone});
  // A deleted entry after the free-space entry is no part of the directory.
  ImageBuilder ghost = volume({file("LETTERA", kUserFile, 2, 2)}, 4);
  ghost.setEntry(5, file("GHOSTA", kGoneFile, 5, 1));
  all.push_back({"past the free-space entry", ghost, {"GHOSTA"}, 1, "Can't find deleted file: GHOSTA\n" + kGone});
  return all;
}

TEST(Unerase, GoldenRuns) {
  for (const Golden& g : goldenRuns()) {
    TempDir dir;
    const std::string path = dir / "disk.dsk";
    const std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
    g.image.save(path);
    ImageBuilder start = g.image;
    if (!g.eraseFirst.empty()) {
      ASSERT_EQ(runTool("ERASE", {g.eraseFirst}, env).status, 0) << g.what;
      start.bytes() = fixtures::readFile(path);
    }
    const std::vector<uint8_t> want = g.restored >= 0 ? undeleted(start, g.restored).bytes() : start.bytes();
    const auto r = runTool("UNERASE", g.args, env, dir.path());
    EXPECT_EQ(r.status, g.status) << g.what;
    EXPECT_EQ(r.out, g.out) << g.what;
    std::string err = g.err;
    if (const size_t at = err.find("IMAGE"); at != std::string::npos)
      err.replace(at, 5, path);
    EXPECT_EQ(r.err, err) << g.what;
    EXPECT_TRUE(fixtures::readFile(path) == want) << g.what;
    EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"disk.dsk"}) << g.what;
  }
}

// Files FILEnn of one block in entries 3 up to, not including, hole on a
// 320-block volume with two directory blocks.
ImageBuilder filesUpTo(int hole) {
  ImageBuilder image = ImageBuilder::volume("UNDO", 320, 2);
  for (int i = 3; i < hole; ++i) {
    const std::string data(100 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    image.addFile("FILE" + std::to_string(i), {data.begin(), data.end()}, kUserFile,
                  {86, 1, static_cast<uint8_t>(i)});
  }
  return image;
}

// ERASE of a file that is not the last, then UNERASE of it, leaves the
// image as it was, on the sample disk and data pack, in either directory
// block and at the entries that straddle two sectors; and the other way
// round for a file deleted already.
TEST(Unerase, UndoesEraseByteForByte) {
  struct Image {
    std::string what, fileName;
    std::vector<uint8_t> bytes;
    std::vector<std::string> files; // erased and brought back, one at a time
  };
  const std::string samples = std::string(EOS_SOURCE_DIR) + "/sample/";
  const std::vector<Image> images = {
      {"sample disk", "sample.dsk", fixtures::readFile(samples + "sample.dsk"), {"README.TXTA", "LETTERH", "HISCORESD"}},
      {"sample data pack", "sample.ddp", fixtures::readFile(samples + "sample.ddp"),
       {"README.TXTA", "LETTERH", "MAPSB", "DIARY.TXTA"}},
      {"two directory blocks", "disk.dsk", filesUpTo(62).bytes(),
       {"FILE3", "FILE18", "FILE19", "FILE20", "FILE38", "FILE39", "FILE45", "FILE58", "FILE60"}},
  };
  for (const Image& image : images) {
    TempDir dir;
    const std::string path = dir / image.fileName;
    const std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
    fixtures::writeFile(path, image.bytes);
    for (const std::string& name : image.files) {
      ASSERT_EQ(runTool("ERASE", {name}, env).status, 0) << image.what << " " << name;
      EXPECT_FALSE(fixtures::readFile(path) == image.bytes) << image.what << " " << name;
      const auto r = runTool("UNERASE", {name}, env);
      EXPECT_EQ(r.status, 0) << image.what << " " << name;
      EXPECT_EQ(r.out + r.err, "") << image.what << " " << name;
      EXPECT_TRUE(fixtures::readFile(path) == image.bytes) << image.what << " " << name;
    }
  }
  TempDir dir;
  const std::string path = dir / "sample.dsk";
  const std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
  const auto sample = fixtures::readFile(samples + "sample.dsk");
  fixtures::writeFile(path, sample);
  ASSERT_EQ(runTool("UNERASE", {"OLDNOTESA"}, env).status, 0);
  ASSERT_EQ(runTool("ERASE", {"OLDNOTESA"}, env).status, 0);
  EXPECT_TRUE(fixtures::readFile(path) == sample);
}

// What ERASE cannot keep, UNERASE cannot give back: the bytes a store zeros,
// after the free-space entry in its block and past the last entry of each
// block it writes. Every other byte comes back.
TEST(Unerase, OnlyWhatAStoreZerosStaysLost) {
  ImageBuilder image = filesUpTo(30);
  for (int i = 31; i < 2 * kFcbsPerBlock; ++i)
    image.setEntry(i, makeFCB("GHOST", kGoneFile, 0x7777, 0xEEEE, 0xEEEE, 0xEEEE, {9, 9, 9}));
  for (int b : {1, 2}) {
    Block block = image.block(b);
    std::fill(block.begin() + kFcbsPerBlock * kFcbSize, block.end(), 0x5A);
    image.setBlock(b, block);
  }
  TempDir dir;
  const std::string path = dir / "disk.dsk";
  image.save(path);
  const std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
  ASSERT_EQ(runTool("ERASE", {"FILE10"}, env).status, 0);
  ASSERT_EQ(runTool("UNERASE", {"FILE10"}, env).status, 0);
  // Block 1 from the end of the free-space entry (entry 30) on; block 2,
  // after the free-space entry's block, is not written.
  ImageBuilder want = image;
  Block one = want.block(1);
  std::fill(one.begin() + 31 * kFcbSize, one.end(), 0);
  want.setBlock(1, one);
  EXPECT_TRUE(fixtures::readFile(path) == want.bytes());
}

testing::InProcess unerase(MemoryDrive& drive, const std::string& name) {
  return testing::runInProcess(unerase::main, drive, {"UNERASE", name});
}

TEST(Unerase, FailedDirectoryWriteOrFlushIsReported) {
  MemoryDrive drive(oneDeleted().bytes());
  drive.failWrites(0, 0, 3, 3, kStatusWriteProtected); // block 1, first half
  testing::InProcess r = unerase(drive, "OLDA");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
  EXPECT_TRUE(drive.image == oneDeleted().bytes());

  MemoryDrive flaky(oneDeleted().bytes());
  flaky.flushStatus = kStatusIoError;
  r = unerase(flaky, "OLDA");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
}

// A volume of filesUpTo(hole) with the file at `entry` erased, remains of
// an older directory after the free-space entry; the files listed, and the
// one UNERASE brings back.
struct Cut {
  std::string what;
  ImageBuilder image{0};
  std::string name;
  std::map<std::string, std::string> before, added;
};

std::vector<Cut> cuts() {
  std::vector<Cut> all;
  for (const auto& [entry, hole] : std::vector<std::pair<int, int>>{
           {18, 20}, {19, 21}, {20, 22}, {38, 40}, {39, 41}, {57, 59}, {58, 60}, {59, 61}, {19, 40}}) {
    Cut c;
    c.what = "UNERASE at entry " + std::to_string(entry) + ", free-space entry " + std::to_string(hole);
    c.image = filesUpTo(hole);
    for (int i = hole + 1; i < 2 * kFcbsPerBlock; ++i)
      c.image.setEntry(i, makeFCB("GHOST", kGoneFile, 0x7777, 0xEEEE, 0xEEEE, 0xEEEE, {9, 9, 9}));
    c.before = *testing::listedFiles(c.image.bytes());
    EOS_FCB fcb = c.image.entry(entry);
    c.name = std::string(nameChars(fcb.fileName));
    fcb.status |= kDeleted;
    c.image.setEntry(entry, fcb);
    c.added[c.name] = c.before.at(c.name);
    c.before.erase(c.name);
    all.push_back(c);
  }
  return all;
}

TEST(Unerase, PowerCutAtAnyPointLeavesASoundVolume) {
  for (const Cut& c : cuts()) {
    MemoryDrive drive(c.image.bytes());
    ASSERT_EQ(unerase(drive, c.name).status, 0) << c.what;
    std::map<std::string, std::string> all = c.before;
    all.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(testing::listedFiles(drive.image), all) << c.what;
    int images = 0;
    testing::forEachPowerCutImage(c.image.bytes(), drive.events, [&](const std::vector<uint8_t>& image) {
      ++images;
      EXPECT_EQ(testing::soundness(image, c.before, c.added, {}), "") << c.what << ", image " << images;
    });
    EXPECT_GE(images, 2) << c.what;
  }
}

TEST(Unerase, RunStoppedAtEveryWriteLeavesASoundVolume) {
  for (const Cut& c : cuts()) {
    for (int n = 0;; ++n) {
      MemoryDrive drive(c.image.bytes());
      drive.writesLeft = n;
      const int status = unerase(drive, c.name).status;
      EXPECT_EQ(testing::soundness(drive.image, c.before, c.added, {}), "") << c.what << ", writes cut after " << n;
      if (status == 0) {
        EXPECT_EQ(testing::listedFiles(drive.image)->count(c.name), 1u) << c.what;
        break;
      }
      ASSERT_LT(n, 20) << c.what << " never finished";
    }
  }
}

// Every damaged image, as it is and with its first file marked deleted:
// UNERASE ends with 0 or 1 and a message, never by a crash, keeps the
// image's size, and leaves an image it refused as it was.
TEST(Unerase, DamagedImagesNeverCrashAndRefusalsChangeNothing) {
  for (const fixtures::DamagedImage& damaged : fixtures::damagedImages()) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> variants{{"as it is", damaged.bytes}};
    try {
      ImageBuilder marked(0, damaged.layout);
      marked.bytes() = damaged.bytes;
      EOS_FCB fcb = marked.entry(3);
      if (!fcb.isFreeSpace()) {
        fcb.status |= kDeleted;
        marked.setEntry(3, fcb);
        variants.emplace_back("its entry 3 deleted", marked.bytes());
      }
    } catch (const std::out_of_range&) {
      // too short to hold directory block 1
    }
    for (const auto& [how, bytes] : variants) {
      const std::string what = damaged.name + ", " + how;
      TempDir dir;
      const std::string path = dir / damaged.fileName;
      fixtures::writeFile(path, bytes);
      std::map<std::string, std::string> env{{"EOS_DRIVE", path}};
      if (!damaged.setting.empty())
        env["EOS_MEDIUM"] = damaged.setting;
      for (const std::string name : {"LETTERA", "NOSUCHA"}) {
        const std::vector<uint8_t> before = fixtures::readFile(path);
        const auto r = runTool("UNERASE", {name}, env, dir.path());
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << " " << name << ": " << r.status << "\n" << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << " " << name << "\n" << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << " " << name << "\n" << r.err;
        const std::vector<uint8_t> after = fixtures::readFile(path);
        EXPECT_EQ(after.size(), before.size()) << what << " " << name;
        if (r.status != 0) {
          EXPECT_NE(r.out, "") << what << " " << name;
          EXPECT_TRUE(after == before) << what << " " << name << ": refused, yet changed";
        }
      }
    }
  }
}

} // namespace
} // namespace eos
