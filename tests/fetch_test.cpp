// FETCH: its naming routines in process, its reads over an in-process drive,
// and the program as a user runs it on image files in a temporary directory.
#include "fetch.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::readDir;
using testing::RunLimits;
using testing::RunResult;
using testing::TempDir;

using Files = std::map<std::string, std::string>;

// Expected output when the count of arguments is wrong. It is compared whole, so the blank lines
// and the empty line at the end count as much as the words.
const std::string kUsage = "FETCH v1.00 - ADAM EOS disk and text tools\n\n"
                           "Usage: FETCH <source ADAM file or *> [destination PC file]\n"
                           "If ADAM source is wildcard (*) then PC file spec may not exist.\n\n";

// Makes a raw name field from the bytes given. Longer input is cut at the field's size. Nothing
// appends the 0x03, so a caller that wants an ended name has to write it into the string.
fetch::NameField field(const std::string& bytes) {
  // Zero-filled, so that the bytes after a short name are the same in each run.
  fetch::NameField f{};
  std::memcpy(f.data(), bytes.data(), std::min(bytes.size(), f.size()));
  return f;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Data that shows where each byte came from.
std::string pattern(size_t n, char seed) {
  // The i / 1024 term and the period of 23 make neighbouring blocks differ at every position, so a
  // block that is repeated, skipped or swapped with the next shows in a comparison. With seed 'a',
  // byte 0 is 'a' and byte 1024 is 'a' + 12 + 1, which is 'n'.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed + i % 23 + i / 1024);
  return s;
}

// The name is cut by position in the EOS name, not by what survives. In "MY LETTER A" the first
// eight characters are "MY LETTE", which leaves "MYLETTE"; the next three are "R A", which leaves
// "RA". A dot ends the first part early, as in "README.TXTA", where the extension takes "TXT" and
// the final A is dropped. Exactly eight characters without a dot still get one, hence "ABCDEFGH.",
// while seven do not.
TEST(FetchNames, ConvertNameMakesDosNames) {
  const struct {
    std::string eos; // with its 0x03 unless it fills the field
    std::string dos;
  } cases[] = {
      {"LETTERA\x03", "LETTERA"},
      {"MYLETTERA\x03", "MYLETTER.A"},
      {"README.TXTA\x03", "README.TXT"},
      {"MY LETTER A\x03", "MYLETTE.RA"},
      {"ABCDEFGH\x03", "ABCDEFGH."},
      {"FILE.1H\x03", "FILE.1H"},
      // Left out, but counted towards the 8 and the 3.
      {"MY\xC1LETTERA\x03", "MYLETTE.RA"},
      {"A B C D EFGH\x03", "ABCD.EFG"},
      {"AB.C\xC1 DEF\x03", "AB.C"},
      // A dot in the extension is left out; a dot at the end stays.
      {"A.B.C\x03", "A.BC"},
      {"ABC.\x03", "ABC."},
      {".PROFILE\x03", ".PRO"},
      {"\x03", ""},
      {"*?/\\<>\x03", ""},
      {"_^$~!#%&-{}\x03", "_^$~!#%&.-{}"},
      {"()@'`z9\x03", "()@'`z9"},
      // No 0x03 in the field: the field's end ends the name.
      {"ABCDEFGHIJKL", "ABCDEFGH.IJK"},
      {"ABCDEFG.IJKL", "ABCDEFG.IJK"},
  };
  for (const auto& c : cases) {
    // The longest result, "ABCDEFGH.IJK", takes 12 characters and a zero byte.
    char out[kNameField];
    // The buffer starts without any zero byte, so a name that convertName does not end itself
    // would show Zs behind it and fail the comparison.
    std::memset(out, 'Z', sizeof out);
    fetch::convertName(field(c.eos), out);
    EXPECT_EQ(std::string(out), c.dos) << c.eos;
  }
}

// Collecting the accepted bytes in code order checks both directions at once: a byte wrongly
// refused is missing from the string and one wrongly accepted is extra. The dot is not among them,
// so convertName has to treat it apart.
TEST(FetchNames, IsDosFileCharTakesLettersDigitsAndSixteenOthers) {
  std::string accepted;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c)
    if (fetch::isDosFileChar(static_cast<uint8_t>(c)))
      accepted += static_cast<char>(c);
  EXPECT_EQ(accepted, "!#$%&'()-0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz{}~");
}

