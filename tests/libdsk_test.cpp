// Archival images through libdsk, as a user meets them: the raw sample
// images converted by dsktrans (libdsk-utils, a witness of its own) to each
// format read through every program exactly as the raw images do, and runs
// that change an image, converted back by dsktrans, equal the same runs on
// the raw image. A change is put in place by renaming a flushed copy over
// the image, so a run killed at any call leaves a whole image.
#include "damaged.h"
#include "imagebuilder.h"
#include "mount.h"
#include "powercut.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace eos {
namespace {

using testing::RunResult;
using testing::runExecutable;
using testing::runTool;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

const std::string kSample = std::string(EOS_SOURCE_DIR) + "/sample/sample.dsk";

std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (::access((folder + "/" + program).c_str(), X_OK) == 0)
      return folder + "/" + program;
  return "";
}

// Why these tests cannot run here, or "".
std::string missing() {
  if (!EOS_HAVE_LIBDSK)
    return "the programs are built without libdsk";
  if (onPath("dsktrans").empty())
    return "dsktrans (libdsk-utils) is not installed";
  return "";
}

#define SKIP_WITHOUT_LIBDSK()                                                                                          \
  if (const std::string why = missing(); !why.empty())                                                                 \
  GTEST_SKIP() << why

// A raw image of both sides: a file from block 4 to past block 200, so that
// head 1 is read and written, and a text file after it.
std::vector<uint8_t> doubleSided() {
  fixtures::ImageBuilder image = fixtures::ImageBuilder::volume("BIG", 320, 2);
  std::vector<uint8_t> span(200 * 1024 + 77);
  for (size_t i = 0; i < span.size(); ++i)
    span[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  image.addFile("SPAN.BIN", span);
  const std::string text = "both sides of the diskette\r";
  image.addFile("NOTES.TXT", std::vector<uint8_t>(text.begin(), text.end()));
  return image.bytes();
}

// The files a raw image's volume lists, by EOS name, with their bytes.
std::map<std::string, std::string> filesOf(const std::vector<uint8_t>& raw) {
  return testing::listedFiles(raw).value_or(std::map<std::string, std::string>{});
}

const char* geometry(size_t bytes) { return bytes > 160 * 1024 ? "ibm320" : "ibm160"; }

// dsktrans from our raw layout (head 0's tracks, then head 1's) to a format.
void toFormat(const std::string& raw, const std::string& image, const std::string& type) {
  const RunResult r = runExecutable(onPath("dsktrans"), {"-itype", "rawoo", "-format",
                                                         geometry(fixtures::readFile(raw).size()), raw, image,
                                                         "-otype", type});
  ASSERT_EQ(r.status, 0) << r.err;
}

// And back, as a raw image of the given size.
std::vector<uint8_t> toRaw(const std::string& image, const std::string& type, size_t bytes, const std::string& dir) {
  const std::string raw = dir + "/back.raw";
  const RunResult r = runExecutable(onPath("dsktrans"), {"-itype", type, "-otype", "rawoo", "-format",
                                                         geometry(bytes), image, raw});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> back = fixtures::readFile(raw);
  ::unlink(raw.c_str());
  return back;
}

struct Format {
  const char* type; // dsktrans's name
  const char* name; // the image's name: the signature chooses the format, then the name
  bool bothSides;   // libdsk reads a CFI image of both sides only in part
};

const Format kFormats[] = {
    {"imd", "disk.imd", true},   {"tele", "disk.td0", true}, {"edsk", "disk.dsk", true},
    {"dsk", "plain.dsk", true},  {"copyqm", "disk.cqm", true}, {"cfi", "disk.cfi", false},
    {"ldbs", "disk.ldbs", true}, {"qrst", "disk.qrst", true},
};

// A program's run on an image named in dir, its messages with the name
// made IMAGE, so that runs on two images compare.
RunResult runOn(const std::string& dir, const std::string& image, const std::string& program,
                const std::vector<std::string>& args, const std::string& cwd) {
  RunResult r = runTool(program, args, {{"EOS_DRIVE", dir + "/" + image}}, cwd);
  for (std::string* text : {&r.out, &r.err})
    for (size_t at; (at = text->find(dir + "/" + image)) != std::string::npos;)
      text->replace(at, dir.size() + 1 + image.size(), "IMAGE");
  return r;
}

void expectSameRun(const RunResult& raw, const RunResult& other, const std::string& what) {
  EXPECT_EQ(other.out, raw.out) << what;
  EXPECT_EQ(other.err, raw.err) << what;
  EXPECT_EQ(other.status, raw.status) << what;
}

// What the readers give on an image, and the host files FETCH and RAWGET
// make, in a fresh folder each.
struct Reading {
  std::vector<RunResult> runs;
  std::map<std::string, std::string> files;
};

Reading readAll(const std::string& dir, const std::string& image, const std::string& out) {
  Reading reading;
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"CATALOG", "-l"}, {"CATALOG", "-d"}, {"PEEK", "1"}, {"PEEK", "159"}, {"PEEK", "160"}, {"PEEK", "319"},
           {"FETCH", "*"}, {"RAWGET", "0", "320", "all.raw"}, {"RAWGET", "0", "65535", "none.raw"}, {"CHKVOL"}}) {
    const std::vector<std::string> args(run.begin() + 1, run.end());
    reading.runs.push_back(runOn(dir, image, run[0], args, out));
  }
  reading.files = testing::readDir(out);
  return reading;
}

// A file as its last write left it: which file, and when its bytes and its
// status last changed.
using Written = std::tuple<ino_t, int64_t, int64_t>;
Written writtenAs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

