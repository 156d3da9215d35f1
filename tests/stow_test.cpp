// STOW as a user runs it, on image files and host directories: naming, the
// argument rules, the host directory search, entry allocation and the data it
// writes, and write failures through the in-process drive.
#include "eosdir.h"
#include "hostsearch.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "memorydrive.h"
#include "runner.h"
#include "stow.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using fixtures::makeFCB;
using fixtures::readFile;
using fixtures::writeFile;
using testing::runTool;
using testing::TempDir;

// Compared with the whole of standard output when STOW gets no arguments, so spacing and the blank
// line at the end count.
const std::string kUsage = "STOW v1.02 - ADAM EOS disk and text tools\n\n"
                           "Usage: STOW <amb. src. PC file> [unamb. dest. ADAM file] [-T:typechar]\n"
                           "If PC filename is ambiguous, then ADAM filename may not be present.\n"
                           "The filetype is a single character that will be appended to the ADAM\n"
                           "filename.\n\n";

// Builds the start of a progress line, up to the trailing space after which STOW prints an outcome
// such as [OK]. The widths pad on the left but do not cut, so a 255-character host name appears in
// full.
std::string copying(const std::string& in, const std::string& out) {
  char line[600];
  std::snprintf(line, sizeof line, "Copying %12s -> %11s ", in.c_str(), out.c_str());
  return line;
}

// 13 * 1024 is a multiple of 256, so i * 13 alone would give every 1024-byte block the same
// contents. Adding i / 1024 shifts each block by one (byte 0 is 0, byte 1024 is 1), which makes
// swapped or repeated blocks show in a comparison.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 13 + i / 1024);
  return v;
}

// The characters of a stored name, up to its 0x03.
std::string nameOf(const EOS_FCB& fcb) { return std::string(nameChars(fcb.fileName)); }

// The data blocks of an entry, cut to the file's length.
std::vector<uint8_t> dataOf(const ImageBuilder& image, const EOS_FCB& fcb) {
  std::vector<uint8_t> out;
  for (int i = 0; i < fcb.blocksUsed; ++i) {
    const Block b = image.block(static_cast<int>(fcb.startBlock) + i);
    out.insert(out.end(), b.begin(), b.end());
  }
  // A 1500-byte file uses 2 blocks with 476 bytes in the last: 2048 - 1024 + 476 = 1500. An entry
  // without blocks is skipped, because the unsigned subtraction from an empty vector's size would
  // wrap.
  if (fcb.blocksUsed > 0)
    out.resize(out.size() - kBlockSize + fcb.bytesInLastBlock);
  return out;
}

// A fresh volume whose unused blocks hold 0xEE, so that a block written shows.
ImageBuilder freshVolume(int blocks = 160, int dirBlocks = 1) {
  ImageBuilder image = ImageBuilder::volume("V", blocks, dirBlocks);
  Block marked;
  marked.fill(0xEE);
  // Starts after block 0 and the directory, which begins at block 1. With the defaults, blocks 2
  // to 159 are marked, the same 158 blocks that the free-space entry covers.
  for (int b = dirBlocks + 1; b < blocks; ++b)
    image.setBlock(b, marked);
  return image;
}

// Gives each test its own directory holding a host directory and, beside it, the disk image. The
// image stays outside the host directory so that a pattern such as * does not pick it up.
class StowTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(::mkdir(host().c_str(), 0755), 0); }
  std::string host() const { return dir / "host"; }
  std::string drive() const { return dir / "disk.dsk"; }
  // The default is one byte, so a file made without data still takes a block. Pass {} for an empty
  // file.
  void hostFile(const std::string& name, const std::vector<uint8_t>& data = {'x'}) {
    writeFile(host() + "/" + name, data);
  }
  // STOW run in the host directory on the given image.
  testing::RunResult stow(const ImageBuilder& image, std::vector<std::string> args) {
    // Overwrites the image left by an earlier run, so each call to stow() starts from the volume
    // it is given. Use stowAgain() to build on the previous result.
    image.save(drive());
    return stowAgain(args);
  }
  // Runs on the image as the last run left it, which lets a test follow the directory through
  // several commands.
  testing::RunResult stowAgain(std::vector<std::string> args) {
    return runTool("STOW", args, {{"EOS_DRIVE", drive()}}, host());
  }
  // Reads the image file afresh on each call, so a copy taken before a run does not show what that
  // run changed.
  ImageBuilder image() const {
    ImageBuilder b(0);
    b.bytes() = readFile(drive());
    return b;
  }
  TempDir dir;
};