// The result is 1 for agreement and 0 for a difference, the reverse of strcmp's habit. The
// comparison stops where either name ends: "LETTERAXYZ" and "LETTERA" agree on seven characters,
// and an empty name on either side agrees with anything. For a field without 0x03 the twelfth byte
// is the end, so the M and N of the longer source are not looked at. The \xC1 row fails if one
// side is compared as a signed char and the other as an unsigned byte.
TEST(FetchNames, CmpStringAgreesUpToTheShorterName) {
  const struct {
    const char* source;
    std::string eos;
    int16_t result;
  } cases[] = {
      {"LETTER", "LETTERA\x03", 1},    {"LETTERAXYZ", "LETTERA\x03", 1}, {"LETTERA", "LETTERA\x03", 1},
      {"", "LETTERA\x03", 1},          {"letter", "LETTER\x03", 0},      {"LETTERB", "LETTERA\x03", 0},
      {"X", "\x03", 1},                {"ABCDEFGHIJKLMN", "ABCDEFGHIJKL", 1},
      {"ABCDEFGHIJKX", "ABCDEFGHIJKL", 0}, {"\xC1", "\xC1\x03", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch::cmpString(c.source, field(c.eos)), c.result) << c.source << " / " << c.eos;
}

// The Zs behind the 0x03 must not reach the output. The second call reuses the buffer with a name
// of twelve characters, so it needs a zero byte of its own at index 12; the one left behind
// "LETTERA" is overwritten.
TEST(FetchNames, Eos2cStopsAtTheTerminatorOrTheFieldEnd) {
  char out[kNameField];
  fetch::eos2c(field("LETTERA\x03ZZZZ"), out);
  EXPECT_EQ(std::string(out), "LETTERA");
  fetch::eos2c(field("ABCDEFGHIJKL"), out);
  EXPECT_EQ(std::string(out), "ABCDEFGHIJKL");
}

// FETCH run in process over a MemoryDrive, so that its sector reads show.
struct FetchRun {
  int status;
  std::string out;
  size_t dataReads; // sector reads after the directory's four
};

// Takes the arguments by value, since the program's name is put in front of them as argv[0] would
// be. The count covers all calls the drive has recorded, so a drive used for a second run needs
// its calls cleared first.
FetchRun fetchInProcess(MemoryDrive& drive, std::vector<std::string> args) {
  args.insert(args.begin(), "FETCH");
  const testing::InProcess r = testing::runInProcess(fetch::main, drive, args);
  // With fewer than four calls the unsigned subtraction would wrap to a huge number, hence the
  // test for it.
  return {r.status, r.out, drive.calls.size() < 4 ? 0 : drive.calls.size() - 4};
}

// EMPTY takes no block, so THREE starts at block 2, the first one after the directory. Its 2148
// bytes fill two blocks and 100 bytes of a third, and each block is read as two sectors, the last
// one in full too: six reads.
TEST(FetchInProcess, ReadsEachBlockOfTheFileOnceAndNoOther) {
  TempDir dir;
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("EMPTY", {});
  image.addFile("THREE", bytesOf(pattern(2 * 1024 + 100, 'a')));
  MemoryDrive drive(image.bytes());
  auto r = fetchInProcess(drive, {"EMPTY", dir / "empty"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.dataReads, 0u);
  EXPECT_EQ(testing::readText(dir / "empty"), "");

  // Without this the first run's directory reads would be counted as data reads of the second.
  drive.calls.clear();
  r = fetchInProcess(drive, {"THREE", dir / "three"});
  EXPECT_EQ(r.status, 0);
  // An assertion that ends the test, because the loop below indexes calls 4 to 9 and would run
  // past the end of a shorter list.
  ASSERT_EQ(r.dataReads, 6u);
  // Blocks 2, 3 and 4: head 0, track 0, sectors 5/2, 7/4; track 1, sectors 1/6.
  const int expected[6][2] = {{0, 5}, {0, 2}, {0, 7}, {0, 4}, {1, 1}, {1, 6}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(drive.calls[4 + i].track, expected[i][0]) << i;
    EXPECT_EQ(drive.calls[4 + i].sector, expected[i][1]) << i;
  }
  EXPECT_EQ(testing::readText(dir / "three"), pattern(2 * 1024 + 100, 'a'));
}

// The host file must survive a copy that has already read good data, so block 2 may not have been
// written over it by the time block 3 fails.
TEST(FetchInProcess, ReadFailureOnSecondBlockLeavesEarlierFileIntact) {
  TempDir dir;
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("BIG", bytesOf(pattern(3000, 'a'))); // blocks 2 to 4
  MemoryDrive drive(image.bytes());
  // Block 3: head 0, track 0, first half in sector 7.
  drive.failSector(0, 0, 7, 3);
  testing::writeText(dir / "big", "earlier");
  const auto r = fetchInProcess(drive, {"BIG", dir / "big"});
  EXPECT_EQ(r.status, 1);
  const std::string name = dir / "big";
  char line[600];
  // The width of 12 pads short names but does not cut long ones, so the temporary path appears in
  // full.
  std::snprintf(line, sizeof line, "Copying         BIG -> %12s [Error reading block 3]\n", name.c_str());
  EXPECT_EQ(r.out, line);
  // Block 2 whole, then three tries at block 3's first half; nothing after.
  ASSERT_EQ(r.dataReads, 5u);
  // Calls 0 to 3 are the directory's and 4 and 5 are block 2's, so the three tries are calls 6 to
  // 8.
  for (int i = 6; i < 9; ++i)
    EXPECT_EQ(drive.calls[i], (testing::SectorCall{'r', 0, 0, 7, kStatusIoError})) << i;
  // The whole directory is compared, so a temporary file left behind would fail this as well.
  EXPECT_EQ(readDir(dir.path()), (Files{{"big", "earlier"}}));
}

// The program on an image file, run in its own process in dir/pc.
class FetchTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(::mkdir(pc().c_str(), 0755), 0); }
  std::string pc() const { return dir / "pc"; }
  // Saves the image anew before each run, so nothing done to the image file between two calls
  // carries over. The image lies beside pc, not in it, which lets the tests compare pc's full
  // contents with the files they expect. The limits go to the tool's process, after the image has
  // been saved.
  RunResult fetch(const ImageBuilder& image, const std::vector<std::string>& args, const RunLimits& limits = {}) {
    image.save(dir / "disk.dsk");
    return testing::runTool("FETCH", args, {{"EOS_DRIVE", dir / "disk.dsk"}}, pc(), "", limits);
  }
  TempDir dir;
};