TEST(LibdskImages, EveryFormatReadsAsTheRawImageDoes) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  fixtures::writeFile(dir / "both.raw", doubleSided());
  for (const std::string& raw : {kSample, dir / "both.raw"}) {
    const size_t bytes = fixtures::readFile(raw).size();
    TempDir rawOut;
    ::symlink(raw.c_str(), (dir / "raw.dsk").c_str());
    const Reading expected = readAll(dir.path(), "raw.dsk", rawOut.path());
    ::unlink((dir / "raw.dsk").c_str());
    ASSERT_EQ(expected.runs[0].status, 0) << expected.runs[0].err;
    for (const Format& f : kFormats) {
      if (bytes > 160 * 1024 && !f.bothSides)
        continue;
      SCOPED_TRACE(std::string(f.type) + " of " + std::to_string(bytes / 1024) + " blocks");
      toFormat(raw, dir / f.name, f.type);
      const std::vector<uint8_t> before = fixtures::readFile(dir / f.name);
      const Written written = writtenAs(dir / f.name);
      TempDir out;
      const Reading reading = readAll(dir.path(), f.name, out.path());
      for (size_t i = 0; i < expected.runs.size(); ++i)
        expectSameRun(expected.runs[i], reading.runs[i], "run " + std::to_string(i));
      EXPECT_EQ(reading.files, expected.files);
      EXPECT_TRUE(fixtures::readFile(dir / f.name) == before) << "a reader changed the image";
      EXPECT_EQ(writtenAs(dir / f.name), written) << "a reader wrote the image, if only its own bytes";
      ::unlink((dir / f.name).c_str());
    }
  }
}

// What the programs say of a directory that does not load, and CHKVOL of a
// volume larger than the image, they say of an archival image as of the
// raw image it holds.
TEST(LibdskImages, ADirectoryThatDoesNotLoadOrDoesNotFitIsToldAsOnARawImage) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  testing::writeText(dir / "new.txt", "new\r");
  struct Case {
    std::string image;
    std::vector<std::vector<std::string>> runs;
  };
  std::vector<Case> cases;
  for (const char* name : {"zero-filled", "dir-blocks-0", "dir-blocks-9", "no-free-entry"})
    cases.push_back({name, {{"CATALOG"}, {"STOW", "new.txt"}, {"FETCH", "*"}, {"ERASE", "LETTERA"}}});
  // A volume of both sides on an image of one: the first side of it.
  std::vector<uint8_t> half = doubleSided();
  half.resize(160 * 1024);
  fixtures::writeFile(dir / "half.raw", half);
  cases.push_back({"half", {{"CHKVOL"}}});
  for (const Case& c : cases) {
    const std::string raw = c.image == "half" ? dir / "half.raw" : dir / (c.image + ".raw");
    if (c.image != "half")
      fixtures::writeFile(raw, fixtures::damagedImage(c.image).bytes);
    for (const char* type : {"imd", "tele"}) {
      const std::string image = c.image + "." + type;
      toFormat(raw, dir / image, type);
      for (const std::vector<std::string>& run : c.runs) {
        SCOPED_TRACE(image + " " + run[0]);
        ::rename(raw.c_str(), (dir / "IMAGE").c_str());
        const std::vector<std::string> args(run.begin() + 1, run.end());
        const RunResult onRaw = runOn(dir.path(), "IMAGE", run[0], args, dir.path());
        ::rename((dir / "IMAGE").c_str(), raw.c_str());
        const RunResult onArchival = runOn(dir.path(), image, run[0], args, dir.path());
        expectSameRun(onRaw, onArchival, image + " " + run[0]);
        EXPECT_NE(onArchival.status, 0);
      }
    }
  }
}

// SQUEEZE leaves an archival image to libdsk and gives the commands that
// squeeze it through a raw copy, with the geometry of its sides: run as
// printed, they squeeze it and keep every file byte for byte.
TEST(LibdskImages, SqueezesAdviceForAnArchivalImageRunsAsPrinted) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  for (const bool bothSides : {true, false}) {
    fixtures::ImageBuilder volume = fixtures::ImageBuilder::volume("HOLES", bothSides ? 320 : 160, 1);
    for (int i = 0; i < 6; ++i)
      volume.addFile("F" + std::to_string(i), std::vector<uint8_t>(bothSides ? 30000 : 9000, static_cast<uint8_t>(i)));
    // Every other file erased, as ERASE leaves them: holes that SQUEEZE closes.
    for (int entry : {3, 5, 7})
      volume.setEntry(entry, [&] {
        EOS_FCB fcb = volume.entry(entry);
        fcb.status |= kDeleted;
        return fcb;
      }());
    const std::string image = bothSides ? "two sides.imd" : "one.td0";
    SCOPED_TRACE(image);
    fixtures::writeFile(dir / "raw.dsk", volume.bytes());
    toFormat(dir / "raw.dsk", dir / image, bothSides ? "imd" : "tele");
    const std::map<std::string, std::string> before = filesOf(volume.bytes());
    const RunResult refused = runTool("SQUEEZE", {}, {{"EOS_DRIVE", dir / image}}, dir.path());
    EXPECT_EQ(refused.status, 1);
    std::istringstream lines(refused.out);
    std::string line, script;
    std::getline(lines, line);
    EXPECT_EQ(line, dir / image +
                        " is no raw disk or data-pack image: SQUEEZE writes the new volume as one in its place. "
                        "Convert it to a raw image, squeeze that, and convert it back:");
    int commands = 0;
    for (; std::getline(lines, line); ++commands) {
      EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
      script += line + " > /dev/null &&\n";
    }
    EXPECT_EQ(commands, 3) << refused.out;
    const RunResult ran = runExecutable("/bin/bash", {"-c", script + "true"}, testing::hostEnv(), dir.path());
    ASSERT_EQ(ran.status, 0) << script << ran.err;
    const std::vector<uint8_t> after =
        toRaw(dir / image, bothSides ? "imd" : "tele", volume.bytes().size(), dir.path());
    EXPECT_EQ(filesOf(after), before);
    // Squeezed: the three erased files' blocks are free again.
    const RunResult listing = runTool("CATALOG", {"-d"}, {{"EOS_DRIVE", dir / image}});
    EXPECT_EQ(listing.out.find("deleted"), std::string::npos) << listing.out;
    EXPECT_EQ(runTool("CHKVOL", {}, {{"EOS_DRIVE", dir / image}}).status, 0);
  }
}

