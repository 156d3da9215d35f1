// Every program on damaged and unusual images: the expected message and
// status, the host files afterwards, and the image untouched by the readers
// and by every refusal.
#include "damaged.h"
#include "imagebuilder.h"
#include "mount.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>

namespace eos {
namespace {

using fixtures::damagedImage;
using fixtures::damagedImages;
using testing::runTool;
using testing::TempDir;

// Runs each tool on a set of damaged or unusual images and checks status, stdout, stderr, the host
// files left behind and the image's bytes. The tables with a row per image are held to the count
// of damagedImages(), so an image added there needs a row in each. DamagedTest writes the image,
// sets the environment and runs the tool; its run and check add what must hold for readers and for
// writers. The tables leave out most of stderr, because hint works it out from the program and the
// image.
struct Outcome {
  int status;
  std::string contains; // a piece of stdout
};

struct Exact {
  int status;
  std::string out;
  std::string err = ""; // after what every run on the image says
};

// Judged by name alone. CHKVOL is left out because it writes only with -r, so hint takes a
// separate flag for that run.
bool isWriter(const std::string& program) {
  return program == "STOW" || program == "ERASE" || program == "NEWVOL" || program == "RAWPUT";
}

// PEEK, RAWGET, RAWPUT and NEWVOL are left out because they go by block number and work on a
// damaged directory too: PEEK reads block 0 of "zero-filled" with status 0 and an empty stderr.
// hint must not expect a kWhy line from them.
bool loadsDirectory(const std::string& program) {
  return program == "CATALOG" || program == "FETCH" || program == "STOW" || program == "ERASE" || program == "CHKVOL";
}

// Images whose size is no size of the medium their name and size choose:
// the writers refuse them unless EOS_MEDIUM says what they are, the readers
// say what they take them for.
bool misfit(const fixtures::DamagedImage& image) {
  // A list kept by hand, not worked out from the bytes: an image of odd size that is not named
  // here gets no medium note from hint, and the RAWPUT test expects the write to go through. An
  // image whose odd size is settled by EOS_MEDIUM stays off the list.
  static const std::set<std::string> names = {"empty",           "one-sector-short",      "pack-one-block-short",
                                              "disk-named-pack", "pack-cut-in-directory", "text-file",
                                              "long-text-file"};
  return names.count(image.name) != 0;
}

// The medium the readers take an image for.
Medium readAs(const fixtures::DamagedImage& image) {
  // The layout tells how the image was laid out, which for "disk-named-pack" is not how its .ddp
  // name makes the programs read it. The bytes expected from RAWGET must follow the name.
  return image.name == "disk-named-pack" ? Medium::DataPack : image.layout;
}

// Why the directory of an image cannot be read, after its path, as every
// program that loads it says on stderr; none where it loads, or where the
// drive is not ready.
const std::map<std::string, std::string> kWhy = {
    {"empty", " is no EOS image: at 0 bytes it is too short to hold the directory"},
    {"dir-blocks-0", " holds a damaged EOS directory: its volume entry gives no directory blocks"},
    {"dir-blocks-9",
     " holds a damaged EOS directory: its volume entry gives 9 directory blocks, more than the 8 there can be"},
    {"dir-blocks-127",
     " holds a damaged EOS directory: its volume entry gives 127 directory blocks, more than the 8 there can be"},
    {"no-free-entry", " holds a damaged EOS directory: no free-space entry in directory block 1"},
    {"pack-cut-in-directory", " holds a damaged EOS directory: at 2048 bytes the image ends before directory block 2"},
    {"text-file", " is no EOS image: at 16 bytes it is too short to hold the directory"},
    {"long-text-file", " is no EOS image: it is 5008 bytes, the size of no disk image or data pack, and block 1 does "
                       "not hold an EOS directory"},
    {"zero-filled", " is no EOS image: block 1 does not hold an EOS directory"},
    {"second-dir-block-zeroed", " holds a damaged EOS directory: no free-space entry in directory blocks 1 to 2"},
};

class DamagedTest : public ::testing::Test {
protected:
  // What a program adds on stderr for an image: the drive-not-ready hint
  // where EOS_MEDIUM is bad or a writer is given a misfit; a reader's note
  // on the medium it takes a misfit for; the line on why the directory
  // cannot be read, which stands alone.
  // A program run to change the volume (CHKVOL -r) is a writer too.
  std::string hint(const std::string& program, const fixtures::DamagedImage& image, bool writes = false) const {
    const std::string path = dir / image.fileName, size = std::to_string(image.bytes.size());
    if (image.name == "bad-medium-setting")
      return program + ": drive not ready: EOS_MEDIUM is \"tape\"; set it to disk or datapack, or unset it\n";
    const auto why = kWhy.find(image.name);
    const bool refused = (writes || isWriter(program)) && misfit(image);
    if (!refused && loadsDirectory(program) && why != kWhy.end())
      return program + ": " + path + why->second + "\n";
    if (!misfit(image))
      return "";
    if (image.name == "disk-named-pack") {
      const std::string fact =
          path + " is named as a data pack (.ddp) but is " + size + " bytes, the size of a 160-block disk image; ";
      return refused ? program + ": drive not ready: " + fact +
                           "rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to write to it\n"
                     : program + ": " + fact +
                           "reading it as a data pack; rename it to end in .dsk, or set EOS_MEDIUM to disk, to "
                           "read it as a disk image\n";
    }
    const std::string fact = path + " is " + size +
                             " bytes, not the size of an EOS disk image (163,840, 327,680, 737,280 or 1,474,560 "
                             "bytes) or data pack (262,144 bytes); ";
    if (refused)
      return program + ": drive not ready: " + fact +
             "set EOS_MEDIUM to disk or datapack to write to it all the same\n";
    return program + ": " + fact +
           (image.layout == Medium::DataPack
                ? "reading it as a data pack, as its name ends in .ddp; set EOS_MEDIUM to disk to read it as a disk "
                  "image\n"
                : "reading it as a disk image, as its name does not end in .ddp; set EOS_MEDIUM to datapack to read "
                  "it as a data pack\n");
  }
  // Writes the image file into the test's directory; its path.
  std::string place(const fixtures::DamagedImage& image) const {
    fixtures::writeFile(dir / image.fileName, image.bytes);
    return dir / image.fileName;
  }
  // The environment a run on the image gets.
  static std::map<std::string, std::string> env(const fixtures::DamagedImage& image, const std::string& path) {
    std::map<std::string, std::string> e{{"EOS_DRIVE", path}};
    if (!image.setting.empty())
      e["EOS_MEDIUM"] = image.setting;
    return e;
  }
  // Runs the program on the image in cwd (the test's directory when empty).
  testing::RunResult runOn(const fixtures::DamagedImage& image, const std::string& program,
                           const std::vector<std::string>& args, const std::string& cwd = "") {
    const std::string path = place(image);
    return runTool(program, args, env(image, path), cwd.empty() ? dir.path() : cwd);
  }
  // Runs the program on the named image, and checks the image was not changed.
  testing::RunResult run(const std::string& name, const std::string& program, std::vector<std::string> args) {
    const auto image = damagedImage(name);
    auto r = runOn(image, program, args);
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), image.bytes) << program << " changed " << name;
    return r;
  }
  // Runs a program that may change the volume on every image; an image it
  // refused must be unchanged.
  void check(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, Exact>& expected) {
    ASSERT_EQ(expected.size(), damagedImages().size());
    for (const auto& [name, want] : expected) {
      const auto image = damagedImage(name);
      const auto r = runOn(image, program, args);
      EXPECT_EQ(r.status, want.status) << program << " " << name;
      EXPECT_EQ(r.out, want.out) << program << " " << name;
      EXPECT_EQ(r.err, hint(program, image, true) + want.err) << program << " " << name;
      const auto after = fixtures::readFile(dir / image.fileName);
      EXPECT_EQ(after.size(), image.bytes.size()) << program << " " << name;
      if (want.status != 0) {
        EXPECT_EQ(after, image.bytes) << program << " " << name;
      }
    }
  }
  TempDir dir;
};