TEST_F(FetchTest, ArgumentErrorsNeverTouchTheDrive) {
  // One character more than the 254 allowed. The last two rows show that the source and the
  // destination are each measured.
  const std::string longName(255, 'A');
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, kUsage},
      {{"A", "B", "C"}, kUsage},
      {{"*", "OUT"}, "Can't specify DOS filename with ADAM wildcard.\n"},
      {{longName}, "Argument too long: at most 254 characters\n"},
      {{"A", longName}, "Argument too long: at most 254 characters\n"},
  };
  for (const auto& c : cases) {
    // No EOS_DRIVE: a look at the drive would say so on stderr.
    const auto r = testing::runTool("FETCH", c.args, {}, pc());
    EXPECT_EQ(r.out, c.out) << c.args.size();
    EXPECT_EQ(r.err, "") << c.args.size();
    // Status 2 is for arguments FETCH cannot use; a run that fails later ends with 1.
    EXPECT_EQ(r.status, 2) << c.args.size();
    EXPECT_EQ(readDir(pc()), Files{});
  }
}

struct EosFile {
  std::string name;
  std::string data;
  // A row that gives its own status replaces this one, and addFile stores it in the entry, which
  // is how deleted and system files get into the image.
  uint8_t status = kUserFile;
};

// One run of FETCH and all it leaves behind. The members from before on have defaults, so a row
// can end as soon as it has said what matters. In after, every file expected in the directory must
// be listed, including those from before that stay.
struct Golden {
  const char* what;
  std::vector<EosFile> files;
  std::vector<std::string> args;
  std::string out;
  int status;
  Files after;                                // the host directory afterwards
  Files before = {};                          // host files there before the run
  std::function<void(ImageBuilder&)> tweak = {}; // changes to the image after the files
  std::string err = "";                          // the reason line on stderr, if any
};