TEST(LibdskImages, ACfiImageOfBothSidesIsRefusedNotMisread) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  fixtures::writeFile(dir / "both.raw", doubleSided());
  toFormat(dir / "both.raw", dir / "both.cfi", "cfi");
  const RunResult r = runTool("CATALOG", {}, {{"EOS_DRIVE", dir / "both.cfi"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "CATALOG: drive not ready: " + dir / "both.cfi" +
                       " is a CFI image of both sides of a diskette, which libdsk reads only in part; image the "
                       "diskette again in ImageDisk (.imd) or TeleDisk (.td0)\n");
}

TEST(LibdskImages, AnImageThatCannotBeHadIsNotReadyWithAHint) {
  TempDir dir;
  // The signature chooses ImageDisk, whatever the name.
  testing::writeText(dir / "disk.dsk", "IMD 1.18: 25/12/2026 12:00:00\r\nno tracks follow");
  const RunResult r = runTool("CATALOG", {}, {{"EOS_DRIVE", dir / "disk.dsk"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading directory\n");
  const std::string hint =
      EOS_HAVE_LIBDSK ? "cannot open " + dir / "disk.dsk" + " as an ImageDisk image ("
                      : dir / "disk.dsk" + " is an ImageDisk image, which only a build with libdsk reaches; build "
                                           "the programs with libdsk4-dev installed, or convert the image to a raw "
                                           "one with dsktrans -otype rawoo\n";
  EXPECT_EQ(r.err.substr(0, 26 + hint.size()), "CATALOG: drive not ready: " + hint) << r.err;
}

// A damaged image of each format libdsk reads, among them damage that
// crashes libdsk, smashes its stack, or has it ask for memory without end:
// every program that uses the drive says in one line that it is not ready,
// naming the image, and fails, promptly, with the image as it was and
// nothing left in the temporary folder or beside the image. Damage that
// libdsk reads past but that has it write the image out without end fails
// the writers in the same way, and the readers read the image.
struct Damage {
  std::string what;
  const Format* format;
  size_t at;        // the byte changed, or the length the image is cut to
  int was, becomes; // the byte's value and its new one; -1: a cut
  bool reads = false;
};

std::vector<Damage> damages() {
  const auto formatOf = [](const char* type) {
    for (const Format& f : kFormats)
      if (std::strcmp(f.type, type) == 0)
        return &f;
    return static_cast<const Format*>(nullptr);
  };
  std::vector<Damage> all = {
      {"CopyQM cut to its first 144 bytes", formatOf("copyqm"), 144, -1, -1},
      {"CPCEMU DSK with a sector-size code of 0x97", formatOf("dsk"), 299, 0x02, 0x97},
      {"TeleDisk with byte 501 changed", formatOf("tele"), 501, 0x01, 0xd7},
      {"LDBS with byte 63 changed", formatOf("ldbs"), 63, 0x00, 0x83, true},
  };
  for (const Format& f : kFormats) {
    all.push_back({std::string(f.type) + " cut to 144 bytes", &f, 144, -1, -1});
    all.push_back({std::string(f.type) + " cut in half", &f, 0, -1, -1});
  }
  return all;
}

TEST(LibdskImages, ADamagedImageOfAnyFormatIsNotReadyAndLeavesNothingBehind) {
  SKIP_WITHOUT_LIBDSK();
  const std::vector<std::vector<std::string>> readers = {
      {"CATALOG", "-l"}, {"FETCH", "*"}, {"CHKVOL"}, {"PEEK", "1"}, {"RAWGET", "0", "1", "r.bin"}};
  const std::vector<std::vector<std::string>> writers = {
      {"STOW", "../new.txt"},      {"ERASE", "LETTERH"}, {"RAWPUT", "../new.txt", "3"}, {"UNERASE", "LETTERH"},
      {"SQUEEZE"}, {"NEWVOL", "X", "160", "1"}};
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.what);
    ASSERT_NE(d.format, nullptr);
    TempDir images, tmp;
    const std::string image = images / d.format->name;
    toFormat(kSample, image, d.format->type);
    std::vector<uint8_t> bytes = fixtures::readFile(image);
    if (d.becomes >= 0) {
      ASSERT_LT(d.at, bytes.size());
      ASSERT_EQ(bytes[d.at], d.was) << "the sound image is not the one the damage is for";
      bytes[d.at] = static_cast<uint8_t>(d.becomes);
    } else {
      bytes.resize(d.at > 0 ? d.at : bytes.size() / 2);
    }
    fixtures::writeFile(image, bytes);
    testing::writeText(images / "new.txt", "new\r");
    for (const auto* runs : {&readers, &writers})
      for (const std::vector<std::string>& run : *runs) {
        // Only the writers that write meet damage that libdsk reads past.
        const bool reads = d.reads && (runs == &readers || run[0] == "UNERASE" || run[0] == "SQUEEZE");
        if (d.reads && run[0] == "NEWVOL")
          continue;
        SCOPED_TRACE(run[0]);
        ::mkdir((images / "out").c_str(), 0755);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = runTool(run[0], std::vector<std::string>(run.begin() + 1, run.end()),
                                    {{"EOS_DRIVE", image}, {"TMPDIR", tmp.path()}}, images / "out");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        if (reads) {
          EXPECT_LE(r.status, 1) << r.err;
          EXPECT_EQ(r.err.find("drive not ready"), std::string::npos) << r.err;
        } else {
          EXPECT_EQ(r.status, 1) << r.out << r.err;
          const std::string hint = run[0] + (d.reads ? ": cannot write " + image + ": libdsk could not write it: it "
                                                     : ": drive not ready: ");
          EXPECT_EQ(r.err.rfind(hint, 0), 0u) << r.err;
          EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(image), std::string::npos) << r.err;
          EXPECT_EQ(r.err.find(hint, 1), std::string::npos) << r.err;
        }
        EXPECT_TRUE(fixtures::readFile(image) == bytes) << "the image changed";
        EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{});
        std::vector<std::string> left = testing::listDir(images.path());
        left.erase(std::remove(left.begin(), left.end(), d.format->name), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"new.txt", "out"}));
        testing::shell("rm -r out", images.path());
      }
  }
}

