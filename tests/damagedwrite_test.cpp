// ERASE and STOW on the damaged and unusual images: what each says, and that a
// refusal leaves the image as it was.
#include "damaged.h"
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <map>

namespace eos {
namespace {

using fixtures::damagedImage;
using fixtures::damagedImages;
using testing::runTool;
using testing::TempDir;

// Runs the disk-writing programs on damaged images and compares exit status, printed text and the
// bytes left on disk with what is expected. ERASE and STOW share a table-driven check, keyed by
// image name, that demands an unchanged file after a failure. NEWVOL and RAWPUT are checked by
// building the exact image they should leave. The last test builds its own directory to see which
// deleted entries STOW will reuse. In each test the image is saved to a file in the temporary
// directory, named to the program through EOS_DRIVE, and read back afterwards.
struct Outcome {
  int status;
  std::string out;
};

class DamagedWriteTest : public ::testing::Test {
protected:
  // Runs the program on each image; an image it refused must be unchanged.
  void check(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, Outcome>& expected) {
    // Map keys are unique, so equal sizes catch an image added to the set without an expectation
    // here. The assertion leaves check before any program has run.
    ASSERT_EQ(expected.size(), damagedImages().size());
    for (const auto& [image, want] : expected) {
      const auto bytes = damagedImage(image).bytes;
      // The file is written afresh for each image, so what one run changed cannot reach the next.
      fixtures::writeFile(dir / "disk.dsk", bytes);
      const auto r = runTool(program, args, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
      EXPECT_EQ(r.status, want.status) << program << " " << image;
      EXPECT_EQ(r.out, want.out) << program << " " << image;
      const auto after = fixtures::readFile(dir / "disk.dsk");
      // The length must hold even after a success: a program may change blocks but may not grow or
      // shrink the image.
      EXPECT_EQ(after.size(), bytes.size()) << program << " " << image;
      // After a success the new contents are not compared here, only their size.
      if (want.status != 0) {
        EXPECT_EQ(after, bytes) << program << " " << image;
      }
    }
  }
  TempDir dir;
};

TEST_F(DamagedWriteTest, Erase) {
  const std::string notFound = "Can't find file: LETTERA\n";
  // The three images with odd names load as directories but hold no match for LETTERA, so they
  // fail later than the ones whose directory is refused.
  check("ERASE", {"LETTERA"},
        {
            {"empty", {1, "Error reading block: 1, errcode=4\n"}},
            {"one-sector-short", {0, ""}},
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
        });
}

TEST_F(DamagedWriteTest, Stow) {
  // 100 bytes need a single 1024-byte block.
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  // Names are right-aligned in both columns, so the shorter NEW has one more space before it than
  // NONE in the last test.
  const std::string ok = "Copying          NEW ->         NEW [OK]\n";
  // The odd names that stop ERASE do not matter here, since NEW matches none of them. With
  // free-run-in-directory the copy line has already begun when the refusal comes, and status 1
  // makes check demand that neither data nor directory was written.
  check("STOW", {"NEW"},
        {
            {"empty", {1, "Error reading block: 1, errcode=4\n"}},
            {"one-sector-short", {0, ok}},
            {"320-image-160-volume", {0, ok}},
            {"160-image-320-volume", {0, ok}},
            {"dir-blocks-0", {1, "Not an EOS directory!\n"}},
            {"dir-blocks-8", {0, ok}},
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
            // The free run starts at directory block 1: the data would be overwritten.
            {"free-run-in-directory", {1, "Copying          NEW ->         NEW [No more room on ADAM disk!]\n"}},
        });
}

// NEWVOL and RAWPUT do not read the directory: on every image they write
// their blocks, or fail where the image ends, and change nothing else.
TEST_F(DamagedWriteTest, NewvolAndRawputWriteOnlyTheirBlocks) {
  using fixtures::ImageBuilder;
  // Two blocks of 1024 bytes, which land in blocks 157 and 158.
  std::vector<uint8_t> data(2048);
  // The cast keeps the low eight bits: byte 86 is 258 - 256 = 2.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 3);
  fixtures::writeFile(dir / "raw.bin", data);
  // Block 1 as NEWVOL writes it on a blank image.
  ImageBuilder(160).save(dir / "blank.dsk");
  ASSERT_EQ(runTool("NEWVOL", {"V", "160", "1"}, {{"EOS_DRIVE", dir / "blank.dsk"}}).status, 0);
  // The builder starts with no blocks and takes over the file's bytes, so that block 1 can be
  // fetched by number.
  ImageBuilder fresh(0);
  fresh.bytes() = fixtures::readFile(dir / "blank.dsk");
  for (const auto& image : damagedImages()) {
    ImageBuilder expected(0);
    expected.bytes() = image.bytes;
    fixtures::writeFile(dir / "disk.dsk", image.bytes);
    auto r = runTool("NEWVOL", {"V", "160", "1"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
    // Nothing is set in expected on this path, so the comparison below demands that the failed
    // write left the image alone.
    if (image.name == "empty") {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      // Block 1 is replaced whole, whatever damage it held before.
      expected.setBlock(1, fresh.block(1));
    }
    EXPECT_EQ(fixtures::readFile(dir / "disk.dsk"), expected.bytes()) << "NEWVOL " << image.name;

    // RAWPUT must start from the damaged image, not from the one NEWVOL has just changed.
    fixtures::writeFile(dir / "disk.dsk", image.bytes);
    expected.bytes() = image.bytes;
    r = runTool("RAWPUT", {"raw.bin", "157"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
    if (image.name == "empty" || image.name == "one-sector-short") {
      // The second half of block 157 is the sector the short image lacks; its
      // first half is written before that, as a block write does.
      EXPECT_EQ(r.status, 1) << image.name;
      EXPECT_EQ(r.err, "\nError writing block 157\n") << image.name;
      if (image.name == "one-sector-short") {
        // Track 39, sector 3, with eight 512-byte sectors to a track: (39 * 8 + 2) * 512 = 160768.
        // Block 158 is left as it was in expected, because the program stops at the first block
        // that fails.
        const size_t firstHalf = ((0 * 40 + 39) * 8 + (3 - 1)) * 512;
        std::copy_n(data.begin(), 512, expected.bytes().begin() + firstHalf);
      }
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      // The 2048 bytes are split at 1024: the first half goes to block 157, the second to 158.
      Block b{};
      std::copy_n(data.begin(), 1024, b.begin());
      expected.setBlock(157, b);
      std::copy_n(data.begin() + 1024, 1024, b.begin());
      expected.setBlock(158, b);
    }
    EXPECT_EQ(fixtures::readFile(dir / "disk.dsk"), expected.bytes()) << "RAWPUT " << image.name;
  }
}

TEST_F(DamagedWriteTest, StowNeverWritesDataIntoTheDirectoryOrBootBlock) {
  using fixtures::ImageBuilder;
  using fixtures::makeFCB;
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  fixtures::writeFile(dir / "NONE", {});
  ImageBuilder image = ImageBuilder::volume("V");
  // Five blocks would be ample for NEW, but they start at block 0, the boot block. The next entry
  // offers the same room starting at block 1, the directory.
  image.setEntry(3, makeFCB("BOOTCOPY", kUserFile | kDeleted, 0, 5, 5, 1024));
  image.setEntry(4, makeFCB("DIRCOPY", kUserFile | kDeleted, 1, 5, 5, 1024));
  // Blocks 2 to 159 are free: 2 + 158 = 160, the whole volume.
  image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 158, 0, 0));
  image.save(dir / "disk.dsk");
  auto r = runTool("STOW", {"NEW"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying          NEW ->         NEW [OK]\n");
  ImageBuilder after(0);
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  // NEW took entry 5, where the free space was, and the free-space entry moved on to 6. Reusing a
  // deleted entry would have left it at 5.
  EXPECT_EQ(after.freeEntry(), 6); // both damaged deleted entries passed over
  EXPECT_EQ(after.entry(5).startBlock, 2u);
  EXPECT_EQ(after.block(0), image.block(0));
  // An empty file writes no block, so any deleted entry serves it.
  r = runTool("STOW", {"NONE"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying         NONE ->        NONE [OK]\n");
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  // This run works on the image the first STOW left. Entry 3 has lost its deleted bit, so it was
  // reused, and its start block of 0 is harmless to keep because no data goes there.
  EXPECT_EQ(after.entry(3).status, kUserFile);
  EXPECT_EQ(after.entry(3).startBlock, 0u);
}

} // namespace
} // namespace eos