// The stored name has 11 characters at most, the type character included. If the host name and
// type fit, dots stay: README.TXT with A gives README.TXTA. If not, the dots go first and the rest
// is cut: LETTERS1.DOC becomes LETTERS1DOC, or LETTERS1DOA with A, as the type takes the eleventh
// place. ABCDEFGH.TX fits alone but loses its dot once Z makes it 12.
TEST_F(StowTest, Naming) {
  struct Case {
    std::string hostName;
    std::vector<std::string> args; // after the host name
    std::string eosName;
    std::string given = ""; // the first argument, when not the host name
  } cases[] = {
      {"README.TXT", {}, "README.TXT"},
      {"README.TXT", {"-T:A"}, "README.TXTA"},
      {"LETTERS1.DOC", {"-T:A"}, "LETTERS1DOA"},
      {"LETTERS1.DOC", {}, "LETTERS1DOC"},
      {"AB.C", {"-T:H"}, "AB.CH"},
      {"ABCDEFGHIJK", {}, "ABCDEFGHIJK"},
      {"ABCDEFGHIJK", {"-T:X"}, "ABCDEFGHIJX"},
      {"ABCDEFGH.TX", {"-T:Z"}, "ABCDEFGHTXZ"},
      {"ABCDEFGH.TX", {}, "ABCDEFGH.TX"},
      {"Mixed.Case", {}, "Mixed.Case"},
      {"NOTES.TXT", {"MYNOTES", "-T:A"}, "MYNOTESA"},
      {"NOTES.TXT", {"-T:A", "MYNOTES"}, "MYNOTESA"},
      {"NOTES.TXT", {"-t:a", "-T:B", "MYNOTES"}, "MYNOTESB"}, // the last option counts
      {"NOTES.TXT", {"MYNOTES"}, "MYNOTES"},
      {"NOTES.TXT", {"ABCDEFGHIJKLM", "-T:A"}, "ABCDEFGHIJA"},
      {"NOTES.TXT", {"ABCDEFGHIJKLM"}, "ABCDEFGHIJK"},
      {"NOTES.TXT", {"ABCDEFGHIJ", "-T:A"}, "ABCDEFGHIJA"},
      // Host names longer than 8.3: the rules as written, then cut to 11.
      {"averylongfilename.text", {}, "averylongfi"},
      {"averylongfilename.text", {"-T:Q"}, "averylongfQ"},
      {"a.b.c.d.e.f.g", {}, "abcdefg"},
      {"a.b.c.d.e.f.g", {"-T:Q"}, "abcdefgQ"},
      {std::string(255, 'n'), {}, "nnnnnnnnnnn", "nnn*"},
      // A pattern names the files; the path part is not part of the name.
      {"PATTERN.TXT", {}, "PATTERN.TXT", "PAT*.TXT"},
      {"QUEST.TXT", {"-T:1"}, "QUEST.TXT1", "QUES?.TXT"},
  };
  for (const auto& c : cases) {
    hostFile(c.hostName);
    // The host name of 255 characters is over the 254 allowed for an argument, so that case can
    // reach its file through a pattern alone.
    std::vector<std::string> args{c.given.empty() ? c.hostName : c.given};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = stow(ImageBuilder::volume("V"), args);
    EXPECT_EQ(r.status, 0) << c.eosName;
    EXPECT_EQ(r.out, copying(c.hostName, c.eosName) + "[OK]\n") << c.eosName;
    EXPECT_EQ(r.err, "") << c.eosName;
    // Entries 0 to 2 of a new volume are taken and its free-space entry is number 3, so the first
    // file stored lands there and the free-space entry moves to 4.
    EXPECT_EQ(nameOf(image().entry(3)), c.eosName);
    ::unlink((host() + "/" + c.hostName).c_str());
  }
}

TEST_F(StowTest, PathIsSplitAtTheLastSlash) {
  ASSERT_EQ(::mkdir((host() + "/docs").c_str(), 0755), 0);
  writeFile(host() + "/docs/README.TXT", {'h', 'i'});
  // Covers a relative path, an absolute one and a pattern behind a directory. The contents are
  // compared too, which shows that the file was opened in docs and not merely named correctly.
  for (const std::string& arg : std::vector<std::string>{"docs/README.TXT", host() + "/docs/README.TXT", "./docs/R*"}) {
    const auto r = stow(ImageBuilder::volume("V"), {arg});
    EXPECT_EQ(r.out, copying("README.TXT", "README.TXT") + "[OK]\n") << arg;
    EXPECT_EQ(dataOf(image(), image().entry(3)), (std::vector<uint8_t>{'h', 'i'})) << arg;
  }
}