// A mount goes on when its image is replaced by a damaged one that crashes
// libdsk: its files cannot be read meanwhile, and can again once the sound
// image is back.
TEST(LibdskImages, AMountOutlivesADamagedImage) {
  SKIP_WITHOUT_LIBDSK();
  if (const std::string why = testing::whyNoMount(); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  toFormat(kSample, dir / "disk.cqm", "copyqm");
  const std::vector<uint8_t> sound = fixtures::readFile(dir / "disk.cqm");
  fixtures::writeFile(dir / "damaged.cqm", std::vector<uint8_t>(sound.begin(), sound.begin() + 144));
  fixtures::writeFile(dir / "sound.cqm", sound);
  ::mkdir((dir / "mnt").c_str(), 0755);
  testing::Mount m(dir / "disk.cqm", dir / "mnt");
  ASSERT_TRUE(m.mounted()) << m.log();
  const RunResult before = testing::shell("cat mnt/LETTERH", dir.path());
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(::rename((dir / "damaged.cqm").c_str(), (dir / "disk.cqm").c_str()), 0);
  const RunResult damaged = testing::shell("cat mnt/LETTERH", dir.path());
  EXPECT_NE(damaged.status, 0);
  EXPECT_NE(damaged.err.find("Input/output error"), std::string::npos) << damaged.err;
  ASSERT_EQ(::rename((dir / "sound.cqm").c_str(), (dir / "disk.cqm").c_str()), 0);
  const RunResult after = testing::shell("cat mnt/LETTERH", dir.path());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_NE(m.log().find("libdsk could not read " + dir / "disk.cqm" + " as a CopyQM image: it "), std::string::npos)
      << m.log();
}

// The runs that change a volume, in turn, on each image; RAWPUT runs past
// the last block, and what it wrote before stays.
const std::vector<std::vector<std::string>> kChanges = {
    {"STOW", "new.txt"}, {"ERASE", "NOTES.TXT"}, {"RAWPUT", "span.bin", "318"}, {"STOW", "-a", "new.txt"},
    {"ERASE", "SPAN.BIN"}, {"STOW", "span.bin"},
};

TEST(LibdskImages, ChangesEqualTheSameRunsOnTheRawImage) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  testing::writeText(dir / "new.txt", std::string(3000, 'n') + "\r");
  testing::writeText(dir / "span.bin", std::string(100 * 1024 + 5, 's'));
  const std::vector<uint8_t> start = doubleSided();
  for (const char* type : {"imd", "tele", "edsk", "ldbs"}) {
    SCOPED_TRACE(type);
    TempDir images;
    fixtures::writeFile(images / "raw.dsk", start);
    toFormat(images / "raw.dsk", images / "disk.img", type);
    ::rename((images / "disk.img").c_str(), (images / (std::string("disk.") + type)).c_str());
    const std::string image = std::string("disk.") + type;
    for (const auto& run : kChanges) {
      const std::vector<std::string> args(run.begin() + 1, run.end());
      const RunResult raw = runOn(images.path(), "raw.dsk", run[0], args, dir.path());
      const RunResult other = runOn(images.path(), image, run[0], args, dir.path());
      expectSameRun(raw, other, run[0]);
      EXPECT_TRUE(toRaw(images / image, type, start.size(), dir.path()) == fixtures::readFile(images / "raw.dsk"))
          << "after " << run[0] << " " << run[1];
    }
    // The copies the runs worked on are gone.
    EXPECT_EQ(testing::listDir(images.path()), (std::vector<std::string>{image, "raw.dsk"}));
  }
}