TEST_F(DamagedTest, CatalogListsWhatCanBeListedAndRefusesTheRest) {
  // The row gives LETTERA with its last letter moved to the front, then start block, allocated
  // blocks, used blocks and bytes in the last block: 1024 + 476 = 1500 bytes.
  const std::string letter = "    u    A LETTER     2     2     2     476   0/0/0\n";
  const std::string error = "Error reading directory\n";
  // Start block 2147483650 is expected as a signed 32-bit number, -2147483646, which fills its
  // column, so the 2 of the next column follows without a space. Blocks Used is the start of the
  // free run and not a sum over the files: with the free run at block 10 it is 10, though the
  // files end at block 3.
  const std::map<std::string, Outcome> expected = {
      {"empty", {1, error}},
      {"one-sector-short", {0, letter}},
      {"one-sector-short-disk-setting", {0, letter}},
      {"320-image-160-volume", {0, "Volume: DAMAGED 1 160\n"}},
      {"160-image-320-volume", {0, "Volume: DAMAGED 1 320\n"}},
      {"dir-blocks-0", {1, error}},
      {"dir-blocks-8", {0, letter}},
      {"dir-blocks-9", {1, error}},
      {"dir-blocks-127", {1, error}},
      {"start-bit-31", {0, "    u    A LETTER     -21474836462     2     476   0/0/0\n"}},
      {"used-past-end", {0, "    u    A LETTER     150   2     60000 476   0/0/0\n"}},
      {"last-bytes-0", {0, "    u    A LETTER     2     2     2     0     0/0/0\n"}},
      {"last-bytes-65535", {0, "    u    A LETTER     2     2     2     65535 0/0/0\n"}},
      {"name-no-end", {0, "    u      LETTERAXXXXX2     2     2     476   0/0/0\n"}},
      {"name-control", {0, "    u      LET\x01\x7F\x1B     2     2     2     476   0/0/0\n"}},
      {"name-high", {0, "    u      L\xC5TT\xC5R\xFF    2     2     2     476   0/0/0\n"}},
      {"no-free-entry", {1, error}},
      {"free-run-in-directory", {0, "Blocks Used     : 1\nBlocks Free     : 159\n"}},
      {"pack-one-block-short", {0, letter}},
      {"pack-size-disk-setting", {0, "Volume: DAMAGED 1 256\n"}},
      {"bad-medium-setting", {1, error}},
      // Read as the data pack its name says: the directory's first half is
      // where a disk keeps it.
      {"disk-named-pack", {0, letter}},
      {"pack-cut-in-directory", {1, error}},
      {"text-file", {1, error}},
      {"long-text-file", {1, error}},
      {"zero-filled", {1, error}},
      {"torn-store-at-entry-19", {0, "Blocks Free     : 60\n"}},
      {"torn-erase-at-entry-19", {0, "Blocks Free     : 60\n"}},
      {"overlapping-runs", {0, "    u    A BIG        3     3     3     1024  0/0/0\n"}},
      {"free-count-understated", {0, "Blocks Free     : 100\n"}},
      {"free-count-past-volume", {0, "Blocks Free     : 300\n"}},
      {"free-start-in-last-file", {0, "Blocks Used     : 3\n"}},
      {"free-start-past-files", {0, "Blocks Used     : 10\n"}},
      {"run-past-volume", {0, "    u    A LETTER     158   4     2     476   0/0/0\n"}},
      {"run-in-boot-block", {0, "    u    A LETTER     0     2     2     476   0/0/0\n"}},
      {"image-cut-in-half", {0, "    u    A BIG        4     170   170   1024  0/0/0\n"}},
      {"two-of-one-name", {0, letter + "    u    A LETTER     4     1     1     700   0/0/0\n"}},
      {"used-above-allocated", {0, "    u    A LETTER     2     2     3     476   0/0/0\n"}},
      {"second-dir-block-zeroed", {1, error}},
      {"boot-entry-moved", {0, "   s     T BOO        64    1     1     1024  0/0/0\n"}},
      {"directory-entry-wrong", {0, "   s     Y DIRECTOR   1     2     1     1024  0/0/0\n"}},
      // CATALOG looks for the free-space entry from BOOT on.
      {"volume-status-0x01", {0, letter}},
      {"deleted-run-past-volume", {0, "  d u    A OLD        132   33    1     100   0/0/0\n"}},
      {"deleted-blocks-taken", {0, "  d u    A OLD        5     1     1     100   0/0/0\n"}},
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  for (const auto& [image, outcome] : expected) {
    const auto r = run(image, "CATALOG", {"-l", "-d"});
    EXPECT_EQ(r.status, outcome.status) << image;
    EXPECT_NE(r.out.find(outcome.contains), std::string::npos) << image << ":\n" << r.out;
    EXPECT_EQ(r.err, hint("CATALOG", damagedImage(image))) << image;
  }
}

// Several pairs sit on both sides of where an image ends: a data pack of 255 blocks has blocks 0
// to 254, so 254 is read and 255 fails. A damaged directory does not matter, as PEEK goes by block
// number.
TEST_F(DamagedTest, PeekReadsWhatTheImageHolds) {
  struct Case {
    std::string image, block;
    int status;
  } cases[] = {
      {"empty", "0", 1},
      {"one-sector-short", "156", 0},
      {"one-sector-short", "157", 1}, // its second half is the missing last sector
      {"one-sector-short-disk-setting", "157", 1},
      {"160-image-320-volume", "160", 1},
      {"320-image-160-volume", "319", 0},
      {"pack-one-block-short", "254", 0},
      {"pack-one-block-short", "255", 1},
      {"pack-size-disk-setting", "255", 0},
      {"bad-medium-setting", "0", 1},
      {"disk-named-pack", "159", 0},
      {"text-file", "0", 1},
      {"long-text-file", "0", 0},
      {"zero-filled", "0", 0},
  };
  for (const auto& c : cases) {
    const auto r = run(c.image, "PEEK", {c.block});
    EXPECT_EQ(r.status, c.status) << c.image << " " << c.block;
    EXPECT_EQ(r.err, hint("PEEK", damagedImage(c.image))) << c.image << " " << c.block;
    // A failed read prints nothing but the error, so no half of a block may show: block 157 of
    // "one-sector-short" still has its first half in the image.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "Error reading block " + c.block + "\n");
    } else {
      EXPECT_EQ(r.out.size(), 64u * 75);
    }
  }
}