// Argument errors end with status 2 and their text on standard output; a search without a match
// ends with status 1 and its text on standard error. The first plain argument is the host file,
// the second the ADAM name, and a third is unrecognized. An unrecognized argument is reported
// ahead of the clash between a pattern and an ADAM name, as the case with *.TXT, -X and NAME
// shows.
TEST_F(StowTest, Arguments) {
  hostFile("NOTES.TXT");
  const std::string ambiguous = "Can't specify ADAM filename for ambiguous PC filename!\n";
  const std::string tooLong = "Argument too long: at most 254 characters\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err = "";
  } cases[] = {
      {{}, 2, kUsage},
      {{"NOTES.TXT", "ONE", "TWO"}, 2, "Unrecognized argument: TWO\n"},
      {{"NOTES.TXT", "-T:A", "ONE", "TWO"}, 2, "Unrecognized argument: TWO\n"},
      {{"NOTES.TXT", "-X"}, 2, "Unrecognized argument: -X\n"},
      {{"NOTES.TXT", "-T:AB"}, 2, "Unrecognized argument: -T:AB\n"},
      {{"NOTES.TXT", "-T:"}, 2, "Unrecognized argument: -T:\n"},
      {{"NOTES.TXT", "-TA:"}, 2, "Unrecognized argument: -TA:\n"},
      {{"NOTES.TXT", "-"}, 2, "Unrecognized argument: -\n"},
      {{"NOTES.TXT", ""}, 2, "Not an ADAM filename: \n"},
      {{"NOTES.TXT", "", "-T:A"}, 2, "Not an ADAM filename: \n"},
      {{"*.TXT", "NAME"}, 2, ambiguous},
      {{"NOTE?.TXT", "-T:A", "NAME"}, 2, ambiguous},
      {{"*.TXT", "-X", "NAME"}, 2, "Unrecognized argument: -X\n"},
      {{std::string(255, 'N')}, 2, tooLong},
      {{"NOTES.TXT", std::string(255, 'N')}, 2, tooLong},
      {{"nomatch*"}, 1, "", "No files match: nomatch*\n"},
      {{"NOTES.TX"}, 1, "", "No files match: NOTES.TX\n"},
      {{"notes.txt"}, 1, "", "No files match: notes.txt\n"},
      {{"nodir/NOTES.TXT"}, 1, "", "No files match: nodir/NOTES.TXT\n"},
      {{"NOTES.TXT/"}, 1, "", "No files match: NOTES.TXT/\n"},
      {{std::string(254, 'N')}, 1, "", "No files match: " + std::string(254, 'N') + "\n"},
  };
  const ImageBuilder before = ImageBuilder::volume("V");
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "" : c.args.back();
    const auto r = stow(before, c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(image().bytes(), before.bytes()) << what;
  }
  // A usage text or an argument message never touches the drive.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"NOTES.TXT", "-X"}, {"NOTES.TXT", ""}}) {
    // No EOS_DRIVE is passed here, so the run must reach its argument message without an image to
    // open.
    const auto r = runTool("STOW", args, {}, host());
    EXPECT_EQ(r.err, "") << args[1];
    EXPECT_EQ(r.status, 2) << args[1];
  }
}