TEST(LibdskImages, NewvolMakesAnImageInTheFormatItsNameSays) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  testing::writeText(dir / "new.txt", "on a new volume\r");
  struct Case {
    const char* name;
    const char* type;
    int blocks;
  } cases[] = {{"new.imd", "imd", 320}, {"new.imd", "imd", 160}, {"new.td0", "tele", 320},
               {"new.cqm", "copyqm", 320}, {"new.cfi", "cfi", 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.blocks));
    TempDir images;
    for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
             {"NEWVOL", "NEW", std::to_string(c.blocks), "2"}, {"STOW", "new.txt"}, {"CATALOG", "-l"}}) {
      const std::vector<std::string> args(run.begin() + 1, run.end());
      expectSameRun(runOn(images.path(), "raw.dsk", run[0], args, dir.path()),
                    runOn(images.path(), c.name, run[0], args, dir.path()), run[0]);
    }
    EXPECT_TRUE(toRaw(images / c.name, c.type, c.blocks * 1024u, dir.path()) == fixtures::readFile(images / "raw.dsk"));
    struct stat raw {}, made {};
    ASSERT_EQ(::stat((images / "raw.dsk").c_str(), &raw), 0);
    ASSERT_EQ(::stat((images / c.name).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode, raw.st_mode);
    EXPECT_EQ(testing::listDir(images.path()), (std::vector<std::string>{c.name, "raw.dsk"}));
  }
  // An existing image is as large as its sides.
  toFormat(kSample, dir / "sample.imd", "imd");
  const RunResult r = runTool("NEWVOL", {"NEW", "320", "2"}, {{"EOS_DRIVE", dir / "sample.imd"}});
  EXPECT_EQ(r.out, "Volume of 320 blocks does not fit in the image of 160 blocks\n");
  EXPECT_EQ(runTool("NEWVOL", {"NEW", "160", "2"}, {{"EOS_DRIVE", dir / "sample.imd"}}).status, 0);
  // What the format cannot hold is refused with the sizes it takes, as a
  // size no disk takes is, and nothing is made.
  const std::string fiveInch = "Valid volume sizes are 160 and 320\n";
  for (const auto& [name, blocks, why] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"big.imd", "720", fiveInch},
           {"odd.imd", "256", fiveInch},
           {"odd.td0", "1440", fiveInch},
           {"both.cfi", "320", "Valid volume size on a CFI image is 160\n"}}) {
    SCOPED_TRACE(name + " of " + blocks);
    const RunResult r = runTool("NEWVOL", {"NEW", blocks, "2"}, {{"EOS_DRIVE", dir / name}});
    EXPECT_EQ(r.out, why);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(testing::exists(dir / name));
  }
  // A second NEWVOL writes a fresh directory over the image it made.
  for (int run = 0; run < 2; ++run) {
    const RunResult r = runTool("NEWVOL", {"AGAIN", "160", "1"}, {{"EOS_DRIVE", dir / "again.td0"}});
    EXPECT_EQ(r.out + r.err, "") << run;
    EXPECT_EQ(r.status, 0) << run;
  }
}

TEST(LibdskImages, EosfsMountsAnImageAndChangesItAsARawOne) {
  SKIP_WITHOUT_LIBDSK();
  if (const std::string why = testing::whyNoMount(); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  testing::writeText(dir / "new.txt", std::string(4000, 'm'));
  const std::vector<uint8_t> start = doubleSided();
  std::map<std::string, RunResult> seen;
  for (const std::string image : {"disk.dsk", "disk.imd"}) {
    SCOPED_TRACE(image);
    const std::string folder = dir / image.substr(5);
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/mnt").c_str(), 0755);
    fixtures::writeFile(folder + "/raw.dsk", start);
    if (image == "disk.imd")
      toFormat(folder + "/raw.dsk", folder + "/" + image, "imd");
    else
      ::rename((folder + "/raw.dsk").c_str(), (folder + "/" + image).c_str());
    ::unlink((folder + "/raw.dsk").c_str());
    testing::Mount m(folder + "/" + image, folder + "/mnt");
    ASSERT_TRUE(m.mounted()) << m.log();
    seen[image] = testing::shell("ls -l --time-style=+%F mnt && cmp mnt/SPAN.BIN mnt/SPAN.BIN && cat mnt/NOTES.TXT && "
                                 "cp ../new.txt mnt/NEW.TXT && rm mnt/SPAN.BIN && ls -l --time-style=+%F mnt && "
                                 "cat mnt/NEW.TXT | wc -c",
                                 folder);
    EXPECT_EQ(seen[image].status, 0) << seen[image].err;
    EXPECT_EQ(m.unmount(), 0) << m.log();
  }
  EXPECT_EQ(seen["disk.imd"].out, seen["disk.dsk"].out);
  EXPECT_EQ(seen["disk.imd"].err, seen["disk.dsk"].err);
  EXPECT_TRUE(toRaw(dir / "imd/disk.imd", "imd", start.size(), dir.path()) == fixtures::readFile(dir / "dsk/disk.dsk"));
  EXPECT_EQ(testing::listDir(dir / "imd"), (std::vector<std::string>{"disk.imd", "mnt", "mnt.log"}));
}

TEST(LibdskImages, AReadOnlyImageIsWriteProtectedAsARawOneIs) {
  SKIP_WITHOUT_LIBDSK();
  if (!testing::permissionsCanBind())
    GTEST_SKIP() << "permission bits do not bind here";
  TempDir dir;
  testing::writeText(dir / "new.txt", "not stored\r");
  fixtures::writeFile(dir / "raw.dsk", fixtures::readFile(kSample));
  toFormat(kSample, dir / "disk.imd", "imd");
  const std::vector<uint8_t> before = fixtures::readFile(dir / "disk.imd");
  ::chmod((dir / "raw.dsk").c_str(), 0444);
  ::chmod((dir / "disk.imd").c_str(), 0444);
  const testing::RunLimits binding{.permissionsBind = true};
  std::vector<RunResult> runs;
  for (const char* image : {"raw.dsk", "disk.imd"}) {
    RunResult r = runTool("STOW", {"new.txt"}, {{"EOS_DRIVE", image}}, dir.path(), "", binding);
    const size_t at = r.err.find(image);
    if (at != std::string::npos)
      r.err.replace(at, std::strlen(image), "IMAGE");
    runs.push_back(r);
  }
  expectSameRun(runs[0], runs[1], "STOW");
  EXPECT_NE(runs[1].status, 0);
  EXPECT_TRUE(fixtures::readFile(dir / "disk.imd") == before);
  EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"disk.imd", "new.txt", "raw.dsk"}));
}