// The files of a row are the whole content expected in the output directory, so a partial file
// left after an error makes the test fail just as an absent one does.
TEST_F(DamagedTest, FetchCopiesWhatCanBeCopiedAndLeavesNoPartialFile) {
  // What LETTERA holds in the images: 1500 bytes, thus one full block and 476 bytes of a second.
  // It has to agree with the bytes the images store.
  std::string letter(1500, 0);
  for (size_t i = 0; i < letter.size(); ++i)
    letter[i] = static_cast<char>('a' + i % 26);
  const std::string ok = "Copying     LETTERA ->      LETTERA [OK]\n";
  // What an image read as a data pack holds from block n on.
  const auto asPack = [](const std::string& name, int n, size_t bytes) {
    const auto image = damagedImage(name).bytes;
    // Data pack blocks follow one another, so block n starts at byte n * 1024: 1500 bytes from
    // block 2 are bytes 2048 to 3547.
    return std::string(image.begin() + n * 1024, image.begin() + n * 1024 + static_cast<long>(bytes));
  };
  // What a disk image holds from block n on.
  const auto fromBlock = [](const std::string& name, int n, size_t bytes) {
    // Made with no blocks, only to take over the image's bytes. block(n) then puts a disk block
    // together from its two halves, which need not lie side by side as they do in a data pack.
    fixtures::ImageBuilder disk(0);
    disk.bytes() = damagedImage(name).bytes;
    std::string data;
    // Takes whole blocks until there are enough bytes, then the end is cut: 2524 bytes from block
    // 2 need blocks 2, 3 and 4 and drop the last 548.
    for (; data.size() < bytes; ++n) {
      const Block b = disk.block(n);
      data.append(b.begin(), b.end());
    }
    return data.substr(0, bytes);
  };
  // err is for what FETCH says beyond the hint; only the second LETTERA of "two-of-one-name" needs
  // it.
  struct Expect {
    int status;
    std::string out;
    std::map<std::string, std::string> files; // host files afterwards, besides the image
    std::string err = "";                     // on stderr beside the hint
  };
  const std::map<std::string, std::string> copied = {{"LETTERA", letter}};
  // Sizes come from the used blocks and the last bytes: 0 last bytes leave 1024 of two blocks,
  // 65535 is cut to a full block and gives 2048, and 3 used blocks with 476 bytes give 2 * 1024 +
  // 476 = 2524, even with 2 allocated. Host names lose control and high bytes, and a 12-character
  // name is split after the eighth, as LETTERAX.XXX.
  const std::map<std::string, Expect> expected = {
      {"empty", {1, "Error reading ADAM directory\n", {}}},
      {"one-sector-short", {0, ok, copied}},
      {"one-sector-short-disk-setting", {0, ok, copied}},
      {"320-image-160-volume", {0, ok, copied}},
      {"160-image-320-volume", {0, ok, copied}},
      {"dir-blocks-0", {1, "Not an EOS directory!\n", {}}},
      {"dir-blocks-8", {0, ok, copied}},
      {"dir-blocks-9", {1, "A 9 block directory is too big!\n", {}}},
      {"dir-blocks-127", {1, "A 127 block directory is too big!\n", {}}},
      // Blocks are numbered in 16 bits: the high bits of startBlock do not count.
      {"start-bit-31", {0, ok, copied}},
      {"used-past-end", {1, "Copying     LETTERA ->      LETTERA [Error reading block 160]\n", {}}},
      {"last-bytes-0", {0, ok, {{"LETTERA", letter.substr(0, 1024)}}}},
      {"last-bytes-65535", {0, ok, {{"LETTERA", letter + std::string(2048 - letter.size(), 0)}}}},
      {"name-no-end", {0, "Copying LETTERAXXXXX -> LETTERAX.XXX [OK]\n", {{"LETTERAX.XXX", letter}}}},
      {"name-control", {0, "Copying      LET\x01\x7F\x1B ->          LET [OK]\n", {{"LET", letter}}}},
      {"name-high", {0, "Copying     L\xC5TT\xC5R\xFF ->         LTTR [OK]\n", {{"LTTR", letter}}}},
      {"no-free-entry", {1, "Error: No 'hole' found\n", {}}},
      {"free-run-in-directory", {0, ok, copied}},
      {"pack-one-block-short", {0, ok, copied}},
      {"pack-size-disk-setting", {0, ok, copied}},
      {"bad-medium-setting", {1, "Error reading ADAM directory\n", {}}},
      // Copied as the data pack its name says, and so not as a disk program
      // would: the first half of block 2, then the second half of block 0.
      {"disk-named-pack", {0, ok, {{"LETTERA", asPack("disk-named-pack", 2, 1500)}}}},
      {"pack-cut-in-directory", {1, "Error reading ADAM directory\n", {}}},
      {"text-file", {1, "Error reading ADAM directory\n", {}}},
      {"long-text-file", {1, "Not an EOS directory!\n", {}}},
      {"zero-filled", {1, "Not an EOS directory!\n", {}}},
      {"torn-store-at-entry-19", {0, ok, copied}},
      {"torn-erase-at-entry-19", {0, ok, copied}},
      // BIGA from where its start says: LETTERA's second block, then its own first two.
      {"overlapping-runs",
       {0,
        ok + "Copying        BIGA ->         BIGA [OK]\n",
        {{"LETTERA", letter}, {"BIGA", fromBlock("overlapping-runs", 3, 3072)}}}},
      {"free-count-understated", {0, ok, copied}},
      {"free-count-past-volume", {0, ok, copied}},
      {"free-start-in-last-file", {0, ok, copied}},
      {"free-start-past-files", {0, ok, copied}},
      {"run-past-volume", {0, ok, {{"LETTERA", fromBlock("run-past-volume", 158, 1500)}}}},
      {"run-in-boot-block", {0, ok, {{"LETTERA", fromBlock("run-in-boot-block", 0, 1500)}}}},
      {"image-cut-in-half", {1, ok + "Copying        BIGA ->         BIGA [Error reading block 160]\n", copied}},
      {"two-of-one-name",
       {1, ok + "Copying     LETTERA ->      LETTERA [Can't open DOS file]\n", copied,
        "FETCH: LETTERA was written by this run already; LETTERA not copied\n"}},
      {"used-above-allocated", {0, ok, {{"LETTERA", fromBlock("used-above-allocated", 2, 2524)}}}},
      {"second-dir-block-zeroed", {1, "Error: No 'hole' found\n", {}}},
      {"boot-entry-moved", {0, ok, copied}},
      {"directory-entry-wrong", {0, ok, copied}},
      // FETCH looks for the free-space entry from the first file on.
      {"volume-status-0x01", {0, ok, copied}},
      {"deleted-run-past-volume", {0, ok, copied}},
      {"deleted-blocks-taken",
       {0, ok + "Copying        NEWA ->         NEWA [OK]\n", {{"LETTERA", letter}, {"NEWA", std::string(2000, 'n')}}}},
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  for (const auto& [name, want] : expected) {
    // A new directory for each image, or LETTERA from the image before would hide a copy that was
    // not made.
    TempDir out;
    const auto image = damagedImage(name);
    const auto r = runOn(image, "FETCH", {"*"}, out.path());
    // Status 1 can come with files copied: in "image-cut-in-half" LETTERA stays, while BIGA,
    // blocks 4 to 173, fails at block 160 and leaves nothing.
    EXPECT_EQ(r.status, want.status) << name;
    EXPECT_EQ(r.out, want.out) << name;
    EXPECT_EQ(r.err, hint("FETCH", image) + want.err) << name;
    EXPECT_EQ(testing::readDir(out.path()), want.files) << name;
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), image.bytes) << name;
  }
}

