// CATALOG as a user runs it, on image files.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::runTool;
using testing::TempDir;

const std::string kUsage = "\nCATALOG v1.00 - ADAM EOS disk and text tools\n\n"
                           "Usage: CATALOG <-d> <-l>\n\n"
                           "-d option shows deleted files\n"
                           "-l option shows directory long form\n\n";

// The field is cleared first, so a raw name shorter than 12 bytes ends in zeros. The copy has no
// bound of its own, so raw must not be longer than the field. The entry is taken by value, which
// leaves the caller's untouched.
EOS_FCB withName(EOS_FCB fcb, const std::string& raw) {
  fcb.fileName.fill(0);
  std::copy(raw.begin(), raw.end(), fcb.fileName.begin());
  return fcb;
}

// The directory a fresh 160-block volume named MYVOL gets: the name padded
// with spaces and a final 0x03, as a newly initialized diskette has it.
ImageBuilder myVol() {
  ImageBuilder image = ImageBuilder::volume("MYVOL");
  image.setEntry(0, withName(image.entry(0), std::string("MYVOL\x03     \x03", 12)));
  return image;
}

// Runs CATALOG as a separate program on an image saved to a temporary folder. Every call to
// catalog() writes disk.dsk again from the builder, so one test can run several images or options
// in turn without one run affecting the next.
class CatalogTest : public ::testing::Test {
protected:
  testing::RunResult catalog(const ImageBuilder& image, std::vector<std::string> args) {
    image.save(dir / "disk.dsk");
    return runTool("CATALOG", args, {{"EOS_DRIVE", dir / "disk.dsk"}});
  }
  TempDir dir;
};