// Each flush of a writer of an archival image renames a new image over the
// name: a run that waited follows it through as many as the others make.
// Sixteen runs at once, writers and readers, on an ImageDisk image and on
// a raw one, with every CPU kept busy: each ends with status 0, and every
// change is on the image.
TEST(LibdskImages, RunsThatShareAnImageTakeTurns) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  fixtures::ImageBuilder start = fixtures::ImageBuilder::volume("BUSY", 320, 2);
  for (int i = 0; i < 4; ++i)
    start.addFile("E" + std::to_string(i), std::vector<uint8_t>(1500 + i, static_cast<uint8_t>('e' + i)));
  fixtures::writeFile(dir / "raw.dsk", start.bytes());
  std::map<std::string, std::string> stowed;
  std::string runs;
  const auto add = [&runs](int n, const std::string& command) {
    const std::string i = std::to_string(n);
    runs += "( (" + command + ") > out" + i + " 2> err" + i + "; echo $? > status" + i + ") & pids=\"$pids $!\"\n";
  };
  for (int i = 0; i < 8; ++i) {
    const std::string name = "s" + std::to_string(i);
    stowed[name] = std::string(2000 + 300 * i, static_cast<char>('a' + i));
    testing::writeText(dir / name, stowed[name]);
    add(i, "STOW " + name);
  }
  for (int i = 0; i < 4; ++i)
    add(8 + i, "ERASE E" + std::to_string(i));
  add(12, "mkdir -p f12 && cd f12 && FETCH '*'");
  add(13, "mkdir -p f13 && cd f13 && FETCH '*'");
  add(14, "CATALOG");
  add(15, "CHKVOL");
  // Busy loops on every CPU for as long as the runs last.
  const std::string script = "for c in $(seq $(nproc)); do (while :; do :; done) & busy=\"$busy $!\"; done\n" + runs +
                             "wait $pids\nkill $busy\n";
  for (const std::string image : {"disk.imd", "disk.dsk"}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(image + " round " + std::to_string(round));
      if (image == "disk.imd")
        toFormat(dir / "raw.dsk", dir / image, "imd");
      else
        fixtures::writeFile(dir / image, start.bytes());
      Env env = testing::hostEnv();
      env["EOS_DRIVE"] = dir / image;
      ASSERT_EQ(runExecutable("/bin/bash", {"-c", script}, env, dir.path()).status, 0);
      for (int i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(testing::readText(dir / ("status" + n)), "0\n")
            << "run " << n << ": " << testing::readText(dir / ("out" + n)) << testing::readText(dir / ("err" + n));
      }
      const std::vector<uint8_t> raw =
          image == "disk.imd" ? toRaw(dir / image, "imd", 320 * 1024, dir.path()) : fixtures::readFile(dir / image);
      EXPECT_EQ(filesOf(raw), stowed);
      EXPECT_EQ(runTool("CHKVOL", {}, {{"EOS_DRIVE", dir / image}}).status, 0);
      ::unlink((dir / image).c_str());
    }
  }
}

// A run that opened the image just before another run replaced it finds,
// once it has the lock, that the name names a new image: each time it
// opens that one, however many replacements come before its turn.
TEST(LibdskImages, ARunFollowsEveryReplacementBeforeItsTurn) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  toFormat(kSample, dir / "disk.imd", "imd");
  testing::writeText(dir / "late.txt", "stored after five others\r");
  Env e = testing::stoppingEnv();
  e["EOS_STOP_EACH"] = "lock";
  e["EOS_DRIVE"] = dir / "disk.imd";
  testing::Background late("STOW", {"late.txt"}, e, dir.path());
  std::map<std::string, std::string> stored{{"late.txt", "stored after five others\r"}};
  // Stopped before each lock it takes: another STOW replaces the image
  // (twice: its data, then its directory) while it is stopped.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(late.stopped()) << late.wait().err;
    const std::string name = "early" + std::to_string(i);
    stored[name] = std::string(1000 + i, static_cast<char>('0' + i));
    testing::writeText(dir / name, stored[name]);
    const RunResult early = runTool("STOW", {name}, {{"EOS_DRIVE", dir / "disk.imd"}}, dir.path());
    ASSERT_EQ(early.status, 0) << early.err;
    late.resume();
  }
  for (int more = 0; late.stopped() && more < 10; ++more)
    late.resume();
  const RunResult r = late.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copying     late.txt ->    late.txt [OK]\n");
  std::map<std::string, std::string> files = filesOf(toRaw(dir / "disk.imd", "imd", 160 * 1024, dir.path()));
  for (const auto& [name, data] : stored)
    EXPECT_EQ(files[name], data) << name;
}