// The output is compared byte for byte, columns included: the EOS name is padded on the left to 11
// and the host name to 12. Padding counts bytes, not characters, so a name with multi-byte letters
// gets fewer blanks than its width on the screen suggests.
TEST_F(FetchTest, GoldenRuns) {
  const std::string big = pattern(2 * 1024 + 100, 'a');
  const std::string two = pattern(2048, 'k');
  // TWO at entry 3 over blocks 2 and 3, as the entry's fields say.
  auto twoBlocks = [two](uint32_t start, uint16_t bytesInLastBlock) {
    // The inner function runs long after twoBlocks has returned, so it holds copies; references to
    // start and bytesInLastBlock would dangle.
    return [two, start, bytesInLastBlock](ImageBuilder& b) {
      Block data{};
      for (int i = 0; i < 2; ++i) {
        std::copy_n(two.begin() + i * 1024, 1024, data.begin());
        b.setBlock(2 + i, data);
      }
      // The data always lies in blocks 2 and 3, but the entry may point elsewhere. With start 159
      // the first block is the image's last and the second would be 160, which fails. With start
      // 2, a last block of 0 bytes leaves the 1024 of block 2, and one of 1100 is held to 1024,
      // giving 2048 in all.
      b.setEntry(3, makeFCB("TWO", kUserFile, start, 2, 2, bytesInLastBlock));
      // Blocks 4 to 159 are free: 4 + 156 = 160, the size of the image.
      b.setEntry(4, makeFCB("BLOCKS LEFT", kFreeSpace, 4, 156, 0, 0));
    };
  };
  // The entry's name made `name`, its other fields kept.
  auto named = [](int entry, const std::string& name) {
    // The first file added gets entry 3, the next one entry 4, so the number passed here depends
    // on the file's place in the row.
    return [entry, name](ImageBuilder& b) {
      EOS_FCB e = b.entry(entry);
      setName(e.fileName, name.data(), name.size());
      b.setEntry(entry, e);
    };
  };
  // The first rows fix how a source picks its file. An exact name wins wherever it stands: LETTER
  // agrees with LETTERS too, yet the later LETTER is taken. Failing that, the first entry that
  // agrees is taken, and deleted entries count for neither. cmpString calls an empty EOS name a
  // match for anything, so FETCH has to pass over it by a rule of its own unless the source is
  // empty too.
  const Golden cases[] = {
      {"the exact name over an earlier one that agrees",
       {{"LETTERS", "s"}, {"LETTER", "plain"}},
       {"LETTER"},
       "Copying      LETTER ->       LETTER [OK]\n",
       0,
       {{"LETTER", "plain"}}},
      {"the exact name over an earlier, shorter one", {{"README", "short"}, {"README.TXT", "long"}},
       {"README.TXT", "got.txt"}, "Copying  README.TXT ->      got.txt [OK]\n", 0, {{"got.txt", "long"}}},
      {"without the exact name, the first that agrees", {{"LETTERS", "s"}, {"LETTERA", "a"}, {"LETTER", "x", kDeleted}},
       {"LETTER"}, "Copying     LETTERS ->      LETTERS [OK]\n", 0, {{"LETTERS", "s"}}},
      {"an empty name agrees with no other", {{"X", "nameless"}, {"LETTERA", "a"}}, {"LETTER"},
       "Copying     LETTERA ->      LETTERA [OK]\n", 0, {{"LETTERA", "a"}}, {}, named(3, "")},
      {"an empty source takes an empty name, to a destination", {{"FIRST", "1"}, {"X", "nameless"}}, {"", "out"},
       "Copying             ->          out [OK]\n", 0, {{"out", "nameless"}}, {}, named(4, "")},
      {"a source longer than the name", {{"LETTERA", "a"}}, {"LETTERAXYZ"},
       "Copying     LETTERA ->      LETTERA [OK]\n", 0, {{"LETTERA", "a"}}},
      {"an empty source selects the first file", {{"FIRST", "1"}, {"SECOND", "2"}}, {""},
       "Copying       FIRST ->        FIRST [OK]\n", 0, {{"FIRST", "1"}}},
      {"case matters", {{"LETTER", "x"}}, {"letter"}, "File not found\n", 1, {}},
      {"only a deleted entry agrees", {{"LETTER", "x", kUserFile | kDeleted}}, {"LETTER"}, "File not found\n", 1,
       {}},
      {"a deleted entry is passed over", {{"LETTER", "old", kDeleted}, {"LETTER", "new"}}, {"LETTER"},
       "Copying      LETTER ->       LETTER [OK]\n", 0, {{"LETTER", "new"}}},
      {"nothing after the free-space entry", {}, {"BLOCKS"}, "File not found\n", 1, {}},
      {"no file for *", {}, {"*"}, "File not found\n", 1, {}},
      {"* passes over deleted entries",
       {{"A", "aa"}, {"B", "bb", kUserFile | kDeleted}, {"C", "cc"}},
       {"*"},
       "Copying           A ->            A [OK]\n"
       "Copying           C ->            C [OK]\n",
       0,
       {{"A", "aa"}, {"C", "cc"}}},
      {"* copies protected and system files too", {{"SYS", "s", 0x0A | 0x20}}, {"*"},
       "Copying         SYS ->          SYS [OK]\n", 0, {{"SYS", "s"}}},
      {"a later name never replaces an earlier with the same host name",
       {{"A B", "first"}, {"AB", "second"}, {"C", "third"}},
       {"*"},
       "Copying         A B ->           AB [OK]\n"
       "Copying          AB ->           AB [Can't open DOS file]\n"
       "Copying           C ->            C [OK]\n",
       1,
       {{"AB", "first"}, {"C", "third"}},
       {{"AB", "before"}},
       {},
       "FETCH: AB was written by this run already; AB not copied\n"},
      {"the image itself is never a destination", {{"A", "a"}}, {"A", dir / "disk.dsk"},
       "Copying           A -> " + (dir / "disk.dsk") + " [Can't open DOS file]\n", 1, {}, {}, {},
       "FETCH: " + (dir / "disk.dsk") + " is the image itself; A not copied\n"},
      {"a destination as typed", {{"README.TXTA", "text"}}, {"README", "notes."},
       "Copying README.TXTA ->       notes. [OK]\n", 0, {{"notes.", "text"}}},
      {"a derived trailing dot names no host file", {{"ABCDEFGH", "8"}}, {"ABC"},
       "Copying    ABCDEFGH ->    ABCDEFGH. [OK]\n", 0, {{"ABCDEFGH", "8"}}},
      {"an unsafe byte and blanks", {{"MY\xC1LET ER A", "x"}}, {"MY"},
       "Copying MY\xC1LET ER A ->    MYLETE.RA [OK]\n", 0, {{"MYLETE.RA", "x"}}},
      {"a name without its terminator",
       {{"X", "full"}},
       {"ABCDEFGHIJKLMNOP"},
       "Copying ABCDEFGHIJKL -> ABCDEFGH.IJK [OK]\n",
       0,
       {{"ABCDEFGH.IJK", "full"}},
       {},
       [](ImageBuilder& b) {
         // Twelve bytes written straight over the field leave no room for a 0x03, so the name ends
         // with the field.
         EOS_FCB e = b.entry(3);
         std::memcpy(e.fileName.data(), "ABCDEFGHIJKL", 12);
         b.setEntry(3, e);
       }},
      {"no block used: an empty file", {{"EMPTY", ""}}, {"EMPTY"}, "Copying       EMPTY ->        EMPTY [OK]\n", 0,
       {{"EMPTY", ""}}},
      {"two full blocks and 100 bytes", {{"BIG", big}}, {"BIG"}, "Copying         BIG ->          BIG [OK]\n", 0,
       {{"BIG", big}}},
      {"a last block of 0 bytes adds nothing", {}, {"TWO"}, "Copying         TWO ->          TWO [OK]\n", 0,
       {{"TWO", two.substr(0, 1024)}}, {}, twoBlocks(2, 0)},
      {"a last block of more than 1024 bytes gives its 1024", {}, {"TWO"},
       "Copying         TWO ->          TWO [OK]\n", 0, {{"TWO", two}}, {}, twoBlocks(2, 1100)},
      {"a second block past the end of the image",
       {},
       {"TWO"},
       "Copying         TWO ->          TWO [Error reading block 160]\n",
       1,
       {{"TWO", "earlier"}},
       {{"TWO", "earlier"}},
       twoBlocks(159, 1024)},
      {"* ends at the first failure, keeping what it copied",
       {{"A", "aa"}, {"B", "bb"}, {"C", "cc"}},
       {"*"},
       "Copying           A ->            A [OK]\n"
       "Copying           B ->            B [Error reading block -1]\n",
       1,
       {{"A", "aa"}},
       {},
       [](ImageBuilder& b) { b.setEntry(4, makeFCB("B", kUserFile, 0xFFFF, 1, 1, 2)); }},
      {"a destination that is a folder", {{"A", "a"}}, {"A", "."}, "Copying           A ->          ./A [OK]\n", 0,
       {{"A", "a"}}},
      {"a destination in no directory", {{"A", "a"}}, {"A", "none/A"},
       "Copying           A ->       none/A [Can't open DOS file]\n", 1, {}, {}, {},
       "FETCH: cannot create none/A: No such file or directory\n"},
      {"* passes over an empty name and goes on", {{"X", "nameless"}, {"B", "b"}}, {"*"},
       "Copying           B ->            B [OK]\n", 1, {{"B", "b"}}, {}, named(3, ""),
       "FETCH: entry 3 has an empty name; not copied\n"},
      {"* passes over names that make no host name", {{"***", "a"}, {"*.*", "b"}, {"C", "c"}}, {"*"},
       "Copying           C ->            C [OK]\n", 1, {{"C", "c"}}, {}, {},
       "FETCH: entry 3 (***) makes no host name; not copied\n"
       "FETCH: entry 4 (*.*) makes no host name; not copied\n"},
      // A host name that would be hidden (no character a host name keeps
      // before the dot, or a dot first) is not made: the user names it.
      {"* passes over names that make a hidden host name",
       {{"\xE6\x97\xA5\xE6\x9C\xAC.TXT", "j"}, {"\xC3\x89t\xC3\xA9.TXT", "e"}, {".PROFILE", "p"}, {"C", "c"}},
       {"*"},
       "Copying   \xC3\x89t\xC3\xA9.TXT ->        t.TXT [OK]\n"
       "Copying           C ->            C [OK]\n",
       1,
       {{"t.TXT", "e"}, {"C", "c"}},
       {},
       {},
       "FETCH: entry 3 (\xE6\x97\xA5\xE6\x9C\xAC.TXT) makes the host name .TXT, which would be hidden; not copied; "
       "FETCH \"\xE6\x97\xA5\xE6\x9C\xAC.TXT\" NEWNAME copies it under a name of your choice\n"
       "FETCH: entry 5 (.PROFILE) makes the host name .PRO, which would be hidden; not copied; FETCH \".PROFILE\" "
       "NEWNAME copies it under a name of your choice\n"},
      {"a name that makes a hidden host name, to a destination", {{"\xE6\x97\xA5\xE6\x9C\xAC.TXT", "j"}},
       {"\xE6\x97\xA5\xE6\x9C\xAC.TXT", "J.TXT"},
       "Copying  \xE6\x97\xA5\xE6\x9C\xAC.TXT ->        J.TXT [OK]\n", 0, {{"J.TXT", "j"}}},
      {"a destination folder that does not exist", {{"A", "a"}}, {"A", "none/"},
       "Copying           A ->        none/ [Can't open DOS file]\n", 1, {}, {}, {},
       "FETCH: cannot create none/: No such file or directory\n"},
      {"a name that makes no host name, alone", {{"***", "a"}}, {"***"}, "", 1, {}, {}, {},
       "FETCH: entry 3 (***) makes no host name; not copied\n"},
      {"a name that makes no host name, to a destination", {{"***", "a"}}, {"***", "out"},
       "Copying         *** ->          out [OK]\n", 0, {{"out", "a"}}},
      {"not an EOS directory", {}, {"*"}, "Not an EOS directory!\n", 1, {}, {},
       [](ImageBuilder& b) { b.setBlock(1, Block{}); },
       "FETCH: IMAGE is no EOS image: block 1 does not hold an EOS directory\n"},
  };
  for (const auto& c : cases) {
    // All rows share one pc directory, so what the previous row left has to go before this row's
    // files are written.
    for (const auto& f : readDir(pc()))
      ::unlink((pc() + "/" + f.first).c_str());
    for (const auto& [name, content] : c.before)
      testing::writeText(pc() + "/" + name, content);
    ImageBuilder image = ImageBuilder::volume("VOL");
    for (const auto& f : c.files)
      image.addFile(f.name, bytesOf(f.data), f.status);
    // Comes after addFile, because the changes overwrite entries that must exist by then. Most
    // rows have no change, and calling an empty std::function would throw.
    if (c.tweak)
      c.tweak(image);
    const auto r = fetch(image, c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    // IMAGE stands for the image's path, which the test chooses.
    std::string err = c.err;
    // Replaces the first occurrence, which is enough as long as a row's text holds the word once.
    if (const size_t at = err.find("IMAGE"); at != std::string::npos)
      err.replace(at, 5, dir / "disk.dsk");
    EXPECT_EQ(r.err, err) << c.what;
    // With *, a name that is passed over or refused does not stop the run, but the status is 1
    // even though the other files were copied. A block that cannot be read ends the run there.
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(readDir(pc()), c.after) << c.what;
  }
}

TEST_F(FetchTest, IntoAFolder) {
  // Within the 254 characters allowed for an argument, but the path made from it is 250 + 1 + 10 =
  // 261 long. The limit holds for what is typed, not for the folder and name joined.
  const std::string longFolder(250, 'd');
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    // Given as "sub/A" it makes A a folder too, so the copy into sub meets a folder where its file
    // should go.
    std::string folder; // the folder, made before the run, whose files are checked
    Files inside;
    std::string err = "";
  } cases[] = {
      {{"A", "sub"}, "Copying           A ->        sub/A [OK]\n", 0, "sub", {{"A", "a"}}},
      {{"A", "sub/"}, "Copying           A ->        sub/A [OK]\n", 0, "sub", {{"A", "a"}}},
      {{"A", "link"}, "Copying           A ->       link/A [OK]\n", 0, "sub", {{"A", "a"}}},
      {{"ABCDEFGH", "sub"}, "Copying    ABCDEFGH -> sub/ABCDEFGH. [OK]\n", 0, "sub", {{"ABCDEFGH", "8"}}},
      {{"README", longFolder}, "Copying README.TXTA -> " + longFolder + "/README.TXT [OK]\n", 0, longFolder,
       {{"README.TXT", "text"}}},
      {{"disk.dsk", ".."}, "Copying    disk.dsk ->  ../disk.dsk [Can't open DOS file]\n", 1, "sub", {},
       "FETCH: ../disk.dsk is the image itself; disk.dsk not copied\n"},
      {{"***", "sub"}, "", 1, "sub", {}, "FETCH: entry 7 (***) makes no host name; not copied\n"},
      {{"A", "sub"}, "Copying           A ->        sub/A [Can't open DOS file]\n", 1, "sub/A", {},
       "FETCH: cannot create sub/A: Is a directory\n"},
  };
  ImageBuilder image = ImageBuilder::volume("VOL");
  // The order gives the entry numbers: A is 3 and *** is 7, as the expected message says. The file
  // called disk.dsk, sent to "..", lands on the path of the image itself.
  const std::pair<std::string, std::string> files[] = {
      {"A", "a"}, {"ABCDEFGH", "8"}, {"README.TXTA", "text"}, {"disk.dsk", "d"}, {"***", "none"}};
  for (const auto& [name, data] : files)
    image.addFile(name, bytesOf(data));
  for (const auto& c : cases) {
    // Unlinking files would not do here, since the rows leave folders and a link behind.
    std::filesystem::remove_all(pc());
    std::filesystem::create_directories(pc() + "/" + c.folder);
    // The target is relative to pc. In the row with the long folder there is no sub, and the link
    // simply points nowhere.
    ASSERT_EQ(::symlink("sub", (pc() + "/link").c_str()), 0);
    const auto r = fetch(image, c.args);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.status, c.status) << c.args[1];
    // Nothing else there, no temporary file left.
    EXPECT_EQ(readDir(pc() + "/" + c.folder), c.inside) << c.args[1];
  }
}

