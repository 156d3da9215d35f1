// SQUEEZE as a user runs it, on image files in a temporary folder: what it
// prints and leaves, byte for byte; volumes churned by many STOWs and
// ERASEs on every medium, whose files it keeps as FETCH gave them while
// their blocks end up in one run; refusals that leave the image as it was;
// runs killed at every write; the flushes around the rename; the damaged
// images; and the programs that waited for the image meanwhile, eosfs
// among them, which go on with the new image.
#include "damaged.h"
#include "eosdir.h"
#include "erase.h"
#include "filestore.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "mount.h"
#include "readblk.h"
#include "runner.h"
#include "squeeze.h"
#include "stow.h"
#include "volcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::RunResult;
using testing::runTool;
using testing::TempDir;

using Env = std::map<std::string, std::string>;

const std::string kUsage = "SQUEEZE 1.00 - ADAM EOS disk and text tools\n\n"
                           "Usage: SQUEEZE [-t]\n\n"
                           "Moves the files to lie end to end after the directory, drops the\n"
                           "deleted entries and leaves every other block in one free run.\n"
                           "-t option trims each file to the blocks it uses\n\n";
const std::string kUnsafe =
    "Not squeezed: moving files whose runs overlap or lie outside the volume could destroy data\n";
const std::string kWouldStay = "Not squeezed: SQUEEZE sets right only the free space, deleted entries and files "
                               "that use more blocks than they have; CHKVOL tells what helps with the rest\n";

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed * 41 + i * 7 + i / 1021);
  return s;
}

// Writes data across whole blocks from block `first` on, the last padded
// with zeros.
void fill(ImageBuilder& image, int first, const std::string& data) {
  for (size_t at = 0, n = static_cast<size_t>(first); at < data.size(); at += kBlockSize, ++n) {
    Block b{};
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), std::min<size_t>(kBlockSize, data.size() - at),
                b.begin());
    image.setBlock(static_cast<int>(n), b);
  }
}

// A volume SQ whose entries from 3 on are `files`, then the free-space
// entry; nothing after it.
ImageBuilder volumeOf(const std::vector<EOS_FCB>& files, uint32_t freeStart, uint16_t freeCount, int blocks = 160,
                      int dirBlocks = 1, Medium medium = Medium::Disk) {
  ImageBuilder image = ImageBuilder::volume("SQ", blocks, dirBlocks, medium);
  int n = 3;
  for (const EOS_FCB& f : files)
    image.setEntry(n++, f);
  image.setEntry(n, makeFCB("BLOCKS LEFT", kFreeSpace, freeStart, freeCount, 0, 0));
  return image;
}

// What the programs see on a volume: the directory, the check, and the
// listed files in directory order with their bytes as FETCH copies them
// (none where a block cannot be read).
struct Seen {
  bool loads = false;
  Directory dir{};
  VolumeCheck check;
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
};


Seen see(const std::vector<uint8_t>& image, Medium medium) {
  Seen seen;
  MemoryDrive drive(image, medium);
  testing::ScopedSectorService use(drive);
  Block buffer{};
  if (readDirectory(seen.dir, buffer, DirReport::Silent) != 1)
    return seen;
  seen.loads = true;
  seen.check = checkVolume(seen.dir, imageBlocks(medium, static_cast<int64_t>(image.size())));
  const int hole = findFreeSpace(seen.dir);
  for (int i = 3; i < hole; ++i) {
    const EOS_FCB& fcb = seen.dir[i];
    if (fcb.isDeleted())
      continue;
    std::optional<std::string> data = std::string();
    for (uint32_t b = 0; b < fcb.blocksUsed && data; ++b) {
      if (readBlock(fileBlock(fcb, b), buffer) != 0)
        data.reset();
      else
        data->append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytesInBlock(fcb, b)));
    }
    seen.files.emplace_back(std::string(nameChars(fcb.fileName)), data);
  }
  return seen;
}

using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The files' names and sizes, for a failure's message.
std::string summary(const Files& files) {
  std::string s;
  for (const auto& [fileName, data] : files)
    s += fileName + (data ? " (" + std::to_string(data->size()) + " bytes) " : " (unreadable) ");
  return s;
}

std::string findingLines(const Seen& seen) {
  std::string lines;
  for (const Finding& f : seen.check.findings)
    lines += f.text + "\n";
  return lines;
}