// The sample as ImageDisk, with one sector's record changed: IMD keeps each
// sector's status with its data, read with an error (under a deleted-data
// mark too, with deletedData) or missing.
std::vector<uint8_t> markSector(std::vector<uint8_t> imd, int track, int sector, bool missing,
                                bool deletedData = false) {
  size_t at = 0;
  while (imd.at(at) != 0x1a)
    ++at;
  ++at;
  while (at < imd.size()) {
    const int cylinder = imd.at(at + 1), head = imd.at(at + 2) & 1, count = imd.at(at + 3);
    const size_t size = size_t{128} << imd.at(at + 4);
    const size_t map = at + 5;
    at = map + count * (1 + ((imd.at(at + 2) & 0x80) ? 1 : 0) + ((imd.at(at + 2) & 0x40) ? 1 : 0));
    for (int i = 0; i < count; ++i) {
      const uint8_t kind = imd.at(at);
      const size_t length = kind == 0 ? 0 : kind % 2 == 1 ? size : 1;
      if (cylinder == track && head == 0 && imd.at(map + i) == sector) {
        if (!missing) {
          imd[at] = static_cast<uint8_t>((kind % 2 == 1 ? 5 : 6) + (deletedData ? 2 : 0));
          return imd;
        }
        imd[at] = 0; // no data
        imd.erase(imd.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  imd.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        return imd;
      }
      at += 1 + length;
    }
  }
  ADD_FAILURE() << "no such sector";
  return imd;
}

// A TeleDisk image with one sector of head 0 marked: with a CRC error, or
// missing (its data left out). Its files are uncompressed ("TD").
std::vector<uint8_t> markTeleDisk(std::vector<uint8_t> td0, int track, int sector, bool missing) {
  size_t at = 12;
  if (td0.at(7) & 0x80) // a comment block follows the header
    at += 10 + (td0.at(at + 2) | td0.at(at + 3) << 8);
  while (at < td0.size() && td0.at(at) != 0xff) {
    const int count = td0.at(at), cylinder = td0.at(at + 1), head = td0.at(at + 2);
    at += 4;
    for (int i = 0; i < count; ++i) {
      const size_t header = at;
      const uint8_t flags = td0.at(header + 4);
      at += 6;
      const size_t data = at;
      if ((flags & 0x30) == 0)
        at += 2 + (td0.at(at) | td0.at(at + 1) << 8);
      if (cylinder == track && head == 0 && td0.at(header + 2) == sector) {
        if (!missing) {
          td0[header + 4] = 0x02;
          return td0;
        }
        td0[header + 4] = 0x20;
        td0.erase(td0.begin() + static_cast<std::ptrdiff_t>(data), td0.begin() + static_cast<std::ptrdiff_t>(at));
        return td0;
      }
    }
  }
  ADD_FAILURE() << "no such sector";
  return td0;
}

// libdsk takes a write to a sector the image marks bad or missing and keeps
// nothing of it, or keeps it with the mark: a write is done only when the
// sector reads back as written, and otherwise fails as a write to a bad
// diskette does, with the image as it was.
TEST(LibdskImages, AWriteToASectorTheImageMarksBadFailsAndLeavesTheImage) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  // Block 2, the first a new file takes: its first half is sector 5 of
  // track 0. Blank, ImageDisk keeps it as one byte repeated; with data, whole.
  fixtures::writeFile(dir / "blank.dsk", fixtures::ImageBuilder::volume("A", 160, 1).bytes());
  fixtures::ImageBuilder used = fixtures::ImageBuilder::volume("A", 160, 1);
  Block data;
  data.fill(0x5A);
  used.setBlock(2, data);
  fixtures::writeFile(dir / "used.dsk", used.bytes());
  testing::writeText(dir / "new.bin", std::string(1500, 'n'));
  const std::string mountFails = testing::whyNoMount();
  struct Mark {
    const char* type;
    const char* image;
    const char* from;
    bool missing, deletedData;
  } marks[] = {{"imd", "disk.imd", "used.dsk", false, false},  // 5: data error
               {"imd", "disk.imd", "used.dsk", false, true},   // 7: deleted data, data error
               {"imd", "disk.imd", "used.dsk", true, false},   // 0: unavailable
               {"imd", "disk.imd", "blank.dsk", false, false}, // 6: compressed, data error
               {"imd", "disk.imd", "blank.dsk", false, true},  // 8: compressed deleted data, data error
               {"tele", "disk.td0", "used.dsk", false, false}, // a CRC error
               {"tele", "disk.td0", "used.dsk", true, false}}; // no data
  for (const Mark& mark : marks) {
    SCOPED_TRACE(std::string(mark.image) + " from " + mark.from + (mark.missing ? " missing" : " bad") +
                 (mark.deletedData ? " deleted" : ""));
    toFormat(dir / mark.from, dir / mark.image, mark.type);
    const std::vector<uint8_t> sound = fixtures::readFile(dir / mark.image);
    const std::vector<uint8_t> marked = std::string(mark.type) == "imd"
                                            ? markSector(sound, 0, 5, mark.missing, mark.deletedData)
                                            : markTeleDisk(sound, 0, 5, mark.missing);
    const std::string reason = "cannot write " + dir / mark.image +
                               ": head 0, track 0, sector 5 does not keep what is written (" +
                               (mark.missing ? "No data." : "Data error.") + "); the image is as it was\n";
    const Env env{{"EOS_DRIVE", dir / mark.image}};
    fixtures::writeFile(dir / mark.image, marked);
    RunResult r = runTool("STOW", {"new.bin"}, env, dir.path());
    EXPECT_EQ(r.out, "Copying      new.bin ->     new.bin [Error writing block: 2]\n");
    EXPECT_EQ(r.err, "STOW: " + reason);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fixtures::readFile(dir / mark.image) == marked) << "STOW changed the image";
    r = runTool("RAWPUT", {"new.bin", "2"}, env, dir.path());
    EXPECT_EQ(r.err, "RAWPUT: " + reason + "\nError writing block 2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fixtures::readFile(dir / mark.image) == marked) << "RAWPUT changed the image";
    // The sound image takes both, a store on either side of the mark.
    fixtures::writeFile(dir / mark.image, sound);
    EXPECT_EQ(runTool("STOW", {"new.bin"}, env, dir.path()).status, 0);
    if (!mountFails.empty())
      continue;
    fixtures::writeFile(dir / mark.image, marked);
    ::mkdir((dir / "mnt").c_str(), 0755);
    testing::Mount m(dir / mark.image, dir / "mnt");
    ASSERT_TRUE(m.mounted()) << m.log();
    r = testing::shell("cp new.bin mnt/N.BIN", dir.path());
    EXPECT_EQ(r.err, "cp: failed to close 'mnt/N.BIN': Input/output error\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::shell("ls mnt", dir.path()).out, "");
    EXPECT_EQ(m.unmount(), 0) << m.log();
    EXPECT_TRUE(fixtures::readFile(dir / mark.image) == marked) << "eosfs changed the image";
  }
}

TEST(LibdskImages, ABadOrMissingSectorIsAReadErrorOfItsBlock) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  toFormat(kSample, dir / "whole.imd", "imd");
  const std::vector<uint8_t> whole = fixtures::readFile(dir / "whole.imd");
  // HISCORES's second block, 6 (track 1, sector 5 first), and the
  // directory's second half (block 1: track 0, sector 8).
  struct Case {
    bool missing;
    int track, sector;
  } cases[] = {{false, 1, 5}, {true, 1, 5}, {false, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.track) + "/" + std::to_string(c.sector) + (c.missing ? " missing" : " bad"));
    const std::vector<uint8_t> marked = markSector(whole, c.track, c.sector, c.missing);
    fixtures::writeFile(dir / "disk.imd", marked);
    TempDir out;
    const RunResult r = runTool("FETCH", {"*"}, {{"EOS_DRIVE", dir / "disk.imd"}}, out.path());
    std::string expected = runTool("FETCH", {"*"}, {{"EOS_DRIVE", kSample}}, out.path()).out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fixtures::readFile(dir / "disk.imd") == marked) << "the image changed";
    if (c.track == 0) {
      EXPECT_EQ(r.out, "Error reading ADAM directory\n");
      // STOW names the status: "other" for a bad sector, "not found" for a missing one.
      testing::writeText(out / "new.txt", "new\r");
      const RunResult stow = runTool("STOW", {"new.txt"}, {{"EOS_DRIVE", dir / "disk.imd"}}, out.path());
      EXPECT_EQ(stow.out, std::string("Error reading block: 1, errcode=") + (c.missing ? "4" : "32") + "\n");
      EXPECT_TRUE(fixtures::readFile(dir / "disk.imd") == marked) << "STOW changed the image";
    } else {
      // The files before it are copied as from the sound image; the run
      // ends at the failure.
      const std::string copied = "HISCORES.D [OK]\n";
      const size_t at = expected.find(copied);
      ASSERT_NE(at, std::string::npos) << expected;
      EXPECT_EQ(r.out, expected.substr(0, at) + "HISCORES.D [Error reading block 6]\n");
    }
    // libdsk's reason, once.
    EXPECT_EQ(r.err, "FETCH: cannot read " + dir / "disk.imd" + (c.missing ? ": No data.\n" : ": Data error.\n"));
  }
}