TEST_F(CatalogTest, ListsAFreshVolumeShortAndLong) {
  // The 0x03 after MYVOL is left out of the line but the five spaces behind it stay, so the name
  // fills ten columns before the numbers.
  const std::string head = "\n\nVolume: MYVOL      1 160\n\n";
  // Both totals come from the free-space entry: its start block, 2, is the count of used blocks,
  // and its allocated count, 158, is the free one.
  const std::string totals = "\nBlocks Used     : 2\nBlocks Free     : 158\n";
  auto r = catalog(myVol(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The last character before the 0x03 is split off as the type, so BOOT lists as type T and name
  // BOO.
  EXPECT_EQ(r.out, head + " T 1     BOO        \n Y 1     DIRECTOR   \n" + totals);
  r = catalog(myVol(), {"-l"});
  EXPECT_EQ(r.out, head +
                       "flags    t name       start alloc used  bytes date       \n"
                       "-------- - ---------- ----- ----- ----- ----- -----------\n"
                       "   s     T BOO        0     1     1     1024  0/0/0\n"
                       "   s     Y DIRECTOR   1     1     1     1024  0/0/0\n" +
                       totals);
}

TEST_F(CatalogTest, FileAndDeletedEntryInBothForms) {
  ImageBuilder image = myVol();
  image.setEntry(3, makeFCB("LETTERA", 0x00, 12, 3, 3, 517, {86, 5, 14}));
  // Status 0x84 combines the deleted bit 0x04 with 0x80, which prints the asterisk. In the long
  // form a flag stands in the column of its bit number: d for bit 2 is in column 2, the asterisk
  // for bit 7 in column 7.
  image.setEntry(4, makeFCB("OLDFILEH", 0x84, 9, 2, 2, 100));
  image.setEntry(5, makeFCB("LAST", 0x10, 15, 1, 1, 1));
  image.setEntry(6, makeFCB("BLOCKS LEFT", 0x01, 16, 144, 0, 0));
  const std::string head = "\n\nVolume: MYVOL      1 160\n\n";
  const std::string sys = " T 1     BOO        \n Y 1     DIRECTOR   \n";
  const std::string totals = "\nBlocks Used     : 16\nBlocks Free     : 144\n";
  const std::string letterShort = " A 3     LETTER     \n";
  const std::string lastShort = " T 1     LAS        \n";
  EXPECT_EQ(catalog(image, {}).out, head + sys + letterShort + lastShort + totals);
  EXPECT_EQ(catalog(image, {"-D"}).out, head + sys + letterShort + "*H 2     OLDFILE    [deleted]\n" + lastShort + totals);
  const auto both = catalog(image, {"-d", "-L"});
  EXPECT_NE(both.out.find("         A LETTER     12    3     3     517   86/5/14\n"
                          "  d    * H OLDFILE    9     2     2     100   0/0/0\n"
                          "    u    T LAS        15    1     1     1     0/0/0\n"),
            std::string::npos)
      << both.out;
  // The first letter after the dash decides the option: -dl acts as -d without the long form, and
  // -long as -l.
  EXPECT_EQ(catalog(image, {"-dl"}).out, catalog(image, {"-d"}).out);
  EXPECT_EQ(catalog(image, {"-long"}).out, catalog(image, {"-l"}).out);
}

// The byte before the 0x03 becomes the type when it is a letter, as K in the first case. A control
// byte, a space or a byte above 0x7F stays in the name and the type is blank. Without any 0x03 all
// 12 bytes are shown, one more than the column is wide. In the last case D is still the type, but
// the name stops at the zero byte, so C is not shown.
TEST_F(CatalogTest, NamesAndTypeCharacters) {
  struct Case {
    std::string raw; // the 12 bytes of fileName (shorter ones are zero-filled)
    std::string shortLine;
  } cases[] = {
      {"ABCDEFGHIJK\x03", " K 0     ABCDEFGHIJ \n"},
      {"ABC\x01\x03", "   0     ABC\x01       \n"},
      {"ABC\xC1\x03", "   0     ABC\xC1       \n"},
      {"\x03QRS", "   0                \n"},
      {"AB \x03", "   0     AB         \n"},
      {"ABCDEFGHIJKL", "   0     ABCDEFGHIJKL\n"},
      {std::string("AB\0CD\x03", 6), " D 0     AB         \n"},
  };
  for (const auto& c : cases) {
    ImageBuilder image = myVol();
    image.setEntry(3, withName(makeFCB("", 0x00, 2, 0, 0, 0), c.raw));
    image.setEntry(4, makeFCB("BLOCKS LEFT", 0x01, 2, 158, 0, 0));
    const auto r = catalog(image, {});
    const std::string sys = "\n\nVolume: MYVOL      1 160\n\n T 1     BOO        \n Y 1     DIRECTOR   \n";
    EXPECT_EQ(r.out, sys + c.shortLine + "\nBlocks Used     : 2\nBlocks Free     : 158\n") << c.raw;
  }
}

TEST_F(CatalogTest, VolumeLineShowsPrintableBytesOfTheFirstElevenOnly) {
  ImageBuilder image = myVol();
  // The literal is split after \x01 because the hex escape would otherwise take in the C and D. Of
  // the first eleven bytes 0x03, 0x01 and 0x80 are dropped, giving "ABCD  EX"; Z is the twelfth
  // byte and is not shown.
  image.setEntry(0, withName(image.entry(0), std::string("AB\x03\x01" "CD  E\x80XZ", 12)));
  const auto r = catalog(image, {});
  EXPECT_EQ(r.out.substr(0, 24), "\n\nVolume: ABCD  EX 1 160");
}

TEST_F(CatalogTest, OnlyStatusOneEndsTheListingAndNegativeStartBlocks) {
  ImageBuilder image = myVol();
  // 0x81 and 0x09 have bit 0x01 set but are not equal to 1, so the listing goes on past both
  // entries.
  image.setEntry(3, makeFCB("ODD", 0x81, 0x80000000u, 1, 1, 1));
  image.setEntry(4, makeFCB("ODDER", 0x09, 5, 1, 1, 1));
  image.setEntry(5, makeFCB("BLOCKS LEFT", 0x01, 0xFFFFFFFEu, 158, 0, 0));
  const auto r = catalog(image, {"-l"});
  // Start blocks print as signed 32-bit numbers. 0x80000000 becomes -2147483648, which overfills
  // its column, so the allocated count 1 follows it with no space between.
  EXPECT_NE(r.out.find("e      * D OD         -21474836481     1     1     0/0/0\n"
                       "e  s     R ODDE       5     1     1     1     0/0/0\n"),
            std::string::npos)
      << r.out;
  // The used total is the free-space entry's start block, again signed: 0xFFFFFFFE gives -2.
  EXPECT_NE(r.out.find("\nBlocks Used     : -2\nBlocks Free     : 158\n"), std::string::npos);
  EXPECT_NE(catalog(image, {}).out.find("*D 1     OD         \n"), std::string::npos);
}

TEST_F(CatalogTest, NoHoleListsEveryEntry) {
  // A volume entry whose status is 1 ends the load at once; entries 1 to 314
  // are listed (zero entries past the first block) and the totals are missing.
  ImageBuilder image = myVol();
  EOS_FCB vol = image.entry(0);
  vol.status = 0x01;
  image.setEntry(0, vol);
  // This replaces the fresh volume's free-space entry, so no entry after the volume entry has
  // status 1 either.
  image.setEntry(3, makeFCB("NOTFREE", 0x10, 2, 0, 0, 0));
  // Status 0x14 includes the deleted bit, so without -d this entry adds no line to the expected
  // output.
  image.setEntry(4, makeFCB("GONE", 0x14, 2, 0, 0, 0));
  const auto r = catalog(image, {});
  EXPECT_EQ(r.status, 1);
  const std::string zeroLine = "   0                \n";
  std::string expected = "\n\nVolume: MYVOL      1 160\n\n T 1     BOO        \n Y 1     DIRECTOR   \n"
                         " E 0     NOTFRE     \n";
  for (int i = 5; i <= 314; ++i)
    expected += zeroLine;
  expected += "\n\nNo 'HOLE' found!\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(CatalogTest, BadArgumentsAndLoadFailures) {
  const auto bad = catalog(myVol(), {"-x", "-l", "A:", "-"});
  // Every bad argument is named, not just the first, and the valid -l between them is passed over.
  // Usage errors exit with 2, load failures with 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "Bad argument: -x\nBad argument: A:\nBad argument: -\n" + kUsage);
  // A bad argument ends the run before the drive is touched.
  const auto untouched = runTool("CATALOG", {"x"});
  // This run has no EOS_DRIVE, so an attempt to open the drive would have put a "drive not ready"
  // line on standard error.
  EXPECT_EQ(untouched.err, "");

  // Beside its own message, one line on standard error says why.
  ImageBuilder tooBig = myVol();
  EOS_FCB vol = tooBig.entry(0);
  // The low bits of the volume entry's status hold the number of directory blocks: 0x89 is the
  // volume bit 0x80 plus 9, one above the limit of 8.
  vol.status = 0x89;
  tooBig.setEntry(0, vol);
  const std::string disk = dir / "disk.dsk";
  const struct {
    std::string what;
    std::vector<uint8_t> image;
    std::string err;
  } failures[] = {
      {"no signature", ImageBuilder(160).bytes(),
       "CATALOG: " + disk + " is no EOS image: block 1 does not hold an EOS directory\n"},
      {"too big", tooBig.bytes(),
       "CATALOG: " + disk +
           " holds a damaged EOS directory: its volume entry gives 9 directory blocks, more than the 8 there can "
           "be\n"},
      {"a text file", {'n', 'o', 't', 'e', 's', '\n'},
       "CATALOG: " + disk + " is no EOS image: at 6 bytes it is too short to hold the directory\n"},
  };
  for (const auto& f : failures) {
    // The bytes are written directly because the text file case is no image that the builder could
    // save.
    fixtures::writeFile(disk, f.image);
    const auto r = runTool("CATALOG", {"-l"}, {{"EOS_DRIVE", disk}});
    EXPECT_EQ(r.status, 1) << f.what;
    EXPECT_EQ(r.out, "Error reading directory\n") << f.what;
    EXPECT_EQ(r.err, f.err) << f.what;
  }
  const auto missing = runTool("CATALOG", {}, {{"EOS_DRIVE", dir / "missing.dsk"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error reading directory\n");
  // rfind from position 0 tests that the message starts with this text; the reason after it is not
  // compared.
  EXPECT_EQ(missing.err.rfind("CATALOG: drive not ready: ", 0), 0u);
  // The first newline must also be the last character, which proves that there is exactly one
  // line.
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << "one line: " << missing.err;
}

} // namespace
} // namespace eos