// A squeezed volume, against the volume it came from: it loads and the
// check calls it sound; it lists the same files in the same order, each
// with the bytes it had and every field of its entry but its run as it
// was; the runs lie end to end from the block after the directory in the
// order of the entries, each of the blocks it had (trim: it uses); one
// free-space entry follows the last file and holds every other block of
// the volume, which are zero.
void expectSqueezed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, Medium medium, bool trim,
                    const std::string& what) {
  SCOPED_TRACE(what);
  const Seen old = see(before, medium), now = see(after, medium);
  ASSERT_TRUE(now.loads);
  EXPECT_TRUE(now.check.sound()) << findingLines(now);
  EXPECT_TRUE(now.files == old.files) << summary(now.files) << "\nbefore: " << summary(old.files);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(now.dir[i], old.dir[i]) << i;
  const int dirBlocks = now.dir[0].status & 0x7F;
  const int hole = findFreeSpace(now.dir);
  ASSERT_EQ(hole, 3 + static_cast<int>(now.files.size()));
  // The old files in directory order, to pair with the new entries.
  std::vector<EOS_FCB> oldFiles;
  for (int i = 3; i < findFreeSpace(old.dir); ++i)
    if (!old.dir[i].isDeleted())
      oldFiles.push_back(old.dir[i]);
  uint32_t next = static_cast<uint32_t>(dirBlocks) + 1;
  for (int i = 3; i < hole; ++i) {
    EOS_FCB was = oldFiles[static_cast<size_t>(i - 3)], is = now.dir[i];
    EXPECT_FALSE(is.isDeleted());
    EXPECT_EQ(is.blocksAllocated, trim ? was.blocksUsed : std::max(was.blocksAllocated, was.blocksUsed)) << i;
    EXPECT_EQ(is.startBlock, next) << nameChars(is.fileName);
    next += is.blocksAllocated;
    was.startBlock = is.startBlock;
    was.blocksAllocated = is.blocksAllocated;
    EXPECT_EQ(is, was) << "entry " << i << " changed beyond its run";
  }
  const EOS_FCB& free = now.dir[hole];
  EXPECT_EQ(free.startBlock, next);
  EXPECT_EQ(free.startBlock + free.blocksAllocated, now.dir[0].blocksAllocated);
  MemoryDrive drive(after, medium);
  testing::ScopedSectorService use(drive);
  Block b{};
  for (uint32_t n = free.startBlock; n < free.startBlock + free.blocksAllocated; ++n) {
    ASSERT_EQ(readBlock(static_cast<int16_t>(n), b), 0) << n;
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) << "free block " << n;
  }
}

class SqueezeTest : public ::testing::Test {
protected:
  std::string path() const { return dir / name; }
  Env env() const { return {{"EOS_DRIVE", path()}}; }
  RunResult squeeze(const std::vector<std::string>& args, Env extra = {}) {
    Env e = env();
    e.insert(extra.begin(), extra.end());
    return runTool("SQUEEZE", args, e, dir.path());
  }
  std::vector<uint8_t> image() const { return fixtures::readFile(path()); }
  // The folder holds the image and nothing else: no temporary image left.
  void expectAlone() const { EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{name}); }

  TempDir dir;
  std::string name = "disk.dsk";
};

// Files A (blocks 2-3), the deleted OLD (4-6), BX (7) and CY (8-11, of
// which it uses 8 and 9); what lies in blocks a file has but does not use,
// and in the free space, is not zero.
ImageBuilder withHoles() {
  ImageBuilder image = volumeOf({makeFCB("A", kUserFile, 2, 2, 2, 476, {86, 5, 14}),
                                 makeFCB("OLD", kUserFile | kDeleted, 4, 3, 3, 1024),
                                 makeFCB("BX", kUserFile | 0x20, 7, 1, 1, 100, {1, 2, 3}),
                                 makeFCB("CY", kUserFile, 8, 4, 2, 76, {87, 1, 2})},
                                12, 148);
  fill(image, 2, content(1500, 1));
  fill(image, 4, content(3072, 9));
  fill(image, 7, content(100, 2));
  fill(image, 8, content(1100, 3) + std::string(948, 'x') + content(2048, 4));
  fill(image, 40, content(1024, 5));
  return image;
}

// The squeeze of withHoles: A stays, BX and CY move down, OLD is gone; -t
// cuts CY to its two blocks.
ImageBuilder withHolesSqueezed(bool trim) {
  const uint16_t cy = trim ? 2 : 4;
  ImageBuilder image = volumeOf({makeFCB("A", kUserFile, 2, 2, 2, 476, {86, 5, 14}),
                                 makeFCB("BX", kUserFile | 0x20, 4, 1, 1, 100, {1, 2, 3}),
                                 makeFCB("CY", kUserFile, 5, cy, 2, 76, {87, 1, 2})},
                                5u + cy, static_cast<uint16_t>(155 - cy));
  fill(image, 2, content(1500, 1));
  fill(image, 4, content(100, 2));
  fill(image, 5, (content(1100, 3) + std::string(948, 'x') + content(2048, 4)).substr(0, cy * size_t{kBlockSize}));
  return image;
}

struct Golden {
  std::string what;
  ImageBuilder before{0};
  std::vector<std::string> args;
  std::string out, err;
  int status;
  std::optional<ImageBuilder> after; // none: the image as it was, byte for byte
};

// The lines of the check on a volume, as SQUEEZE prints them when it refuses.
std::string checkLines(const ImageBuilder& image) { return findingLines(see(image.bytes(), Medium::Disk)); }