TEST_F(DamagedTest, RawGetCopiesWhateverBlocksTheImageHas) {
  for (const auto& image : damagedImages()) {
    TempDir out;
    const auto r = runOn(image, "RAWGET", {"150", "10", "blocks.bin"}, out.path());
    // Blocks 150 to 159 lie on head 0; the one-sector-short image lacks the
    // second half of block 157.
    const bool tooShort = image.name == "empty" || image.name == "bad-medium-setting" ||
                          image.name == "pack-cut-in-directory" || image.name.find("text-file") != std::string::npos;
    // The first block that cannot be read, or -1 where the ten blocks are there. rfind with
    // position 0 matches only at the start of the name, so both one-sector-short images are taken.
    const int failing = tooShort ? 150 : image.name.rfind("one-sector-short", 0) == 0 ? 157 : -1;
    if (failing >= 0) {
      EXPECT_EQ(r.status, 1) << image.name;
      EXPECT_EQ(r.err, hint("RAWGET", image) + "\nError reading block " + std::to_string(failing) +
                           "\nOutput file deleted.\n");
      // When block 157 fails, seven blocks, 150 to 156, could be read before it, and the output
      // file must still be gone.
      EXPECT_TRUE(testing::listDir(out.path()).empty()) << image.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << image.name;
    EXPECT_EQ(r.err, hint("RAWGET", image)) << image.name;
    // readAs and not image.layout, because the expected bytes must be placed as the program reads
    // them: "disk-named-pack" is cut into data pack blocks.
    fixtures::ImageBuilder source(0, readAs(image));
    source.bytes() = image.bytes;
    std::string expected;
    for (int b = 150; b < 160; ++b) {
      const Block block = source.block(b);
      expected.append(block.begin(), block.end());
    }
    EXPECT_EQ(testing::readText(out / "blocks.bin"), expected) << image.name;
  }
}

// The converters get EOS_DRIVE and EOS_MEDIUM though they work on a host file. An empty stderr
// even with the bad medium setting shows that they do not complain about a drive they have no use
// for.
TEST_F(DamagedTest, TextConvertersNeverTouchTheImage) {
  // A SmartWriter header (length 4, margins 0 and 20), then one line.
  const std::vector<uint8_t> doc = {4, 0, 1, 0, 0, 0, 20, 'h', 'i', '\r', '\n'};
  // The lengths are given because the header holds zero bytes, at which a plain C string would
  // end: 7 header bytes and 5 of text make 12. CRPLUS adds a line feed after the carriage return
  // and keeps the old one, CRONLY drops the line feed, and WPCONV drops the header.
  const std::map<std::string, std::string> converted = {
      {"CRPLUS", std::string("\x04\x00\x01\x00\x00\x00\x14hi\r\n\n", 12)},
      {"CRONLY", std::string("\x04\x00\x01\x00\x00\x00\x14hi\r", 10)},
      {"WPCONV", "hi\r\n"},
  };
  for (const auto& image : damagedImages()) {
    const std::string path = place(image);
    for (const auto& [program, result] : converted) {
      // Each converter writes its result over doc, so the next one needs a new directory with the
      // original text.
      TempDir work;
      fixtures::writeFile(work / "doc", doc);
      const auto r = runTool(program, {"doc"}, env(image, path), work.path());
      EXPECT_EQ(r.status, 0) << program << " " << image.name;
      EXPECT_EQ(r.err, "") << program << " " << image.name;
      EXPECT_EQ(testing::readText(work / "doc"), result) << program << " " << image.name;
    }
    EXPECT_EQ(fixtures::readFile(path), image.bytes) << image.name;
  }
}

// ERASE prints nothing when it succeeds, so an empty string is the whole expected stdout. A run
// out of bounds or a wrong count does not stop it; it fails where the drive is refused, where the
// directory cannot be loaded and where the name is not found.
TEST_F(DamagedTest, Erase) {
  const std::string notFound = "Can't find file: LETTERA\n";
  // errcode=128 stands in the rows where the drive is refused. "pack-cut-in-directory" fails on
  // block 1 here, which the image does hold, because its size is refused first; CHKVOL, a reader,
  // gets as far as block 2 and errcode=4.
  check("ERASE", {"LETTERA"},
        {
            {"empty", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short-disk-setting", {0, ""}},
            {"320-image-160-volume", {0, ""}},
            {"160-image-320-volume", {0, ""}},
            {"dir-blocks-0", {1, "Not an EOS directory!\n"}},
            {"dir-blocks-8", {0, ""}},
            {"dir-blocks-9", {1, "A 9 block directory is too big!\n"}},
            {"dir-blocks-127", {1, "A 127 block directory is too big!\n"}},
            {"start-bit-31", {0, ""}},
            {"used-past-end", {0, ""}},
            {"last-bytes-0", {0, ""}},
            {"last-bytes-65535", {0, ""}},
            {"name-no-end", {1, notFound}},
            {"name-control", {1, notFound}},
            {"name-high", {1, notFound}},
            {"no-free-entry", {1, "Error: No 'hole' found\n"}},
            {"free-run-in-directory", {0, ""}},
            {"pack-one-block-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-size-disk-setting", {0, ""}},
            {"bad-medium-setting", {1, "Error reading block: 1, errcode=128\n"}},
            {"disk-named-pack", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-cut-in-directory", {1, "Error reading block: 1, errcode=128\n"}},
            {"text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"long-text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"zero-filled", {1, "Not an EOS directory!\n"}},
            {"torn-store-at-entry-19", {0, ""}},
            {"torn-erase-at-entry-19", {0, ""}},
            {"overlapping-runs", {0, ""}},
            {"free-count-understated", {0, ""}},
            {"free-count-past-volume", {0, ""}},
            {"free-start-in-last-file", {0, ""}},
            {"free-start-past-files", {0, ""}},
            {"run-past-volume", {0, ""}},
            {"run-in-boot-block", {0, ""}},
            {"image-cut-in-half", {0, ""}},
            {"two-of-one-name", {0, ""}},
            {"used-above-allocated", {0, ""}},
            {"second-dir-block-zeroed", {1, "Error: No 'hole' found\n"}},
            {"boot-entry-moved", {0, ""}},
            {"directory-entry-wrong", {0, ""}},
            // ERASE takes the directory to end at the volume entry.
            {"volume-status-0x01", {1, notFound}},
            {"deleted-run-past-volume", {0, ""}},
            {"deleted-blocks-taken", {0, ""}},
        });
}

TEST_F(DamagedTest, Stow) {
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  const std::string ok = "Copying          NEW ->         NEW [OK]\n";
  const std::string damaged = "Copying          NEW ->         NEW [Damaged directory!]\n";
  check("STOW", {"NEW"},
        {
            {"empty", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short-disk-setting", {0, ok}},
            {"320-image-160-volume", {0, ok}},
            {"160-image-320-volume", {0, ok}},
            {"dir-blocks-0", {1, "Not an EOS directory!\n"}},
            // Whatever the directory says, no data goes into the boot
            // block, the directory or a listed file.
            {"dir-blocks-8",
             {1, damaged, "STOW: NEW not stored: the free space from block 4 takes in block 4 of the boot block and "
                          "directory (blocks 0 to 8); CHKVOL tells what is wrong with the directory\n"}},
            {"dir-blocks-9", {1, "A 9 block directory is too big!\n"}},
            {"dir-blocks-127", {1, "A 127 block directory is too big!\n"}},
            {"start-bit-31", {0, ok}},
            {"used-past-end", {0, ok}},
            {"last-bytes-0", {0, ok}},
            {"last-bytes-65535", {0, ok}},
            {"name-no-end", {0, ok}},
            {"name-control", {0, ok}},
            {"name-high", {0, ok}},
            {"no-free-entry", {1, "Error: No 'hole' found\n"}},
            {"free-run-in-directory",
             {1, damaged, "STOW: NEW not stored: the free space from block 1 takes in block 1 of the boot block and "
                          "directory (blocks 0 to 1); CHKVOL tells what is wrong with the directory\n"}},
            {"pack-one-block-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-size-disk-setting", {0, ok}},
            {"bad-medium-setting", {1, "Error reading block: 1, errcode=128\n"}},
            // Refused: its blocks would go where no disk program finds them.
            {"disk-named-pack", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-cut-in-directory", {1, "Error reading block: 1, errcode=128\n"}},
            {"text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"long-text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"zero-filled", {1, "Not an EOS directory!\n"}},
            {"torn-store-at-entry-19", {0, ok}},
            {"torn-erase-at-entry-19", {0, ok}},
            {"overlapping-runs", {0, ok}},
            {"free-count-understated", {0, ok}},
            {"free-count-past-volume", {0, ok}},
            {"free-start-in-last-file",
             {1, damaged, "STOW: NEW not stored: the free space from block 3 takes in block 3 of entry 3 \"LETTERA\" "
                          "(blocks 2 to 3); CHKVOL tells what is wrong with the directory\n"}},
            {"free-start-past-files", {0, ok}},
            {"run-past-volume", {0, ok}},
            {"run-in-boot-block", {0, ok}},
            // The free space starts at block 174, past the image's end.
            {"image-cut-in-half", {1, "Copying          NEW ->         NEW [Error writing block: 174]\n"}},
            {"two-of-one-name", {0, ok}},
            {"used-above-allocated", {0, ok}},
            {"second-dir-block-zeroed", {1, "Error: No 'hole' found\n"}},
            {"boot-entry-moved", {0, ok}},
            {"directory-entry-wrong", {0, ok}},
            // STOW takes the directory to end at the volume entry.
            {"volume-status-0x01", {1, "Copying          NEW ->         NEW [No FCB's left on ADAM disk!]\n"}},
            {"deleted-run-past-volume", {0, ok}},
            {"deleted-blocks-taken", {0, ok}},
        });
}

// CHKVOL reads the image as the readers do and changes nothing: a line for
// each finding and the summary, or why the directory cannot be read.
TEST_F(DamagedTest, ChkvolFindsEveryDamage) {
  // In the summary the blocks used and free are the free-space entry's start and count, not totals
  // of the files: 4 and 156 on a sound 160-block volume, 10 and 150 when that entry starts at
  // block 10. Status is 1 with a finding or an unreadable directory and 0 otherwise.
  const std::map<std::string, Exact> expected = {
      {"160-image-320-volume",
       {1, "entry 0 \"DAMAGED\": the volume has 320 blocks, but the image holds only blocks 0 to 159\n"
           "entry 4 \"BLOCKS LEFT\": the free space has 156 blocks from block 4, but blocks 4 to 319 are 316\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 2 findings\n"}},
      {"320-image-160-volume",
       {1, "entry 4 \"BLOCKS LEFT\": the free space has 316 blocks from block 4, but blocks 4 to 159 are 156\n"
           "1 file, 4 blocks used, 316 free, 0 deleted, 1 finding\n"}},
      {"bad-medium-setting",
       {1, "Error reading block: 1, errcode=128\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"boot-entry-moved",
       {1, "entry 1 \"BOOT\": block 64, where the boot block is block 0\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"deleted-blocks-taken", {0, "2 files, 7 blocks used, 153 free, 1 deleted, 0 findings\n"}},
      {"deleted-run-past-volume",
       {1, "entry 4 \"OLDA\": deleted, blocks 132 to 164 leave the volume, which ends at block 159; STOW would write "
           "there if it reused the entry\n"
           "entry 5 \"BLOCKS LEFT\": the free space starts at block 5, but the runs end at block 3: block 4 belongs to "
           "no entry\n"
           "1 file, 5 blocks used, 155 free, 1 deleted, 2 findings\n"}},
      {"dir-blocks-0",
       {1, "Not an EOS directory!\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"dir-blocks-127",
       {1, "A 127 block directory is too big!\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"dir-blocks-8",
       {1, "entry 2 \"DIRECTORY\": block 1, where the directory the volume entry gives is blocks 1 to 8\n"
           "entry 3 \"LETTERA\": blocks 2 to 3 lie in the directory, which ends at block 8\n"
           "entry 4 \"BLOCKS LEFT\": the free space from block 4 takes in the directory (blocks 1 to 8); the directory "
           "ends at block 8, so it should start at block 9\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 3 findings\n"}},
      {"dir-blocks-9",
       {1, "A 9 block directory is too big!\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"directory-entry-wrong",
       {1, "entry 2 \"DIRECTORY\": blocks 1 to 2, where the directory the volume entry gives is block 1\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"disk-named-pack", {0, "1 file, 4 blocks used, 156 free, 0 deleted, 0 findings\n"}},
      {"empty",
       {1, "Error reading block: 1, errcode=4\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"free-count-past-volume",
       {1, "entry 4 \"BLOCKS LEFT\": the free space has 300 blocks from block 4, but blocks 4 to 159 are 156\n"
           "1 file, 4 blocks used, 300 free, 0 deleted, 1 finding\n"}},
      {"free-count-understated",
       {1, "entry 4 \"BLOCKS LEFT\": the free space has 100 blocks from block 4, but blocks 4 to 159 are 156\n"
           "1 file, 4 blocks used, 100 free, 0 deleted, 1 finding\n"}},
      {"free-run-in-directory",
       {1, "entry 4 \"BLOCKS LEFT\": the free space from block 1 takes in the directory (block 1); the runs end at "
           "block 3, so it should start at block 4\n"
           "1 file, 1 block used, 159 free, 0 deleted, 1 finding\n"}},
      {"free-start-in-last-file",
       {1, "entry 4 \"BLOCKS LEFT\": the free space from block 3 takes in entry 3 \"LETTERA\" (blocks 2 to 3); the "
           "runs end at block 3, so it should start at block 4\n"
           "1 file, 3 blocks used, 157 free, 0 deleted, 1 finding\n"}},
      {"free-start-past-files",
       {1, "entry 4 \"BLOCKS LEFT\": the free space starts at block 10, but the runs end at block 3: blocks 4 to 9 "
           "belong to no entry\n"
           "1 file, 10 blocks used, 150 free, 0 deleted, 1 finding\n"}},
      {"image-cut-in-half",
       {1, "entry 0 \"DAMAGED\": the volume has 320 blocks, but the image holds only blocks 0 to 159\n"
           "entry 4 \"BIGA\": blocks 4 to 173 go past the image, whose last whole block is 159\n"
           "2 files, 174 blocks used, 146 free, 0 deleted, 2 findings\n"}},
      {"last-bytes-0",
       {1, "entry 3 \"LETTERA\": 0 bytes in its last block, block 3, where 1 to 1024 can be\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"last-bytes-65535",
       {1, "entry 3 \"LETTERA\": 65535 bytes in its last block, block 3, where 1 to 1024 can be\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"long-text-file",
       {1, "Not an EOS directory!\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"name-control", {0, "1 file, 4 blocks used, 156 free, 0 deleted, 0 findings\n"}},
      {"name-high", {0, "1 file, 4 blocks used, 156 free, 0 deleted, 0 findings\n"}},
      {"name-no-end",
       {1, "entry 3 \"LETTERAXXXXX\": the name has no 0x03 to end it\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"no-free-entry",
       {1, "Error: No 'hole' found\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"one-sector-short-disk-setting",
       {1, "entry 0 \"DAMAGED\": the volume has 160 blocks, but the image holds only blocks 0 to 156\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"one-sector-short",
       {1, "entry 0 \"DAMAGED\": the volume has 160 blocks, but the image holds only blocks 0 to 156\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"overlapping-runs",
       {1, "entry 4 \"BIGA\": blocks 3 to 5 overlap entry 3 \"LETTERA\" (blocks 2 to 3) in block 3\n"
           "entry 5 \"BLOCKS LEFT\": the free space starts at block 7, but the runs end at block 5: block 6 belongs to "
           "no entry\n"
           "2 files, 7 blocks used, 153 free, 0 deleted, 2 findings\n"}},
      {"pack-cut-in-directory",
       {1, "Error reading block: 2, errcode=4\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"pack-one-block-short",
       {1, "entry 0 \"DAMAGED\": the volume has 256 blocks, but the image holds only blocks 0 to 254\n"
           "1 file, 4 blocks used, 252 free, 0 deleted, 1 finding\n"}},
      {"pack-size-disk-setting", {0, "1 file, 4 blocks used, 252 free, 0 deleted, 0 findings\n"}},
      {"run-in-boot-block",
       {1, "entry 3 \"LETTERA\": blocks 0 to 1 lie in the boot block and the directory, which end at block 1\n"
           "entry 4 \"BLOCKS LEFT\": the free space starts at block 4, but the directory ends at block 1: blocks 2 to "
           "3 belong to no entry\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 2 findings\n"}},
      {"run-past-volume",
       {1, "entry 3 \"LETTERA\": blocks 158 to 161 leave the volume, which ends at block 159\n"
           "entry 4 \"BLOCKS LEFT\": the free space starts at block 4, but the directory ends at block 1: blocks 2 to "
           "3 belong to no entry\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 2 findings\n"}},
      {"second-dir-block-zeroed",
       {1, "Error: No 'hole' found\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"start-bit-31",
       {1, "entry 3 \"LETTERA\": blocks 2147483650 to 2147483651 leave the volume, which ends at block 159\n"
           "entry 4 \"BLOCKS LEFT\": the free space starts at block 4, but the directory ends at block 1: blocks 2 to "
           "3 belong to no entry\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 2 findings\n"}},
      {"text-file",
       {1, "Error reading block: 1, errcode=4\n"
           "The directory cannot be read: the volume was not checked\n"}},
      {"torn-erase-at-entry-19",
       {1, "entry 19 \"BLOCKS LEFT\": the free space has 60 blocks from block 4, but blocks 4 to 319 are 316\n"
           "1 file, 4 blocks used, 60 free, 15 deleted, 1 finding\n"}},
      {"torn-store-at-entry-19",
       {1, "entry 19 \"BLOCKS LEFT\": the free space has 60 blocks from block 4, but blocks 4 to 319 are 316\n"
           "1 file, 4 blocks used, 60 free, 15 deleted, 1 finding\n"}},
      {"two-of-one-name",
       {1, "entry 4 \"LETTERA\": the same name as entry 3 \"LETTERA\"\n"
           "2 files, 5 blocks used, 155 free, 0 deleted, 1 finding\n"}},
      {"used-above-allocated",
       {1, "entry 3 \"LETTERA\": 3 blocks used (blocks 2 to 4), more than the 2 allocated\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"used-past-end",
       {1, "entry 3 \"LETTERA\": 60000 blocks used (blocks 150 to 60149), more than the 2 allocated\n"
           "entry 4 \"BLOCKS LEFT\": the free space from block 4 takes in entry 3 \"LETTERA\" (blocks 150 to 151); the "
           "runs end at block 151, so it should start at block 152\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 2 findings\n"}},
      {"volume-status-0x01",
       {1, "entry 0 \"DAMAGED\": status 0x01 marks the free-space entry, where the volume entry belongs: STOW and "
           "ERASE take the directory to end there\n"
           "1 file, 4 blocks used, 156 free, 0 deleted, 1 finding\n"}},
      {"zero-filled",
       {1, "Not an EOS directory!\n"
           "The directory cannot be read: the volume was not checked\n"}},
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  // A run that leaves the volume or starts in the boot block does not count towards where the runs
  // end. With LETTERA at blocks 158 to 161 the directory's block 1 is then the last one taken, so
  // free space from block 4 leaves blocks 2 to 3 with no owner.
  for (const auto& [name, want] : expected) {
    // Without -r CHKVOL is a reader, so run can demand an unchanged image. An image of odd size is
    // read up to where it ends, with errcode=4 for a directory block that is not there, and hint
    // is called without the write flag.
    const auto r = run(name, "CHKVOL", {});
    EXPECT_EQ(r.status, want.status) << name;
    // The start block is taken with its full 32 bits: 2 with bit 31 set is 2147483650, outside the
    // volume, though FETCH copies that file from block 2.
    EXPECT_EQ(r.out, want.out) << name;
    EXPECT_EQ(r.err, hint("CHKVOL", damagedImage(name))) << name;
  }
}

// CHKVOL -r writes only where the free-space entry has one sound answer; its
// summary is the volume's as repaired, as a check afterwards finds it. A
// writer, it refuses what the writers refuse.
TEST_F(DamagedTest, ChkvolRepairsOnlyTheFreeSpace) {
  // The two fields are independent: status tells whether damage is left, repaired whether the
  // free-space entry was rewritten. So {0, false} is a volume with nothing to repair, {1, true}
  // one where other damage remains, and {1, false} one refused or left alone.
  struct Repair {
    int status;
    bool repaired;
  };
  // The free space has to start behind the last allocated run and reach the volume's end. For
  // "used-past-end" the run is blocks 150 to 151, whatever the 60000 used blocks say, so it starts
  // at block 152 and has 8 of the 160 blocks. In the torn images the start, block 4, is right and
  // only the count goes from 60 to 316.
  const std::map<std::string, Repair> expected = {
      {"160-image-320-volume", {1, false}}, // the volume's size is in doubt
      {"320-image-160-volume", {0, true}},
      {"bad-medium-setting", {1, false}},
      {"boot-entry-moved", {1, false}},
      {"deleted-blocks-taken", {0, false}},
      {"deleted-run-past-volume", {1, true}},
      {"dir-blocks-0", {1, false}},
      {"dir-blocks-127", {1, false}},
      {"dir-blocks-8", {1, false}}, // LETTERA lies in what the volume entry calls the directory
      {"dir-blocks-9", {1, false}},
      {"directory-entry-wrong", {1, false}},
      {"disk-named-pack", {1, false}},
      {"empty", {1, false}},
      {"free-count-past-volume", {0, true}},
      {"free-count-understated", {0, true}},
      {"free-run-in-directory", {0, true}},
      {"free-start-in-last-file", {0, true}},
      {"free-start-past-files", {0, true}},
      {"image-cut-in-half", {1, false}},
      {"last-bytes-0", {1, false}},
      {"last-bytes-65535", {1, false}},
      {"long-text-file", {1, false}},
      {"name-control", {0, false}},
      {"name-high", {0, false}},
      {"name-no-end", {1, false}},
      {"no-free-entry", {1, false}},
      {"one-sector-short-disk-setting", {1, false}},
      {"one-sector-short", {1, false}},
      {"overlapping-runs", {1, false}}, // where the runs are in doubt, so is the free space's start
      {"pack-cut-in-directory", {1, false}},
      {"pack-one-block-short", {1, false}},
      {"pack-size-disk-setting", {0, false}},
      {"run-in-boot-block", {1, false}},
      {"run-past-volume", {1, false}},
      {"second-dir-block-zeroed", {1, false}},
      {"start-bit-31", {1, false}},
      {"text-file", {1, false}},
      {"torn-erase-at-entry-19", {0, true}},
      {"torn-store-at-entry-19", {0, true}},
      {"two-of-one-name", {1, false}},
      {"used-above-allocated", {1, false}},
      {"used-past-end", {1, true}}, // LETTERA's blocks used past its run are left
      {"volume-status-0x01", {1, false}},
      {"zero-filled", {1, false}},
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  for (const auto& [name, want] : expected) {
    const auto image = damagedImage(name);
    // runOn instead of run, since run would demand an unchanged image.
    const auto r = runOn(image, "CHKVOL", {"-r"});
    EXPECT_EQ(r.status, want.status) << name;
    EXPECT_EQ(r.err, hint("CHKVOL", image, true)) << name;
    EXPECT_EQ(r.out.find("  repaired: ") != std::string::npos, want.repaired) << name << "\n" << r.out;
    const auto after = fixtures::readFile(dir / image.fileName);
    EXPECT_EQ(after.size(), image.bytes.size()) << name;
    // Status 0 alone does not mean a repair: a volume without findings must stay as it was, byte
    // for byte.
    if (!want.repaired) {
      EXPECT_EQ(after, image.bytes) << name;
      continue;
    }
    // Calls runTool directly because runOn would place the damaged image again, and this check
    // would not see the repair.
    const auto again = runTool("CHKVOL", {}, env(image, dir / image.fileName), dir.path());
    // What -r leaves must still be found, so both runs end with the same status; for
    // "deleted-run-past-volume" that is 1, because of OLDA's run.
    EXPECT_EQ(again.status, want.status) << name << "\n" << again.out;
    // The summary, less what it says of the repair.
    const auto summary = [](const std::string& out) {
      // Searches back from the character before the final newline, so the newline found is the one
      // that ends the line before the summary. With a single line nothing is found, and npos + 1
      // wraps to 0, which takes the whole output.
      const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
      // A repairing run can add a part in parentheses that the plain check lacks. find gives npos,
      // the largest value, where there is no " (", so min falls back to the newline.
      return last.substr(0, std::min(last.find(" ("), last.find('\n')));
    };
    EXPECT_EQ(summary(again.out), summary(r.out)) << name;
  }
}

// NEWVOL and RAWPUT do not read the directory: on every image they write
// their blocks, or fail where the image ends, and change nothing else.
TEST_F(DamagedTest, NewvolAndRawputWriteOnlyTheirBlocks) {
  using fixtures::ImageBuilder;
  std::vector<uint8_t> data(2048);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 3);
  fixtures::writeFile(dir / "raw.bin", data);
  // Block 1 as NEWVOL writes it on a blank image of each medium.
  const auto freshBlockOne = [&](const std::string& name, int blocks, Medium medium) {
    // NEWVOL writes to a blank image of full size, and the block read back is the model for the
    // damaged images. This shows that the result does not depend on what an image held before; it
    // does not check the content of block 1 itself.
    ImageBuilder(blocks, medium).save(dir / name);
    EXPECT_EQ(runTool("NEWVOL", {"V", std::to_string(blocks), "1"}, {{"EOS_DRIVE", dir / name}}).status, 0);
    ImageBuilder fresh(0, medium);
    fresh.bytes() = fixtures::readFile(dir / name);
    return fresh.block(1);
  };
  const Block diskBlockOne = freshBlockOne("blank.dsk", 160, Medium::Disk);
  const Block packBlockOne = freshBlockOne("blank.ddp", 256, Medium::DataPack);
  for (const auto& image : damagedImages()) {
    const bool pack = readAs(image) == Medium::DataPack;
    const bool notReady = image.name == "bad-medium-setting" || misfit(image);
    ImageBuilder expected(0, image.layout);
    expected.bytes() = image.bytes;
    // Follows what the programs take the image for: "disk-named-pack" is asked for 256 blocks,
    // holds 163,840 / 1024 = 160 and is refused.
    const int volume = pack ? 256 : 160;
    // Rounds down: a 160-block image less one 512-byte sector counts as 159 blocks, so NEWVOL
    // refuses it with or without EOS_MEDIUM.
    const size_t imageBlocks = image.bytes.size() / kBlockSize;
    auto r = runOn(image, "NEWVOL", {"V", std::to_string(volume), "1"});
    if (imageBlocks < static_cast<size_t>(volume)) {
      // Refused as an argument: the image is never resized.
      EXPECT_EQ(r.status, 2) << image.name;
      EXPECT_EQ(r.out, "Volume of " + std::to_string(volume) + " blocks does not fit in the image of " +
                           std::to_string(imageBlocks) + " blocks\n")
          << image.name;
      // Empty even for a misfit, for which hint would give drive not ready: the volume's size is
      // judged before the medium.
      EXPECT_EQ(r.err, "") << image.name;
    } else if (notReady) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
      EXPECT_EQ(r.err, hint("NEWVOL", image)) << image.name;
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      // Only block 1 may differ, as the volume gets one directory block; the boot block and the
      // files' blocks stay.
      expected.setBlock(1, pack ? packBlockOne : diskBlockOne);
    }
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), expected.bytes()) << "NEWVOL " << image.name;

    // Starts again from the damaged image, as runOn does, so NEWVOL's block 1 is not expected
    // after RAWPUT.
    expected.bytes() = image.bytes;
    r = runOn(image, "RAWPUT", {"raw.bin", "157"});
    // Without the setting "one-sector-short" is a misfit and nothing is written, so only the image
    // with the setting ends up with half a block.
    if (image.name == "one-sector-short-disk-setting" || notReady) {
      // The second half of block 157 is the sector the short image lacks; its
      // first half is written before that, as a block write does.
      EXPECT_EQ(r.status, 1) << image.name;
      EXPECT_EQ(r.err, hint("RAWPUT", image) + "\nError writing block 157\n") << image.name;
      if (!notReady) {
        // Head 0, track 39, sector 3 counted from 1: (39 * 8 + 2) * 512 = byte 160,768. The sector
        // that the image lacks is the eighth of that track, which would start at byte 163,328.
        const size_t firstHalf = ((0 * 40 + 39) * 8 + (3 - 1)) * 512;
        std::copy_n(data.begin(), 512, expected.bytes().begin() + firstHalf);
      }
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      // The 2048 bytes go out as two blocks, each through setBlock, which places it as the medium
      // stores it; a plain copy to one offset would not do for a disk image.
      Block b{};
      std::copy_n(data.begin(), 1024, b.begin());
      expected.setBlock(157, b);
      std::copy_n(data.begin() + 1024, 1024, b.begin());
      expected.setBlock(158, b);
    }
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), expected.bytes()) << "RAWPUT " << image.name;
  }
}

// Two deleted entries offer blocks that take in the boot block or the directory. STOW has to pass
// them over for a file with data and use the free space, but may take one for an empty file.
TEST_F(DamagedTest, StowNeverWritesDataIntoTheDirectoryOrBootBlock) {
  using fixtures::ImageBuilder;
  using fixtures::makeFCB;
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  fixtures::writeFile(dir / "NONE", {});
  ImageBuilder image = ImageBuilder::volume("V");
  // The entries give blocks 0 to 4 and blocks 1 to 5. Either has room for the one block of NEW, so
  // their size is no reason to skip them; only where they start is.
  image.setEntry(3, makeFCB("BOOTCOPY", kUserFile | kDeleted, 0, 5, 5, 1024));
  image.setEntry(4, makeFCB("DIRCOPY", kUserFile | kDeleted, 1, 5, 5, 1024));
  image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 158, 0, 0));
  image.save(dir / "disk.dsk");
  auto r = runTool("STOW", {"NEW"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying          NEW ->         NEW [OK]\n");
  ImageBuilder after(0);
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  // NEW goes into entry 5, where the free-space entry was, and that moves to entry 6; reusing a
  // deleted entry would have left it at 5.
  EXPECT_EQ(after.freeEntry(), 6); // both damaged deleted entries passed over
  EXPECT_EQ(after.entry(5).startBlock, 2u);
  EXPECT_EQ(after.block(0), image.block(0));
  // An empty file writes no block, so any deleted entry serves it.
  r = runTool("STOW", {"NONE"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying         NONE ->        NONE [OK]\n");
  // Read again, because after still holds the image from before the second run.
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  // The status without kDeleted means the entry is in use again. Its start block can stay 0, as
  // nothing is written there.
  EXPECT_EQ(after.entry(3).status, kUserFile);
  EXPECT_EQ(after.entry(3).startBlock, 0u);
}

// Whatever the directory says, no store writes a block that a listed file
// holds: a free space that takes in a file's blocks is refused with the
// file and the blocks named, and a deleted entry whose run overlaps a
// listed file is never reused.
TEST_F(DamagedTest, NoStoreWritesABlockAListedFileHolds) {
  using fixtures::ImageBuilder;
  using fixtures::makeFCB;
  fixtures::writeFile(dir / "NEW.BIN", std::vector<uint8_t>(1500, 'n'));
  ImageBuilder sound = ImageBuilder::volume("V", 1440, 1);
  sound.addFile("LOW", std::vector<uint8_t>(10 * 1024, 'l'));
  sound.addFile("BIG", std::vector<uint8_t>(1378 * 1024, 'b')); // blocks 12 to 1389
  // A deleted entry whose run lies inside BIG's, before the free space.
  sound.setEntry(6, sound.entry(5));
  sound.setEntry(5, makeFCB("OLD", kUserFile | kDeleted, 500, 4, 4, 1024));
  ImageBuilder damaged = sound;
  EOS_FCB free = damaged.entry(6);
  free.startBlock = 1000;
  free.blocksAllocated = 500;
  damaged.setEntry(6, free);
  damaged.save(dir / "damaged.dsk");
  sound.save(dir / "sound.dsk");

  auto r = runTool("STOW", {"NEW.BIN"}, {{"EOS_DRIVE", dir / "damaged.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying      NEW.BIN ->     NEW.BIN [Damaged directory!]\n");
  EXPECT_EQ(r.err, "STOW: NEW.BIN not stored: the free space from block 1000 takes in blocks 1000 to 1001 of entry 4 "
                   "\"BIG\" (blocks 12 to 1389); CHKVOL tells what is wrong with the directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fixtures::readFile(dir / "damaged.dsk"), damaged.bytes());

  // With a sound free space, the file goes there and OLD stays as it was.
  r = runTool("STOW", {"NEW.BIN"}, {{"EOS_DRIVE", dir / "sound.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying      NEW.BIN ->     NEW.BIN [OK]\n");
  ImageBuilder after(0);
  after.bytes() = fixtures::readFile(dir / "sound.dsk");
  EXPECT_EQ(after.entry(5), sound.entry(5));
  EXPECT_EQ(after.entry(6).startBlock, 1390u);
  EXPECT_EQ(after.block(500), sound.block(500));

  // Through a mount the store fails as a write does, and says why.
  if (!testing::whyNoMount().empty())
    return;
  ::mkdir((dir / "mnt").c_str(), 0755);
  {
    testing::Mount m(dir / "damaged.dsk", dir / "mnt");
    ASSERT_TRUE(m.mounted()) << m.log();
    r = testing::shell("cp NEW.BIN mnt/NEW.BIN", dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_NE(m.log().find("eosfs: cannot store: the free space from block 1000 takes in blocks 1000 to 1001 of "
                           "entry 4 \"BIG\""),
              std::string::npos)
        << m.log();
  }
  EXPECT_EQ(fixtures::readFile(dir / "damaged.dsk"), damaged.bytes());
}

} // namespace
} // namespace eos