TEST(LibdskImages, KilledAtEveryCallLeavesAWholeImageOfASoundVolume) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  testing::writeText(dir / "new.txt", std::string(5000, 'k'));
  const std::vector<uint8_t> start = doubleSided();
  fixtures::writeFile(dir / "raw.dsk", start);
  toFormat(dir / "raw.dsk", dir / "old.imd", "imd");
  const std::vector<uint8_t> old = fixtures::readFile(dir / "old.imd");
  // A run killed while libdsk reads its private copy leaves the copy:
  // here, not in the machine's temporary folder.
  TempDir tmp;
  Env env = testing::stoppingEnv();
  env["EOS_DRIVE"] = dir / "disk.imd";
  env["TMPDIR"] = tmp.path();
  const std::map<std::string, std::string> before = filesOf(start);
  const std::map<std::string, std::string> added{{"new.txt", std::string(5000, 'k')}};
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed before call " + std::to_string(n));
    fixtures::writeFile(dir / "disk.imd", old);
    env["EOS_KILL_AT"] = std::to_string(n);
    const RunResult r = runTool("STOW", {"new.txt"}, env, dir.path());
    // A whole image that dsktrans reads, of a volume that loads with every
    // file it had, and the new one whole if at all.
    const std::vector<uint8_t> now = toRaw(dir / "disk.imd", "imd", start.size(), dir.path());
    ASSERT_EQ(now.size(), start.size());
    EXPECT_EQ(testing::soundness(now, before, added, {}), "");
    // A run killed before its rename leaves its copy behind.
    for (const std::string& left : testing::listDir(dir.path()))
      if (left != "disk.imd" && left != "old.imd" && left != "raw.dsk" && left != "new.txt") {
        EXPECT_EQ(left.rfind(".disk.imd.", 0), 0u) << left;
        ::unlink((dir / left).c_str());
      }
    if (r.status == 0) {
      EXPECT_EQ(filesOf(now).count("new.txt"), 1u);
      break;
    }
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    ASSERT_LT(n, 2000) << "STOW never finished";
  }
}

TEST(LibdskImages, TheCopyIsFlushedBeforeItIsRenamedOverTheImageAndTheFolderAfter) {
  SKIP_WITHOUT_LIBDSK();
  TempDir dir;
  testing::writeText(dir / "new.txt", "flushed\r");
  fixtures::writeFile(dir / "raw.dsk", doubleSided());
  toFormat(dir / "raw.dsk", dir / "disk.imd", "imd");
  Env env = testing::syscallLogEnv(dir / "log");
  env["EOS_DRIVE"] = "disk.imd";
  const RunResult r = runTool("STOW", {"new.txt"}, env, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  char* real = ::realpath(dir.path().c_str(), nullptr);
  const std::string folder = real;
  std::free(real);
  std::istringstream in(testing::readText(dir / "log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Each flush of the run is a copy flushed, renamed over the image and the
  // folder flushed: the data, then the directory.
  ASSERT_GE(lines.size(), 6u) << testing::readText(dir / "log");
  ASSERT_EQ(lines.size() % 3, 0u) << testing::readText(dir / "log");
  for (size_t i = 0; i < lines.size(); i += 3) {
    const std::string copy = lines[i + 1].substr(7, lines[i + 1].find(' ', 7) - 7);
    EXPECT_EQ(copy.rfind("./.disk.imd.", 0), 0u) << copy;
    EXPECT_EQ(lines[i], "fsync " + folder + copy.substr(1));
    EXPECT_EQ(lines[i + 1], "rename " + copy + " disk.imd");
    EXPECT_EQ(lines[i + 2], "fsync " + folder);
  }
}

} // namespace
} // namespace eos