TEST_F(FetchTest, DriveNotReady) {
  const auto r = testing::runTool("FETCH", {"*"}, {{"EOS_DRIVE", dir / "missing.dsk"}}, pc());
  EXPECT_EQ(r.out, "Error reading ADAM directory\n");
  // Tests the beginning alone, since the reason that follows comes from outside this test.
  EXPECT_EQ(r.err.rfind("FETCH: drive not ready: ", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(FetchTest, WriteFailureIsNeverSuccess) {
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("BIG", bytesOf(pattern(3000, 'a')));
  image.addFile("SMALL", bytesOf(pattern(1500, 's')));
  testing::writeText(pc() + "/BIG", "earlier");
  // The file may grow to 2048 bytes: the copy's last write, or its final
  // flush, fails.
  RunLimits small;
  // BIG's 3000 bytes do not fit under this limit, but SMALL's 1500 would. That SMALL is neither
  // reported nor copied shows that * ends at the first write failure.
  small.fileSize = 2048;
  auto r = fetch(image, {"*"}, small);
  EXPECT_EQ(r.out, "Copying         BIG ->          BIG [Error writing DOS file]\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"BIG", "earlier"}}));
  // The data stays buffered until the end: only the flush finds the failure.
  // (The limit is also that of the captured output, which stays below it.)
  small.fileSize = 1024;
  // Now 1500 bytes meet a limit of 1024, and no file called SMALL existed before, so a part of the
  // copy must not be left under that name.
  r = fetch(image, {"SMALL"}, small);
  EXPECT_EQ(r.out, "Copying       SMALL ->        SMALL [Error writing DOS file]\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"BIG", "earlier"}}));
}

TEST_F(FetchTest, UnwritableTargets) {
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind on this root";
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("A", bytesOf("new"));
  RunLimits binding;
  binding.permissionsBind = true;
  testing::writeText(pc() + "/A", "earlier");

  // A read-only file is not replaced, as it could not be rewritten.
  ASSERT_EQ(::chmod((pc() + "/A").c_str(), 0444), 0);
  // Renaming a new file over A would succeed, because that needs write permission on the directory
  // and not on the file. The refusal therefore has to come from a look at A's own mode.
  auto r = fetch(image, {"A"}, binding);
  EXPECT_EQ(r.out, "Copying           A ->            A [Can't open DOS file]\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"A", "earlier"}}));

  // An unwritable directory takes no file, not even a temporary one.
  ASSERT_EQ(::chmod((pc() + "/A").c_str(), 0644), 0);
  // A is writable again by now, so this refusal can come from the directory alone.
  ASSERT_EQ(::chmod(pc().c_str(), 0555), 0);
  r = fetch(image, {"A"}, binding);
  EXPECT_EQ(r.out, "Copying           A ->            A [Can't open DOS file]\n");
  EXPECT_EQ(r.status, 1);
  // Write permission comes back before the checks that follow, so that the directory can be
  // emptied afterwards even if they fail.
  ASSERT_EQ(::chmod(pc().c_str(), 0755), 0);
  EXPECT_EQ(readDir(pc()), (Files{{"A", "earlier"}}));
}

TEST_F(FetchTest, ReplacedFileKeepsItsPermissions) {
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("A", bytesOf("new"));
  testing::writeText(pc() + "/A", "earlier");
  // A mode that a newly created file would not get under the common umask of 022, which gives
  // 0644, so a replacement that did not take over the old mode would show.
  ASSERT_EQ(::chmod((pc() + "/A").c_str(), 0640), 0);
  const auto r = fetch(image, {"A"});
  EXPECT_EQ(r.out, "Copying           A ->            A [OK]\n");
  EXPECT_EQ(readDir(pc()), (Files{{"A", "new"}}));
  struct stat st {};
  ASSERT_EQ(::stat((pc() + "/A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FetchTest, ReadOnlyImageServes) {
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("A", bytesOf("data"));
  // Saved here and not through fetch(), because the mode has to change between saving the image
  // and running the tool.
  image.save(dir / "disk.dsk");
  ASSERT_EQ(::chmod((dir / "disk.dsk").c_str(), 0444), 0);
  RunLimits binding;
  // Where permission bits cannot bind, the run still takes place and checks the copy, though it no
  // longer proves that FETCH does without write access to the image.
  binding.permissionsBind = testing::permissionsCanBind();
  const auto r = testing::runTool("FETCH", {"A"}, {{"EOS_DRIVE", dir / "disk.dsk"}}, pc(), "", binding);
  EXPECT_EQ(r.out, "Copying           A ->            A [OK]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readDir(pc()), (Files{{"A", "data"}}));
}

TEST_F(FetchTest, LinksAndPipesAsDestinations) {
  ImageBuilder image = ImageBuilder::volume("VOL");
  image.addFile("A", bytesOf("new"));
  // Through a link the file it names is replaced; the link stays.
  testing::writeText(dir / "real", "earlier");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (pc() + "/link").c_str()), 0);
  auto r = fetch(image, {"A", "link"});
  EXPECT_EQ(r.out, "Copying           A ->         link [OK]\n");
  EXPECT_EQ(testing::readText(dir / "real"), "new");
  // The link is listed with empty contents although the file behind it now holds "new", so the
  // copy has to be checked through real itself.
  EXPECT_EQ(readDir(pc()), (Files{{"link", ""}}));
  // readlink does not add a zero byte. The zeroed array, with its last byte kept out of the call,
  // provides one.
  char target[600] = {};
  ASSERT_GT(::readlink((pc() + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir / "real");

  // A pipe is not a file a rename could stand in for.
  ASSERT_EQ(::mkfifo((pc() + "/pipe").c_str(), 0644), 0);
  // Nobody reads from this pipe, and an ordinary open for writing would wait for a reader, so
  // FETCH has to refuse it before opening it that way. The pipe must also still be there
  // afterwards.
  r = fetch(image, {"A", "pipe"});
  EXPECT_EQ(r.out, "Copying           A ->         pipe [Can't open DOS file]\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readDir(pc()), (Files{{"link", ""}, {"pipe", ""}}));
}

} // namespace
} // namespace eos
