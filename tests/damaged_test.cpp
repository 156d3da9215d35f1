// Every program on damaged and unusual images: the expected message and
// status, the host files afterwards, and the image untouched by the readers
// and by every refusal.
#include "damaged.h"
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace eos {
namespace {

using fixtures::damagedImage;
using fixtures::damagedImages;
using testing::runTool;
using testing::TempDir;

struct Outcome {
  int status;
  std::string contains; // a piece of stdout
};

struct Exact {
  int status;
  std::string out;
};

bool isWriter(const std::string& program) {
  return program == "STOW" || program == "ERASE" || program == "NEWVOL" || program == "RAWPUT";
}

bool loadsDirectory(const std::string& program) {
  return program == "CATALOG" || program == "FETCH" || program == "STOW" || program == "ERASE";
}

// Images whose size is no size of the medium their name and size choose:
// the writers refuse them unless EOS_MEDIUM says what they are, the readers
// say what they take them for.
bool misfit(const fixtures::DamagedImage& image) {
  static const std::set<std::string> names = {"empty",          "one-sector-short",      "pack-one-block-short",
                                              "disk-named-pack", "pack-cut-in-directory", "text-file",
                                              "long-text-file"};
  return names.count(image.name) != 0;
}

// The medium the readers take an image for.
Medium readAs(const fixtures::DamagedImage& image) {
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
};

class DamagedTest : public ::testing::Test {
protected:
  // What a program adds on stderr for an image: the drive-not-ready hint
  // where EOS_MEDIUM is bad or a writer is given a misfit; a reader's note
  // on the medium it takes a misfit for; the line on why the directory
  // cannot be read, which stands alone.
  std::string hint(const std::string& program, const fixtures::DamagedImage& image) const {
    const std::string path = dir / image.fileName, size = std::to_string(image.bytes.size());
    if (image.name == "bad-medium-setting")
      return program + ": drive not ready: EOS_MEDIUM is \"tape\"; set it to disk or datapack, or unset it\n";
    const auto why = kWhy.find(image.name);
    const bool refused = isWriter(program) && misfit(image);
    if (!refused && loadsDirectory(program) && why != kWhy.end())
      return program + ": " + path + why->second + "\n";
    if (!misfit(image))
      return "";
    if (image.name == "disk-named-pack") {
      const std::string fact = path + " is named as a data pack (.ddp) but is " + size +
                               " bytes, the size of a 160-block disk image; ";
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
      return program + ": drive not ready: " + fact + "set EOS_MEDIUM to disk or datapack to write to it all the same\n";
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
      EXPECT_EQ(r.err, hint(program, image)) << program << " " << name;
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
  const std::string letter = "    u    A LETTER     2     2     2     476   0/0/0\n";
  const std::string error = "Error reading directory\n";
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
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  for (const auto& [image, outcome] : expected) {
    const auto r = run(image, "CATALOG", {"-l", "-d"});
    EXPECT_EQ(r.status, outcome.status) << image;
    EXPECT_NE(r.out.find(outcome.contains), std::string::npos) << image << ":\n" << r.out;
    EXPECT_EQ(r.err, hint("CATALOG", damagedImage(image))) << image;
  }
}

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
    if (c.status != 0) {
      EXPECT_EQ(r.out, "Error reading block " + c.block + "\n");
    } else {
      EXPECT_EQ(r.out.size(), 64u * 75);
    }
  }
}

TEST_F(DamagedTest, FetchCopiesWhatCanBeCopiedAndLeavesNoPartialFile) {
  std::string letter(1500, 0);
  for (size_t i = 0; i < letter.size(); ++i)
    letter[i] = static_cast<char>('a' + i % 26);
  const std::string ok = "Copying     LETTERA ->      LETTERA [OK]\n";
  // What an image read as a data pack holds from block n on.
  const auto asPack = [](const std::string& name, int n, size_t bytes) {
    const auto image = damagedImage(name).bytes;
    return std::string(image.begin() + n * 1024, image.begin() + n * 1024 + static_cast<long>(bytes));
  };
  struct Expect {
    int status;
    std::string out;
    std::map<std::string, std::string> files; // host files afterwards, besides the image
  };
  const std::map<std::string, std::string> copied = {{"LETTERA", letter}};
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
  };
  ASSERT_EQ(expected.size(), damagedImages().size());
  for (const auto& [name, want] : expected) {
    TempDir out;
    const auto image = damagedImage(name);
    const auto r = runOn(image, "FETCH", {"*"}, out.path());
    EXPECT_EQ(r.status, want.status) << name;
    EXPECT_EQ(r.out, want.out) << name;
    EXPECT_EQ(r.err, hint("FETCH", image)) << name;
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
    const int failing = tooShort ? 150 : image.name.rfind("one-sector-short", 0) == 0 ? 157 : -1;
    if (failing >= 0) {
      EXPECT_EQ(r.status, 1) << image.name;
      EXPECT_EQ(r.err, hint("RAWGET", image) + "\nError reading block " + std::to_string(failing) +
                           "\nOutput file deleted.\n");
      EXPECT_TRUE(testing::listDir(out.path()).empty()) << image.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << image.name;
    EXPECT_EQ(r.err, hint("RAWGET", image)) << image.name;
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

TEST_F(DamagedTest, TextConvertersNeverTouchTheImage) {
  // A SmartWriter header (length 4, margins 0 and 20), then one line.
  const std::vector<uint8_t> doc = {4, 0, 1, 0, 0, 0, 20, 'h', 'i', '\r', '\n'};
  const std::map<std::string, std::string> converted = {
      {"CRPLUS", std::string("\x04\x00\x01\x00\x00\x00\x14hi\r\n\n", 12)},
      {"CRONLY", std::string("\x04\x00\x01\x00\x00\x00\x14hi\r", 10)},
      {"WPCONV", "hi\r\n"},
  };
  for (const auto& image : damagedImages()) {
    const std::string path = place(image);
    for (const auto& [program, result] : converted) {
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

TEST_F(DamagedTest, Erase) {
  const std::string notFound = "Can't find file: LETTERA\n";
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
        });
}

TEST_F(DamagedTest, Stow) {
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  const std::string ok = "Copying          NEW ->         NEW [OK]\n";
  check("STOW", {"NEW"},
        {
            {"empty", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"one-sector-short-disk-setting", {0, ok}},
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
            {"pack-one-block-short", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-size-disk-setting", {0, ok}},
            {"bad-medium-setting", {1, "Error reading block: 1, errcode=128\n"}},
            // Refused: its blocks would go where no disk program finds them.
            {"disk-named-pack", {1, "Error reading block: 1, errcode=128\n"}},
            {"pack-cut-in-directory", {1, "Error reading block: 1, errcode=128\n"}},
            {"text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"long-text-file", {1, "Error reading block: 1, errcode=128\n"}},
            {"zero-filled", {1, "Not an EOS directory!\n"}},
        });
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
    const int volume = pack ? 256 : 160;
    const size_t imageBlocks = image.bytes.size() / kBlockSize;
    auto r = runOn(image, "NEWVOL", {"V", std::to_string(volume), "1"});
    if (imageBlocks < static_cast<size_t>(volume)) {
      // Refused as an argument: the image is never resized.
      EXPECT_EQ(r.status, 2) << image.name;
      EXPECT_EQ(r.out, "Volume of " + std::to_string(volume) + " blocks does not fit in the image of " +
                           std::to_string(imageBlocks) + " blocks\n")
          << image.name;
      EXPECT_EQ(r.err, "") << image.name;
    } else if (notReady) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "[Error writing directory block 1]\n");
      EXPECT_EQ(r.err, hint("NEWVOL", image)) << image.name;
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      expected.setBlock(1, pack ? packBlockOne : diskBlockOne);
    }
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), expected.bytes()) << "NEWVOL " << image.name;

    expected.bytes() = image.bytes;
    r = runOn(image, "RAWPUT", {"raw.bin", "157"});
    if (image.name == "one-sector-short-disk-setting" || notReady) {
      // The second half of block 157 is the sector the short image lacks; its
      // first half is written before that, as a block write does.
      EXPECT_EQ(r.status, 1) << image.name;
      EXPECT_EQ(r.err, hint("RAWPUT", image) + "\nError writing block 157\n") << image.name;
      if (!notReady) {
        const size_t firstHalf = ((0 * 40 + 39) * 8 + (3 - 1)) * 512;
        std::copy_n(data.begin(), 512, expected.bytes().begin() + firstHalf);
      }
    } else {
      EXPECT_EQ(r.status, 0) << image.name;
      Block b{};
      std::copy_n(data.begin(), 1024, b.begin());
      expected.setBlock(157, b);
      std::copy_n(data.begin() + 1024, 1024, b.begin());
      expected.setBlock(158, b);
    }
    EXPECT_EQ(fixtures::readFile(dir / image.fileName), expected.bytes()) << "RAWPUT " << image.name;
  }
}

TEST_F(DamagedTest, StowNeverWritesDataIntoTheDirectoryOrBootBlock) {
  using fixtures::ImageBuilder;
  using fixtures::makeFCB;
  fixtures::writeFile(dir / "NEW", std::vector<uint8_t>(100, 'n'));
  fixtures::writeFile(dir / "NONE", {});
  ImageBuilder image = ImageBuilder::volume("V");
  image.setEntry(3, makeFCB("BOOTCOPY", kUserFile | kDeleted, 0, 5, 5, 1024));
  image.setEntry(4, makeFCB("DIRCOPY", kUserFile | kDeleted, 1, 5, 5, 1024));
  image.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 158, 0, 0));
  image.save(dir / "disk.dsk");
  auto r = runTool("STOW", {"NEW"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying          NEW ->         NEW [OK]\n");
  ImageBuilder after(0);
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  EXPECT_EQ(after.freeEntry(), 6); // both damaged deleted entries passed over
  EXPECT_EQ(after.entry(5).startBlock, 2u);
  EXPECT_EQ(after.block(0), image.block(0));
  // An empty file writes no block, so any deleted entry serves it.
  r = runTool("STOW", {"NONE"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, dir.path());
  EXPECT_EQ(r.out, "Copying         NONE ->        NONE [OK]\n");
  after.bytes() = fixtures::readFile(dir / "disk.dsk");
  EXPECT_EQ(after.entry(3).status, kUserFile);
  EXPECT_EQ(after.entry(3).startBlock, 0u);
}

} // namespace
} // namespace eos