TEST_F(SqueezeTest, GoldenRuns) {
  std::vector<Golden> cases;
  cases.push_back({"files move down past a deleted entry, which is dropped", withHoles(), {},
                   "Moved BX          from block 7 to block 4, 1 block\n"
                   "Moved CY          from block 8 to block 5, 4 blocks\n"
                   "Deleted entries dropped: 1\n"
                   "Blocks Free before: 148\n"
                   "Blocks Free after : 151\n",
                   "", 0, withHolesSqueezed(false)});
  cases.push_back({"-t trims a file to the blocks it uses", withHoles(), {"-t"},
                   "Moved BX          from block 7 to block 4, 1 block\n"
                   "Moved CY          from block 8 to block 5, 2 blocks (had 4)\n"
                   "Deleted entries dropped: 1\n"
                   "Blocks Free before: 148\n"
                   "Blocks Free after : 153\n",
                   "", 0, withHolesSqueezed(true)});
  {
    ImageBuilder slack = volumeOf({makeFCB("NOTESA", kUserFile, 2, 3, 2, 10)}, 5, 155);
    fill(slack, 2, content(1034, 6) + std::string(1014, 'y') + content(1024, 7));
    ImageBuilder trimmed = volumeOf({makeFCB("NOTESA", kUserFile, 2, 2, 2, 10)}, 4, 156);
    fill(trimmed, 2, content(1034, 6) + std::string(1014, 'y'));
    cases.push_back({"-T trims a file where it is", slack, {"-T"},
                     "Trimmed NOTESA      at block 2 to 2 blocks (had 3)\n"
                     "Blocks Free before: 155\n"
                     "Blocks Free after : 156\n",
                     "", 0, trimmed});
    cases.push_back({"a squeezed volume is left as it is", slack, {},
                     "Blocks Free before: 155\n"
                     "Blocks Free after : 155\n",
                     "", 0, std::nullopt});
  }
  {
    // A was rewritten through the mount: its entry stays, its run lies past B's.
    ImageBuilder mixed = volumeOf({makeFCB("A", kUserFile, 10, 2, 2, 1024), makeFCB("B", kUserFile, 2, 3, 3, 5),
                                   makeFCB("GONE", kUserFile | kDeleted, 5, 5, 5, 1024)},
                                  12, 148);
    fill(mixed, 10, content(2048, 8));
    fill(mixed, 2, content(2053, 9));
    ImageBuilder squeezed =
        volumeOf({makeFCB("A", kUserFile, 2, 2, 2, 1024), makeFCB("B", kUserFile, 4, 3, 3, 5)}, 7, 153);
    fill(squeezed, 2, content(2048, 8));
    fill(squeezed, 4, content(2053, 9));
    cases.push_back({"the runs follow the entries' order", mixed, {},
                     "Moved A           from block 10 to block 2, 2 blocks\n"
                     "Moved B           from block 2 to block 4, 3 blocks\n"
                     "Deleted entries dropped: 1\n"
                     "Blocks Free before: 148\n"
                     "Blocks Free after : 153\n",
                     "", 0, squeezed});
  }
  {
    // A stopped store can leave a count that disagrees; the squeeze counts anew.
    ImageBuilder wrong = volumeOf({makeFCB("A", kUserFile, 2, 1, 1, 1024), makeFCB("B", kUserFile, 4, 1, 1, 1024)},
                                  5, 100);
    fill(wrong, 2, content(1024, 1));
    fill(wrong, 4, content(1024, 2));
    ImageBuilder right = volumeOf({makeFCB("A", kUserFile, 2, 1, 1, 1024), makeFCB("B", kUserFile, 3, 1, 1, 1024)},
                                  4, 156);
    fill(right, 2, content(1024, 1));
    fill(right, 3, content(1024, 2));
    cases.push_back({"a free-space count that disagrees is counted anew", wrong, {},
                     "Moved B           from block 4 to block 3, 1 block\n"
                     "Blocks Free before: 100\n"
                     "Blocks Free after : 156\n",
                     "", 0, right});
  }
  {
    // A says it uses two blocks of its one: FETCH copies block 3 too.
    ImageBuilder over = volumeOf({makeFCB("A", kUserFile, 2, 1, 2, 1024), makeFCB("B", kUserFile, 3, 1, 1, 1024)},
                                 4, 156);
    fill(over, 2, content(2048, 1));
    ImageBuilder grown = volumeOf({makeFCB("A", kUserFile, 2, 2, 2, 1024), makeFCB("B", kUserFile, 4, 1, 1, 1024)},
                                  5, 155);
    fill(grown, 2, content(2048, 1));
    fill(grown, 4, content(2048, 1).substr(1024));
    cases.push_back({"a file using more blocks than it has keeps what FETCH copies", over, {},
                     "Extended A           at block 2 to the 2 blocks it uses (had 1)\n"
                     "Moved B           from block 3 to block 4, 1 block\n"
                     "Blocks Free before: 156\n"
                     "Blocks Free after : 155\n",
                     "", 0, grown});
  }
  {
    ImageBuilder overlap = volumeOf({makeFCB("A", kUserFile, 2, 3, 3, 1024), makeFCB("OLD", kDeleted, 9, 2, 2, 1),
                                     makeFCB("B", kUserFile, 4, 2, 2, 1024)},
                                    11, 149);
    cases.push_back({"overlapping runs are refused with the check's lines", overlap, {},
                     checkLines(overlap) + kUnsafe, "", 1, std::nullopt});
    ImageBuilder outside = volumeOf({makeFCB("OLD", kDeleted, 2, 2, 2, 1), makeFCB("A", kUserFile, 158, 5, 5, 1024)},
                                    163, 0);
    cases.push_back({"a run past the volume is refused", outside, {"-t"}, checkLines(outside) + kUnsafe, "", 1,
                     std::nullopt});
    ImageBuilder twice = volumeOf({makeFCB("A", kUserFile, 2, 1, 1, 1024), makeFCB("OLD", kDeleted, 3, 2, 2, 1),
                                   makeFCB("A", kUserFile, 5, 1, 1, 1024)},
                                  6, 154);
    cases.push_back({"a name listed twice is refused: the squeeze would leave it", twice, {},
                     checkLines(twice) + kWouldStay, "", 1, std::nullopt});
  }
  const ImageBuilder zeros(160);
  cases.push_back({"no EOS directory", zeros, {}, "Not an EOS directory!\n",
                   "SQUEEZE: " + path() + " is no EOS image: block 1 does not hold an EOS directory\n", 1,
                   std::nullopt});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-x"}, {"t"}, {"-t", "-t"}, {"-tt"}})
    cases.push_back({"usage: " + args[0], withHoles(), args, kUsage, "", 2, std::nullopt});
  cases.push_back({"--help", withHoles(), {"--help"},
                   kUsage + "EOS_DRIVE: the image of drive 0; EOS_MEDIUM: disk or datapack, if its name and size "
                            "do not tell\n",
                   "", 0, std::nullopt});
  cases.push_back({"--version", withHoles(), {"--version"},
                   "SQUEEZE 1.00 - ADAM EOS disk and text tools\n", "", 0, std::nullopt});

  for (const Golden& c : cases) {
    SCOPED_TRACE(c.what);
    c.before.save(path());
    const RunResult r = squeeze(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    const std::vector<uint8_t> after = image();
    if (c.after) {
      EXPECT_TRUE(after == c.after->bytes());
      expectSqueezed(c.before.bytes(), after, Medium::Disk, !c.args.empty(), c.what);
    } else {
      EXPECT_TRUE(after == c.before.bytes());
    }
    expectAlone();
  }
}

TEST_F(SqueezeTest, DriveNotReadyAndImagesNoWriterTakes) {
  RunResult r = runTool("SQUEEZE", {}, {}, dir.path());
  EXPECT_EQ(r.out, "Error reading block: 1, errcode=128\n");
  EXPECT_EQ(r.err,
            "SQUEEZE: drive not ready: EOS_DRIVE is not set; set EOS_DRIVE to the path of an EOS disk or data-pack "
            "image\n");
  EXPECT_EQ(r.status, 1);

  // An image of no medium's size, as every writer refuses it.
  std::vector<uint8_t> odd = withHoles().bytes();
  odd.resize(200000, 'Z');
  fixtures::writeFile(path(), odd);
  r = squeeze({});
  EXPECT_EQ(r.out, "Error reading block: 1, errcode=128\n");
  EXPECT_EQ(r.err, "SQUEEZE: drive not ready: " + path() +
                       " is 200000 bytes, not the size of an EOS disk image (163,840, 327,680, 737,280 or "
                       "1,474,560 bytes) or data pack (262,144 bytes); set EOS_MEDIUM to disk or datapack to write "
                       "to it all the same\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(image() == odd);
  expectAlone();

  // Told the medium, it squeezes it; the bytes past the last whole track stay.
  r = squeeze({}, {{"EOS_MEDIUM", "disk"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<uint8_t> expected = withHolesSqueezed(false).bytes();
  expected.resize(odd.size());
  std::copy(odd.begin() + 163840, odd.end(), expected.begin() + 163840);
  EXPECT_TRUE(image() == expected);
}

TEST_F(SqueezeTest, ABlockDeviceIsRefusedWithTheAdviceToCopyIt) {
  const std::string device = dir / "floppy";
  if (::mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "no block device can be made here: " << std::strerror(errno);
  const RunResult r = runTool("SQUEEZE", {}, {{"EOS_DRIVE", device}});
  EXPECT_EQ(r.out, device + " is a device: SQUEEZE works on an image file; copy the device to one first (dd if=" +
                       device + " of=volume.dsk), then squeeze that\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(SqueezeTest, TheImageKeepsItsPermissionBitsAndALinkToItStays) {
  withHoles().save(dir / "real.dsk");
  ASSERT_EQ(::chmod((dir / "real.dsk").c_str(), 0604), 0);
  ASSERT_EQ(::symlink("real.dsk", path().c_str()), 0);
  const RunResult r = squeeze({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  struct stat link {}, real {};
  ASSERT_EQ(::lstat(path().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  ASSERT_EQ(::stat((dir / "real.dsk").c_str(), &real), 0);
  EXPECT_EQ(real.st_mode & 07777, 0604u);
  EXPECT_TRUE(fixtures::readFile(dir / "real.dsk") == withHolesSqueezed(false).bytes());
  EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"disk.dsk", "real.dsk"}));
}

TEST_F(SqueezeTest, AFolderThatCannotTakeTheNewImageLeavesTheOldOne) {
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind here";
  withHoles().save(path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  testing::RunLimits limits;
  limits.permissionsBind = true;
  const RunResult r = runTool("SQUEEZE", {}, env(), dir.path(), "", limits);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(r.out, "Error writing the new image: the image is as it was\n");
  EXPECT_EQ(r.err, "SQUEEZE: cannot write " + path() + ": Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(image() == withHoles().bytes());
  expectAlone();
}

// A volume after many STOWs and ERASEs in random order (a fixed seed), run
// in process: files of every size, empty ones among them, stored into
// deleted entries and the free space, until the volume or the directory
// is full; some erased in the middle, some at the end.
std::vector<uint8_t> churned(int blocks, int dirBlocks, Medium medium, unsigned seed) {
  MemoryDrive drive(ImageBuilder::volume("CHURN", blocks, dirBlocks, medium).bytes(), medium);
  TempDir host;
  std::mt19937 random(seed);
  std::vector<std::string> listed;
  const unsigned largest = static_cast<unsigned>(blocks) * kBlockSize / 12;
  for (int op = 0, serial = 0; op < 160; ++op) {
    if (listed.empty() || random() % 5 < 3) {
      const std::string name = "F" + std::to_string(serial++);
      const unsigned size = random() % 6 == 0 ? 0 : random() % 3 == 0 ? random() % largest : random() % 5000;
      testing::writeText(host / name, content(size, static_cast<unsigned>(serial)));
      if (testing::runInProcess(stow::main, drive, {"STOW", host / name}).status == 0)
        listed.push_back(name);
    } else {
      const size_t victim = random() % listed.size();
      EXPECT_EQ(testing::runInProcess(erase::main, drive, {"ERASE", listed[victim]}).status, 0);
      listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
  // And at the end two files among the others, whose entries stay deleted.
  for (size_t victim : {size_t{0}, listed.size() / 2})
    if (victim + 1 < listed.size()) {
      EXPECT_EQ(testing::runInProcess(erase::main, drive, {"ERASE", listed[victim]}).status, 0);
      listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  return drive.image;
}

// The names CATALOG lists, in its order.
std::vector<std::string> catalogNames(const RunResult& listing) {
  std::vector<std::string> names;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() >= 20 && line[0] == ' ' && line[2] == ' ')
      names.push_back(line.substr(9, 11));
  return names;
}

TEST_F(SqueezeTest, AfterManyStowsAndErasesEveryFileIsAsFetchGaveIt) {
  const struct {
    int blocks, dirBlocks;
    Medium medium;
    const char* file;
  } volumes[] = {
      {160, 2, Medium::Disk, "disk.dsk"},  {320, 3, Medium::Disk, "disk.dsk"},   {720, 4, Medium::Disk, "big.dsk"},
      {1440, 4, Medium::Disk, "huge.dsk"}, {256, 2, Medium::DataPack, "pack.ddp"},
  };
  for (const auto& v : volumes) {
    for (unsigned seed : {1u, 2u}) {
      for (const bool trim : {false, true}) {
        const std::string what = std::string(v.file) + " of " + std::to_string(v.blocks) + " blocks, seed " +
                                 std::to_string(seed) + (trim ? ", -t" : "");
        SCOPED_TRACE(what);
        name = v.file;
        const std::vector<uint8_t> before = churned(v.blocks, v.dirBlocks, v.medium, seed + 17 * v.blocks);
        const Seen old = see(before, v.medium);
        ASSERT_TRUE(old.check.sound()) << findingLines(old);
        ASSERT_GT(old.check.deleted, 0);
        fixtures::writeFile(path(), before);
        TempDir fetchedBefore, fetchedAfter;
        ASSERT_EQ(runTool("FETCH", {"*"}, env(), fetchedBefore.path()).status, 0);
        const RunResult listedBefore = runTool("CATALOG", {}, env());

        const RunResult r = squeeze(trim ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Deleted entries dropped: " + std::to_string(old.check.deleted) + "\n"),
                  std::string::npos)
            << r.out;
        expectAlone();
        const std::vector<uint8_t> after = image();
        ASSERT_EQ(after.size(), before.size());
        expectSqueezed(before, after, v.medium, trim, what);

        ASSERT_EQ(runTool("FETCH", {"*"}, env(), fetchedAfter.path()).status, 0);
        EXPECT_TRUE(testing::readDir(fetchedAfter.path()) == testing::readDir(fetchedBefore.path()))
            << "FETCH '*' copies other files";
        const RunResult listedAfter = runTool("CATALOG", {}, env());
        EXPECT_EQ(catalogNames(listedAfter), catalogNames(listedBefore));
        const Seen now = see(after, v.medium);
        const std::string freeLine =
            "Blocks Free after : " + std::to_string(now.dir[findFreeSpace(now.dir)].blocksAllocated) + "\n";
        EXPECT_NE(listedAfter.out.find("Blocks Free     : " +
                                       std::to_string(now.dir[findFreeSpace(now.dir)].blocksAllocated) + "\n"),
                  std::string::npos);
        EXPECT_EQ(r.out.substr(r.out.size() - freeLine.size()), freeLine);

        // A second squeeze finds nothing to do and leaves the image alone.
        const RunResult again = squeeze(trim ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out.find("Moved"), std::string::npos) << again.out;
        EXPECT_TRUE(image() == after);
        ::unlink(path().c_str());
      }
    }
  }
}

TEST_F(SqueezeTest, SqueezedVolumesTakeStowsAndErasesAsBefore) {
  fixtures::writeFile(path(), churned(160, 2, Medium::Disk, 99));
  ASSERT_EQ(squeeze({"-t"}).status, 0);
  // The whole free run takes one file.
  const Seen squeezed = see(image(), Medium::Disk);
  const uint16_t free = squeezed.dir[findFreeSpace(squeezed.dir)].blocksAllocated;
  ASSERT_GT(free, 2);
  const std::string big = content(size_t{free} * kBlockSize - 5, 3);
  testing::writeText(dir / "BIG", big);
  const RunResult stow = runTool("STOW", {"BIG"}, env(), dir.path());
  EXPECT_EQ(stow.status, 0);
  EXPECT_NE(stow.out.find("[OK]\n"), std::string::npos) << stow.out;
  ::unlink((dir / "BIG").c_str());
  EXPECT_EQ(see(image(), Medium::Disk).check.findings.size(), 0u);
  ASSERT_EQ(runTool("ERASE", {"BIG"}, env()).status, 0);
  const Seen erased = see(image(), Medium::Disk);
  EXPECT_TRUE(erased.check.sound()) << findingLines(erased);
  EXPECT_EQ(erased.dir[findFreeSpace(erased.dir)].blocksAllocated, free);
}

// A file rewritten through eosfs keeps its entry and takes a run after the
// others; its old run becomes a deleted entry after them all. Once squeezed,
// the last entry holds the last run, so that ERASE of the last file gives
// back only its own blocks.
TEST_F(SqueezeTest, AfterASqueezeErasingTheLastFileFreesOnlyItsBlocks) {
  ImageBuilder rewritten = volumeOf({makeFCB("A", kUserFile, 4, 1, 1, 1024), makeFCB("B", kUserFile, 3, 1, 1, 1024),
                                     makeFCB("A", kUserFile | kDeleted, 2, 1, 1, 1024)},
                                    5, 155);
  fill(rewritten, 4, content(1024, 1));
  fill(rewritten, 3, content(1024, 2));
  fill(rewritten, 2, content(1024, 3));
  rewritten.save(path());
  ASSERT_EQ(squeeze({}).status, 0);
  ASSERT_EQ(runTool("ERASE", {"B"}, env()).status, 0);
  const Seen erased = see(image(), Medium::Disk);
  EXPECT_TRUE(erased.check.sound()) << findingLines(erased);
  EXPECT_TRUE(erased.files == (Files{{"A", content(1024, 1)}})) << summary(erased.files);
  EXPECT_EQ(erased.dir[findFreeSpace(erased.dir)].startBlock, 3u);
}

// The damaged images: SQUEEZE refuses one and leaves it byte for byte, or
// squeezes it, keeping every listed file's bytes and leaving the check
// sound. A sound one it squeezes; an unsafe one it refuses.
TEST_F(SqueezeTest, DamagedImagesAreRefusedUntouchedOrSqueezedSound) {
  const auto images = fixtures::damagedImages();
  int squeezed = 0, refused = 0;
  for (const auto& d : images) {
    SCOPED_TRACE(d.name);
    TempDir folder;
    const std::string file = folder / d.fileName;
    fixtures::writeFile(file, d.bytes);
    Env e{{"EOS_DRIVE", file}};
    if (!d.setting.empty())
      e["EOS_MEDIUM"] = d.setting;
    // The medium the programs take it for, which may not be its layout.
    const Medium medium = !d.setting.empty() ? (d.setting == "datapack" ? Medium::DataPack : Medium::Disk)
                          : d.fileName.size() >= 4 && d.fileName.substr(d.fileName.size() - 4) == ".ddp"
                              ? Medium::DataPack
                          : d.bytes.size() == kDataPackSize ? Medium::DataPack
                                                            : Medium::Disk;
    const Seen old = see(d.bytes, medium);
    const RunResult r = runTool("SQUEEZE", {}, e, folder.path());
    // A writer's drive refuses an image of no size of its medium.
    const bool driveRefused = r.out == "Error reading block: 1, errcode=128\n";
    const std::vector<uint8_t> after = fixtures::readFile(file);
    EXPECT_EQ(testing::listDir(folder.path()), std::vector<std::string>{d.fileName});
    if (r.status != 0) {
      ++refused;
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(after == d.bytes);
      EXPECT_FALSE(r.out.empty());
      if (old.loads && !driveRefused) {
        EXPECT_FALSE(old.check.sound()) << r.out << r.err;
        if (old.check.unsafe()) {
          EXPECT_EQ(r.out, findingLines(old) + kUnsafe);
        }
      }
      continue;
    }
    ++squeezed;
    ASSERT_TRUE(old.loads) << r.out;
    EXPECT_FALSE(old.check.unsafe());
    const Seen now = see(after, medium);
    EXPECT_TRUE(now.check.sound()) << findingLines(now);
    EXPECT_TRUE(now.files == old.files) << summary(now.files) << "\nbefore: " << summary(old.files);
    for (const auto& [fileName, data] : old.files)
      EXPECT_TRUE(data.has_value()) << fileName << " could not be read, yet the squeeze went on";
    EXPECT_EQ(after.size(), d.bytes.size());
  }
  EXPECT_GT(squeezed, 0);
  EXPECT_GT(refused, 0);
}

// The realpath of a folder, as the syscall log names it.
std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string s = real ? real : path;
  std::free(real);
  return s;
}

TEST_F(SqueezeTest, TheNewImageIsFlushedBeforeTheRenameAndTheFolderAfter) {
  withHoles().save(path());
  Env e = testing::syscallLogEnv(dir / "log");
  const std::string log = dir / "log";
  const RunResult r = squeeze({}, e);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(testing::readText(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << testing::readText(log);
  // The temporary image: "." and the image's name, then the run's own part.
  const std::string temp = lines[1].substr(7, lines[1].find(' ', 7) - 7);
  EXPECT_EQ(temp.rfind(".disk.dsk.", 0), 0u) << temp;
  const std::string folder = realPath(dir.path());
  EXPECT_EQ(lines, (std::vector<std::string>{"fsync " + folder + "/" + temp, "rename " + temp + " disk.dsk",
                                             "fsync " + folder}));
}

TEST_F(SqueezeTest, KilledAtEveryWriteLeavesTheOldImageOrTheNew) {
  const std::vector<uint8_t> old = churned(320, 2, Medium::Disk, 5);
  fixtures::writeFile(path(), old);
  ASSERT_EQ(squeeze({}).status, 0);
  const std::vector<uint8_t> squeezed = image();
  ASSERT_FALSE(squeezed == old);

  bool sawNew = false;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed before call " + std::to_string(n));
    fixtures::writeFile(path(), old);
    Env e = testing::stoppingEnv();
    e["EOS_KILL_AT"] = std::to_string(n);
    const RunResult r = squeeze({}, e);
    const std::vector<uint8_t> now = image();
    if (now == squeezed)
      sawNew = true;
    else
      EXPECT_TRUE(now == old) << "neither the old image nor the new";
    // Once the new image is in place, it stays.
    if (sawNew) {
      EXPECT_TRUE(now == squeezed);
    }
    EXPECT_EQ(runTool("CATALOG", {}, env()).status, 0);
    // A run killed before its rename leaves its temporary image behind.
    for (const std::string& left : testing::listDir(dir.path()))
      if (left != name) {
        EXPECT_EQ(left.rfind(".disk.dsk.", 0), 0u) << left;
        ::unlink((dir / left).c_str());
      }
    if (r.status == 0) {
      EXPECT_TRUE(now == squeezed);
      EXPECT_GE(n, 4); // a write at least, the flush, the rename, the folder's flush
      break;
    }
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    ASSERT_LT(n, 50) << "SQUEEZE never finished";
  }
}

// SQUEEZE stopped just before it renames the new image over the old one,
// holding the old one's lock; the run given is started then, waits for the
// lock, and gets it once SQUEEZE has ended.
RunResult runWhileSqueezing(const std::string& image, const std::string& program,
                            const std::vector<std::string>& args, const std::string& cwd) {
  Env e = testing::stoppingEnv();
  e["EOS_STOP_AT"] = "rename";
  e["EOS_DRIVE"] = image;
  testing::Background squeeze("SQUEEZE", {}, e, cwd);
  EXPECT_TRUE(squeeze.stopped());
  testing::Background other(program, args, {{"EOS_DRIVE", image}}, cwd);
  EXPECT_TRUE(other.waitsForTheLock());
  squeeze.resume();
  const RunResult done = squeeze.wait();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  const RunResult waiter = other.wait();
  EXPECT_EQ(waiter.err.find(program + ": waiting for another program using " + image + "\n"), 0u) << waiter.err;
  return waiter;
}

TEST_F(SqueezeTest, ACatalogThatWaitedForTheLockListsTheNewImage) {
  withHoles().save(path());
  const RunResult listing = runWhileSqueezing(path(), "CATALOG", {"-d", "-l"}, dir.path());
  EXPECT_EQ(listing.status, 0) << listing.out << listing.err;
  EXPECT_EQ(listing.out, runTool("CATALOG", {"-d", "-l"}, env()).out);
  EXPECT_EQ(listing.out.find("OLD"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Blocks Free     : 151\n"), std::string::npos) << listing.out;
}

TEST_F(SqueezeTest, AStowThatWaitedForTheLockStoresIntoTheNewImage) {
  withHoles().save(path());
  testing::writeText(dir / "NEW.TXT", content(5000, 11));
  const RunResult stow = runWhileSqueezing(path(), "STOW", {"NEW.TXT"}, dir.path());
  EXPECT_EQ(stow.out, "Copying      NEW.TXT ->     NEW.TXT [OK]\n");
  const Seen now = see(image(), Medium::Disk);
  EXPECT_TRUE(now.check.sound()) << findingLines(now);
  Files expected = see(withHolesSqueezed(false).bytes(), Medium::Disk).files;
  expected.emplace_back("NEW.TXT", content(5000, 11));
  EXPECT_TRUE(now.files == expected) << summary(now.files);
}

// The re-check without SQUEEZE: a FETCH waits for a lock this test holds on
// the image, which is then replaced by another image renamed over it; FETCH
// copies what the new one holds.
TEST_F(SqueezeTest, AFetchThatWaitedWhileTheImageWasReplacedCopiesTheNewOne) {
  ImageBuilder first = ImageBuilder::volume("ONE"), second = ImageBuilder::volume("TWO");
  first.addFile("NOTE", {'o', 'l', 'd'});
  second.addFile("NOTE", {'n', 'e', 'w', '!'});
  first.save(path());
  second.save(dir / "next.dsk");
  const int fd = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  TempDir out;
  testing::Background waiter("FETCH", {"NOTE"}, env(), out.path());
  EXPECT_TRUE(waiter.waitsForTheLock());
  ASSERT_EQ(::rename((dir / "next.dsk").c_str(), path().c_str()), 0);
  ::close(fd);
  const RunResult fetch = waiter.wait();
  EXPECT_EQ(fetch.status, 0) << fetch.out << fetch.err;
  EXPECT_EQ(fetch.err, "FETCH: waiting for another program using " + path() + "\n");
  EXPECT_EQ(testing::readDir(out.path()), (std::map<std::string, std::string>{{"NOTE", "new!"}}));
}

// The case, through the kernel: after many files were removed in
// the mount the free space is in holes too small for a new file; SQUEEZE
// on the mounted image makes it one run, and the mount, which finds the
// new image at its next operation, takes the file and stores it there.
TEST_F(SqueezeTest, AMountSeesTheSqueezedImage) {
  if (const std::string why = testing::whyNoMount(); !why.empty())
    GTEST_SKIP() << why;
  ImageBuilder mounted = ImageBuilder::volume("MOUNTED");
  for (int i = 0; i < 30; ++i)
    mounted.addFile("F" + std::to_string(i), std::vector<uint8_t>(5000, static_cast<uint8_t>(i)));
  mounted.save(path());
  const std::string mnt = dir / "mnt";
  testing::Mount m(path(), mnt);
  ASSERT_TRUE(m.mounted()) << m.log();
  for (int i = 0; i < 29; i += 2)
    ASSERT_EQ(::unlink((mnt + "/F" + std::to_string(i)).c_str()), 0) << i;
  struct statvfs before {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &before), 0);
  const std::string big(20 * 1024, 'B');
  EXPECT_EQ(testing::putFile(mnt + "/BIG", big), ENOSPC);

  const RunResult r = squeeze({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct statvfs after {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree + 15 * 5);
  EXPECT_EQ(testing::putFile(mnt + "/BIG", big), 0);
  EXPECT_EQ(testing::readText(mnt + "/F1"), std::string(5000, 1));
  EXPECT_EQ(testing::readText(mnt + "/BIG"), big);
  EXPECT_EQ(m.unmount(), 0) << m.log();

  // What the mount stored is in the image the name names now.
  TempDir out;
  EXPECT_EQ(runTool("FETCH", {"BIG"}, env(), out.path()).status, 0);
  EXPECT_EQ(testing::readText(out / "BIG"), big);
  const Seen now = see(image(), Medium::Disk);
  EXPECT_TRUE(now.check.sound()) << findingLines(now);
  EXPECT_EQ(now.files.size(), 16u);
}

// The squeeze in process, as the fuzz target runs it: the blocks it builds
// for a memory drive, and the same placed into the image of each medium.
TEST(SqueezeInProcess, TheNewVolumeLiesWhereTheBlockLayerReadsIt) {
  for (const Medium medium : {Medium::Disk, Medium::DataPack}) {
    const int blocks = medium == Medium::Disk ? 160 : 256;
    ImageBuilder image = ImageBuilder::volume("INPROC", blocks, 1, medium);
    image.addFile("A", std::vector<uint8_t>(3000, 'a'));
    const int gone = image.addFile("B", std::vector<uint8_t>(2000, 'b'));
    image.addFile("C", std::vector<uint8_t>(5000, 'c'));
    EOS_FCB b = image.entry(gone);
    b.status |= kDeleted;
    image.setEntry(gone, b);

    MemoryDrive drive(image.bytes(), medium);
    testing::ScopedSectorService use(drive);
    Directory dir{};
    Block buffer{};
    ASSERT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
    squeeze::Squeezed out;
    ::testing::internal::CaptureStdout();
    const int prepared = squeeze::prepare(dir, blocks, false, out);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(prepared, 1);
    EXPECT_EQ(out.blocks.size(), static_cast<size_t>(blocks));
    EXPECT_EQ(out.dropped, 1);
    EXPECT_EQ(out.freeBefore, blocks - 12);
    EXPECT_EQ(out.freeAfter, blocks - 10);
    ASSERT_EQ(out.files.size(), 2u);
    EXPECT_EQ(out.files[1].oldStart, 7u);
    EXPECT_EQ(out.files[1].newStart, 5u);
    std::vector<uint8_t> placed = image.bytes();
    ASSERT_TRUE(squeeze::placeBlocks(out.blocks, medium, placed));
    expectSqueezed(image.bytes(), placed, medium, false, medium == Medium::Disk ? "disk" : "data pack");
    EXPECT_EQ(std::count_if(drive.calls.begin(), drive.calls.end(),
                            [](const testing::SectorCall& c) { return c.op != 'r'; }),
              0)
        << "the squeeze wrote to the drive";
  }
}

TEST(SqueezeInProcess, ABlockThatCannotBeReadStopsTheSqueeze) {
  ImageBuilder image = ImageBuilder::volume("BAD");
  image.addFile("A", std::vector<uint8_t>(3000, 'a'));
  MemoryDrive drive(image.bytes());
  testing::ScopedSectorService use(drive);
  Directory dir{};
  Block buffer{};
  ASSERT_EQ(readDirectory(dir, buffer, DirReport::Silent), 1);
  const BlockPlace three = blockPlace(3);
  drive.failSector(three.head, three.track, three.secondSector, 3, kStatusIoError);
  squeeze::Squeezed out;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(squeeze::prepare(dir, 160, false, out), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error reading block: 3, errcode=32\n");
}

} // namespace
} // namespace eos