// A star stands for any run of characters, even an empty one, and a question mark for exactly one.
// Brackets, backslashes and dots are ordinary, so *.* needs a dot in the name, and case counts.
// With *.TXT and A.BAK.TXT the star must be able to stretch past the first dot, because stopping
// there would miss the match.
TEST(HostSearch, MatchName) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "a", true},           {"*", "a.b.c", true},      {"*.*", "abc", false},    {"*.*", "a.b", true},
      {"a?c", "abc", true},       {"a?c", "ac", false},      {"a?c", "a.c", true},     {"?", "", false},
      {"a*b*c", "axxbyyc", true}, {"a*b", "ab", true},       {"a*b", "abc", false},    {"**a", "a", true},
      {"*a*", "bab", true},       {"[a]", "[a]", true},      {"[a]", "a", false},      {"\\*", "\\x", true},
      {"README", "readme", false}, {"", "", true},           {"*.TXT", "A.TXT.BAK", false},
      {"*.TXT", "A.BAK.TXT", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stow::matchName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Symbolic links are followed: link.txt counts as a regular file, while links to a directory or to
// nothing are passed over. Names that begin with a dot are not found, even when given exactly.
TEST_F(StowTest, HostSearchTakesRegularFilesInByteOrder) {
  // The files are created out of order so that the expected order has to come from sorting. By
  // byte value C.TXT comes before a.txt, as capitals precede small letters.
  for (const std::string name : {"b.txt", "a.txt", "C.TXT", ".hidden.txt", "x.dat", "z~.txt"})
    hostFile(name);
  ASSERT_EQ(::mkdir((host() + "/dir.txt").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.txt", (host() + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (host() + "/dangling.txt").c_str()), 0);
  ASSERT_EQ(::symlink("dir.txt", (host() + "/dirlink.txt").c_str()), 0);
  // Expects each host name unchanged as the stored name, so it suits names of 11 characters or
  // fewer.
  auto lines = [](std::vector<std::string> names) {
    std::string out;
    for (const auto& n : names)
      out += copying(n, n) + "[OK]\n";
    return out;
  };
  auto r = stow(ImageBuilder::volume("V"), {"*.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines({"a.txt", "b.txt", "link.txt", "z~.txt"}));
  r = stow(ImageBuilder::volume("V"), {"*"});
  EXPECT_EQ(r.out, lines({"C.TXT", "a.txt", "b.txt", "link.txt", "x.dat", "z~.txt"}));
  // The question mark takes exactly one character before the dot, which leaves out link.txt and
  // z~.txt.
  r = stow(ImageBuilder::volume("V"), {"?.*"});
  EXPECT_EQ(r.out, lines({"C.TXT", "a.txt", "b.txt", "x.dat"}));
  for (const std::string name : {".hidden.txt", "dir.txt", "dangling.txt", ".*"}) {
    r = stow(ImageBuilder::volume("V"), {name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "No files match: " + name + "\n");
  }
  // Wildcards in the directory part are ordinary characters.
  ASSERT_EQ(::mkdir((host() + "/w*").c_str(), 0755), 0);
  writeFile(host() + "/w*/in.txt", {'1'});
  r = stow(ImageBuilder::volume("V"), {"w*/*.txt"});
  EXPECT_EQ(r.out, lines({"in.txt"}));
  r = stow(ImageBuilder::volume("V"), {"d*/*.txt"});
  EXPECT_EQ(r.err, "No files match: d*/*.txt\n");
}

// The expected entry fields for a file size. A size that is a multiple of 1024 has a full last
// block, recorded as 1024 and not 0; one byte more, as in 2049, starts a third block holding 1
// byte.
struct SizeCase {
  size_t size;
  uint16_t blocks, bytesInLastBlock;
};

TEST_F(StowTest, FileSizesTakeBlocksFromTheFreeSpace) {
  // 65536 is the first size that does not fit in 16 bits; a byte count narrowed to 16 bits would
  // become 0 instead of giving 64 blocks.
  const SizeCase cases[] = {{1, 1, 1}, {1024, 1, 1024}, {2048, 2, 1024}, {2049, 3, 1}, {65536, 64, 1024}};
  for (const auto& c : cases) {
    const auto data = counting(c.size);
    hostFile("F", data);
    const ImageBuilder before = freshVolume();
    const auto r = stow(before, {"F"});
    EXPECT_EQ(r.out, copying("F", "F") + "[OK]\n");
    const ImageBuilder after = image();
    const EOS_FCB fcb = after.entry(3);
    EXPECT_EQ(fcb.status, kUserFile);
    EXPECT_EQ(fcb.startBlock, 2u);
    EXPECT_EQ(fcb.blocksAllocated, c.blocks) << c.size;
    EXPECT_EQ(fcb.blocksUsed, c.blocks) << c.size;
    EXPECT_EQ(fcb.bytesInLastBlock, c.bytesInLastBlock) << c.size;
    EXPECT_EQ(fcb.date, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(dataOf(after, fcb), data) << c.size;
    // The last block's tail is zero; the block after it is untouched.
    const Block last = after.block(1 + c.blocks);
    // The file starts at block 2, so its last block is 1 + blocks: for 2049 bytes that is block 4,
    // with one data byte followed by 1023 zeros. Leftover 0xEE bytes would show that the tail was
    // not cleared.
    EXPECT_TRUE(std::all_of(last.begin() + c.bytesInLastBlock, last.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(after.block(2 + c.blocks), before.block(2 + c.blocks));
    const EOS_FCB hole = after.entry(4);
    EXPECT_TRUE(hole.isFreeSpace());
    // The free space shrinks from its front. After 2049 bytes it starts at block 5 and has 155 of
    // the 158 blocks left.
    EXPECT_EQ(hole.startBlock, 2u + c.blocks);
    EXPECT_EQ(hole.blocksAllocated, 158 - c.blocks);
    EXPECT_EQ(nameOf(hole), "BLOCKS LEFT");
  }
}

// An empty file records 0 blocks but 1024 bytes in its last block, so readers of an entry must
// look at blocksUsed first. Its start block equals that of the free space, which keeps its size
// and just moves down one entry.
TEST_F(StowTest, EmptyFileTakesAnEntryAndNoBlock) {
  hostFile("EMPTY", {});
  const ImageBuilder before = freshVolume();
  auto r = stow(before, {"EMPTY"});
  EXPECT_EQ(r.out, copying("EMPTY", "EMPTY") + "[OK]\n");
  ImageBuilder after = image();
  EXPECT_EQ(after.entry(3).blocksAllocated, 0);
  EXPECT_EQ(after.entry(3).blocksUsed, 0);
  EXPECT_EQ(after.entry(3).bytesInLastBlock, 1024);
  EXPECT_EQ(after.entry(3).startBlock, 2u);
  EXPECT_EQ(after.entry(4).startBlock, 2u); // moved down, unchanged
  EXPECT_EQ(after.entry(4).blocksAllocated, 158);
  for (int b = 2; b < 160; ++b)
    EXPECT_EQ(after.block(b), before.block(b));

  // The first deleted entry is big enough for an empty file, whatever its size.
  ImageBuilder withDeleted = freshVolume();
  // The numbers are start block, blocks allocated, blocks used and bytes in the last block. This
  // deleted entry owns no blocks, which is still enough for an empty file.
  withDeleted.setEntry(3, makeFCB("GONE", kUserFile | kDeleted, 2, 0, 0, 1024));
  withDeleted.setEntry(4, makeFCB("KEEP", kUserFile, 2, 3, 3, 1024));
  withDeleted.setEntry(5, makeFCB("BLOCKS LEFT", kFreeSpace, 5, 155, 0, 0));
  r = stow(withDeleted, {"EMPTY"});
  EXPECT_EQ(r.out, copying("EMPTY", "EMPTY") + "[OK]\n");
  after = image();
  EXPECT_EQ(nameOf(after.entry(3)), "EMPTY");
  EXPECT_EQ(after.entry(3).status, kUserFile);
  // The deleted slot was reused, so the free-space entry did not have to move.
  EXPECT_EQ(after.freeEntry(), 5);
}

// The first deleted entry that is large enough wins, not the best fit. The 1500-byte file needs 2
// blocks: TINY has 1 and is passed over, and the next entry with 5 is taken although FIT has
// exactly 2.
TEST_F(StowTest, DeletedEntriesAreReusedInDirectoryOrder) {
  ImageBuilder before = freshVolume();
  EOS_FCB big = makeFCB("OLDNAMEXYZ", kUserFile | kDeleted | 0x20, 10, 5, 5, 1024, {7, 8, 9});
  before.setEntry(3, makeFCB("TINY", kUserFile | kDeleted, 2, 1, 1, 1024));
  before.setEntry(4, big);
  before.setEntry(5, makeFCB("FIT", kUserFile | kDeleted, 15, 2, 2, 1024));
  before.setEntry(6, makeFCB("BLOCKS LEFT", kFreeSpace, 17, 143, 0, 0));
  const auto data = counting(1500);
  hostFile("NEW", data);
  const auto r = stow(before, {"NEW"});
  EXPECT_EQ(r.out, copying("NEW", "NEW") + "[OK]\n");
  const ImageBuilder after = image();
  const EOS_FCB fcb = after.entry(4);
  EXPECT_EQ(fcb.status, kUserFile); // the deleted bit and every other bit cleared
  EXPECT_EQ(fcb.startBlock, 10u);
  EXPECT_EQ(fcb.blocksAllocated, 5); // keeps its own size, not the closer fit
  EXPECT_EQ(fcb.blocksUsed, 2);
  EXPECT_EQ(fcb.bytesInLastBlock, 476);
  // Reuse clears the first two date bytes and leaves the third from the old entry, here 9.
  EXPECT_EQ(fcb.date, (std::array<uint8_t, 3>{0, 0, 9}));
  // The name and 0x03, then what the field held before.
  EXPECT_EQ(std::string(fcb.fileName.begin(), fcb.fileName.end()), std::string("NEW\x03" "AMEXYZ\x03\0", 12));
  EXPECT_EQ(dataOf(after, fcb), data);
  EXPECT_EQ(after.entry(5).status, kUserFile | kDeleted);
  EXPECT_EQ(after.entry(6).blocksAllocated, 143);
  EXPECT_EQ(after.freeEntry(), 6);
}

TEST_F(StowTest, RefusalsLeaveTheImageAsItWas) {
  // Checks that a refusal still prints the progress text before its outcome and that no byte of
  // the image changed, which rules out data blocks written ahead of the decision.
  auto refused = [&](const ImageBuilder& before, const std::string& name, const std::string& outcome) {
    const auto r = stow(before, {name});
    EXPECT_EQ(r.status, 1) << outcome;
    EXPECT_EQ(r.out, copying(name, name) + outcome + "\n");
    EXPECT_EQ(image().bytes(), before.bytes()) << outcome;
  };
  hostFile("DATA", counting(3000));
  hostFile("EMPTY", {});

  ImageBuilder dup = freshVolume();
  dup.addFile("DATA", counting(10));
  refused(dup, "DATA", "[File already exists!]");

  // The free-space entry in the last slot of a one-block directory.
  ImageBuilder full = freshVolume();
  // Fills entries 3 to 37 with files of no blocks, so all 158 blocks stay free and the lack of a
  // slot is what causes the refusal. The free-space entry would have to move to 39, past the end
  // of the directory, and that stops even the empty file.
  for (int i = 3; i < 38; ++i)
    full.setEntry(i, makeFCB("F" + std::to_string(i), kUserFile, 2, 0, 0, 1024));
  full.setEntry(38, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 158, 0, 0));
  refused(full, "DATA", "[No FCB's left on ADAM disk!]");
  refused(full, "EMPTY", "[No FCB's left on ADAM disk!]");

  ImageBuilder small = freshVolume();
  // 3000 bytes need 3 blocks, one more than the 2 free here.
  small.setEntry(3, makeFCB("BLOCKS LEFT", kFreeSpace, 157, 2, 0, 0));
  refused(small, "DATA", "[No more room on ADAM disk!]");

  // A deleted entry too small does not help.
  ImageBuilder smallDeleted = small;
  smallDeleted.setEntry(3, makeFCB("OLD", kUserFile | kDeleted, 2, 2, 2, 1024));
  smallDeleted.setEntry(4, makeFCB("BLOCKS LEFT", kFreeSpace, 157, 2, 0, 0));
  refused(smallDeleted, "DATA", "[No more room on ADAM disk!]");

  // A file whose block count does not fit 16 bits is never mistaken for a small one.
  const std::string huge = host() + "/HUGE";
  writeFile(huge, {});
  // Extends the file without writing its data. It has 65537 blocks, which narrowed to 16 bits
  // would read as 1.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{65537} * 1024), 0);
  ImageBuilder roomy = freshVolume();
  // 65535 is the largest block count the entry can hold, so a narrowed count of 1 would easily fit
  // and the refusal must come from the full count.
  roomy.setEntry(3, makeFCB("BLOCKS LEFT", kFreeSpace, 2, 65535, 0, 0));
  refused(roomy, "HUGE", "[No more room on ADAM disk!]");

  // A directory that ends before entry 3 has no slot for a file.
  ImageBuilder damaged = freshVolume();
  // The free-space status marks the end of the directory whatever the entry is called, so here it
  // ends at entry 2.
  damaged.setEntry(2, makeFCB("DIRECTORY", kFreeSpace, 1, 1, 1, 1024));
  refused(damaged, "DATA", "[No FCB's left on ADAM disk!]");
}

TEST_F(StowTest, DeletedNameIsNoConflictAndLastSlotStillTakesADeletedEntry) {
  ImageBuilder full = freshVolume();
  // Its 3 blocks are exactly what 3000 bytes need. Reusing the slot means the free-space entry at
  // 38 need not move, so a directory without spare slots still takes the file.
  full.setEntry(3, makeFCB("DATA", kUserFile | kDeleted, 2, 3, 3, 1024));
  for (int i = 4; i < 38; ++i)
    full.setEntry(i, makeFCB("F" + std::to_string(i), kUserFile, 5, 0, 0, 1024));
  full.setEntry(38, makeFCB("BLOCKS LEFT", kFreeSpace, 5, 155, 0, 0));
  hostFile("DATA", counting(3000));
  const auto r = stow(full, {"DATA"});
  EXPECT_EQ(r.out, copying("DATA", "DATA") + "[OK]\n");
  EXPECT_EQ(image().entry(3).status, kUserFile);
  EXPECT_EQ(image().entry(3).blocksUsed, 3);
  EXPECT_EQ(image().freeEntry(), 38);
}

TEST_F(StowTest, ExactFitLeavesAnEmptyFreeSpaceEntry) {
  ImageBuilder before = freshVolume();
  // Blocks 150 to 159 are free. Storing 10 blocks moves the start to 160, one past the end of the
  // volume, and leaves a size of 0.
  before.setEntry(3, makeFCB("BLOCKS LEFT", kFreeSpace, 150, 10, 0, 0));
  hostFile("TEN", counting(10 * 1024));
  hostFile("MORE", counting(1));
  hostFile("ZERO", {});
  auto r = stow(before, {"TEN"});
  EXPECT_EQ(r.out, copying("TEN", "TEN") + "[OK]\n");
  EXPECT_EQ(image().entry(4).startBlock, 160u);
  EXPECT_EQ(image().entry(4).blocksAllocated, 0);
  r = stowAgain({"MORE"});
  EXPECT_EQ(r.out, copying("MORE", "MORE") + "[No more room on ADAM disk!]\n");
  // An empty file needs an entry but no block, so it is still accepted when the free space has run
  // out.
  r = stowAgain({"ZERO"});
  EXPECT_EQ(r.out, copying("ZERO", "ZERO") + "[OK]\n");
}

// Entry 38 is the last in the first directory block and 39 the first in the second, so storing one
// file changes both blocks. With two directory blocks data begins at block 3; the file takes that
// one and the free space starts at 4.
TEST_F(StowTest, FreeSpaceEntryMovesIntoTheSecondDirectoryBlock) {
  ImageBuilder before = freshVolume(160, 2);
  for (int i = 3; i < 38; ++i)
    before.setEntry(i, makeFCB("F" + std::to_string(i), kUserFile, 3, 0, 0, 1024));
  before.setEntry(38, makeFCB("BLOCKS LEFT", kFreeSpace, 3, 157, 0, 0));
  hostFile("LAST", counting(100));
  const auto r = stow(before, {"LAST"});
  EXPECT_EQ(r.out, copying("LAST", "LAST") + "[OK]\n");
  const ImageBuilder after = image();
  EXPECT_EQ(nameOf(after.entry(38)), "LAST");
  EXPECT_EQ(after.freeEntry(), 39);
  EXPECT_EQ(after.entry(39).startBlock, 4u);
  Block two = after.block(2);
  // Past the one entry that moved into it, the second directory block must hold nothing but zeros.
  EXPECT_TRUE(std::all_of(two.begin() + kFcbSize, two.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(StowTest, EachFileSeesTheDirectoryAsTheOneBeforeLeftIt) {
  hostFile("A1", counting(1500));
  hostFile("A2", counting(10));
  hostFile("A3", counting(3000));
  ImageBuilder before = freshVolume();
  // This file takes entry 3 and block 2, so A1 goes to entry 4 and block 3. The run stops at A2,
  // and A3 is not tried.
  before.addFile("A2", counting(5)); // a duplicate ends the run at the second file
  auto r = stow(before, {"A*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, copying("A1", "A1") + "[OK]\n" + copying("A2", "A2") + "[File already exists!]\n");
  ImageBuilder after = image();
  EXPECT_EQ(nameOf(after.entry(4)), "A1"); // stored files stay stored
  EXPECT_EQ(after.entry(4).startBlock, 3u);
  EXPECT_EQ(after.freeEntry(), 5);

  r = stow(freshVolume(), {"A*"});
  EXPECT_EQ(r.status, 0);
  after = image();
  // The files need 2, 1 and 3 blocks, so they start at 2, 4 and 5 and the free space at 8. Working
  // from a stale directory would give them overlapping blocks.
  EXPECT_EQ(after.entry(3).startBlock, 2u);
  EXPECT_EQ(after.entry(4).startBlock, 4u);
  EXPECT_EQ(after.entry(5).startBlock, 5u);
  EXPECT_EQ(after.entry(6).startBlock, 8u);
  EXPECT_EQ(dataOf(after, after.entry(5)), counting(3000));
}

TEST_F(StowTest, UnloadableDirectory) {
  hostFile("F");
  auto r = stow(ImageBuilder(160), {"F"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Not an EOS directory!\n");
  r = runTool("STOW", {"F"}, {{"EOS_DRIVE", dir / "missing.dsk"}}, host());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading block: 1, errcode=128\n");
  // Compares just the start of the message, since rfind with position 0 can match nowhere else.
  EXPECT_EQ(r.err.rfind("STOW: drive not ready: ", 0), 0u) << r.err;
}

// Runs STOW inside the test process on a drive in memory, so a test can make chosen writes or
// flushes fail and inspect the calls made. There is no host directory to run in here, so callers
// pass the file with its path.
testing::InProcess stowOn(testing::MemoryDrive& drive, const std::string& file) {
  return testing::runInProcess(stow::main, drive, {"STOW", file});
}

// A host file that shrinks after STOW measured it (a log being rewritten)
// is not stored short: STOW stopped after it read the file's first part,
// the file cut, then continued, says so and leaves the directory as it was.
TEST_F(StowTest, AFileThatShrinksWhileItIsStoredIsNotStored) {
  const ImageBuilder volume = freshVolume();
  volume.save(drive());
  // Must be larger than the part STOW reads before its first write, or the later cut would go
  // unnoticed.
  hostFile("LOG.TXT", std::vector<uint8_t>(100000, 'l'));
  std::map<std::string, std::string> e = testing::stoppingEnv();
  e["EOS_DRIVE"] = drive();
  e["EOS_STOP_AT"] = "write"; // the first block to the image: the file's first part is read
  testing::Background stow("STOW", {"LOG.TXT"}, e, host());
  // The cut has to fall between the first read and the next one. Unless STOW has really stopped,
  // the rest of the test would prove nothing, so it ends here.
  ASSERT_TRUE(stow.stopped());
  ASSERT_EQ(::truncate((host() + "/LOG.TXT").c_str(), 6000), 0);
  stow.resume();
  const testing::RunResult r = stow.wait();
  EXPECT_EQ(r.out, "Copying      LOG.TXT ->     LOG.TXT [Error reading DOS file!]\n");
  EXPECT_EQ(r.err, "STOW: cannot read LOG.TXT: it is shorter than it was\n");
  EXPECT_EQ(r.status, 1);
  // The directory block alone is compared, because data blocks may already have been written when
  // the short read is found. They still belong to the free space, as no entry names them.
  EXPECT_EQ(image().block(1), volume.block(1)); // the directory as it was
}

TEST(StowWrite, FailedDataBlockLeavesTheDirectoryUnchanged) {
  TempDir dir;
  writeFile(dir / "F", counting(3000));
  const ImageBuilder before = freshVolume();
  testing::MemoryDrive drive(before.bytes());
  // The 3000 bytes go to blocks 2, 3 and 4, so the failure comes after one block is stored and
  // before the last.
  drive.failWrites(0, 0, 7, 3, kStatusWriteProtected); // block 3, first half
  const testing::InProcess r = stowOn(drive, dir / "F");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, copying("F", "F") + "[Error writing block: 3]\n");
  ImageBuilder after(0);
  after.bytes() = drive.image;
  // Block 2 is left out of the comparison, since it was written before the failure.
  EXPECT_EQ(after.block(1), before.block(1));
  EXPECT_EQ(after.block(4), before.block(4)); // nothing after the failure
}

TEST(StowWrite, FailedDirectoryWriteOrFlush) {
  TempDir dir;
  writeFile(dir / "F", counting(10));
  testing::MemoryDrive drive(freshVolume().bytes());
  // The data block at 2 is written normally; the failure comes when the directory is stored.
  drive.failWrites(0, 0, 3, 3, kStatusIoError); // block 1, first half
  testing::InProcess r = stowOn(drive, dir / "F");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, copying("F", "F") + "[Error writing directory block 1]\n");

  // The data block, a flush, then the directory (one sector changes), a flush.
  const auto writesAndFlushes = [](const testing::MemoryDrive& d) {
    // Leaves reads out, so the expected sequences depend on the order of writes and flushes and
    // not on how often STOW reads.
    std::vector<char> v;
    for (const auto& c : d.calls)
      if (c.op != 'r')
        v.push_back(c.op);
    return v;
  };
  testing::MemoryDrive flaky(freshVolume().bytes());
  flaky.flushStatus = kStatusIoError;
  r = stowOn(flaky, dir / "F");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, copying("F", "F") + "[Error writing block: 2]\n"); // the data did not reach the disk
  // Two writes for the data block and one flush, then nothing. The directory must wait for a
  // successful flush, or an entry could reach the disk ahead of the data it points to.
  EXPECT_EQ(writesAndFlushes(flaky), (std::vector<char>{'w', 'w', 'f'}));
  testing::MemoryDrive lastFlush(freshVolume().bytes());
  lastFlush.flushStatus = kStatusIoError;
  // Lets the first flush, the one after the data, succeed, so the error falls on the flush after
  // the directory and is reported as a directory failure.
  lastFlush.goodFlushes = 1;
  r = stowOn(lastFlush, dir / "F");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, copying("F", "F") + "[Error writing directory block 1]\n");
  EXPECT_EQ(writesAndFlushes(lastFlush), (std::vector<char>{'w', 'w', 'f', 'w', 'w', 'f'}));
}

} // namespace
} // namespace eos
