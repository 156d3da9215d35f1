// eosfs's volume in process, without the kernel: host names and their
// escapes, sizes and bytes as FETCH copies them, new files stored exactly as
// STOW stores them and deletions exactly as ERASE deletes, replacing and
// renaming switched in one write (checked by stopping the drive at every
// write and by every power cut), and a read-only volume.
#include "erase.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "powercut.h"
#include "runner.h"
#include "sample.h"
#include "stow.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace eos {
namespace {

using eosfs::FileInfo;
using eosfs::Volume;
using fixtures::ImageBuilder;
using fixtures::makeFCB;
using testing::MemoryDrive;
using testing::ScopedSectorService;

using Files = std::map<std::string, std::string>;

std::array<uint8_t, kNameSize> field(const std::string& bytes) {
  std::array<uint8_t, kNameSize> f{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), f.size()), f.begin());
  return f;
}

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed * 41 + i * 7 + i / 300);
  return s;
}

// The folder as the volume lists it: host name to bytes.
Files folder(Volume& volume) {
  std::vector<FileInfo> files;
  EXPECT_EQ(volume.list(files), 0);
  Files out;
  for (const FileInfo& f : files) {
    std::string data;
    EXPECT_EQ(volume.read(f.name, data), 0) << f.name;
    EXPECT_EQ(static_cast<int64_t>(data.size()), f.size) << f.name;
    out[f.name] = data;
  }
  return out;
}

TEST(EosfsNames, EscapesAndTheirWayBack) {
  const struct {
    std::string eos; // the 12 bytes of fileName, 0x03 and all
    std::string host;
  } cases[] = {
      {"README.TXTA\x03", "README.TXTA"},
      {"A/B\x03", "A%2FB"},
      {std::string("A\0B\x03", 4), "A%00B"},
      {".\x03", "%2E"},
      {"..\x03", "%2E%2E"},
      {"...\x03", "..."},
      {"50%\x03", "50%"},
      {"50% OFF\x03", "50% OFF"},
      {"%41\x03", "%2541"},
      {"%~\x03", "%25~"},
      {"%4\x03", "%4"},
      {"ABCDEFGHIJKL", "ABCDEFGHIJKL"}, // no 0x03: the whole field
      {"L\xC5TT\xC5R\x03", "L\xC5TT\xC5R"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eosfs::hostName(field(c.eos)), c.host) << c.host;
    std::string name;
    int entry = 0;
    ASSERT_TRUE(eosfs::eosName(c.host, name, entry)) << c.host;
    EXPECT_EQ(name, c.eos.substr(0, c.eos.find('\x03'))) << c.host;
    EXPECT_EQ(entry, -1) << c.host;
  }
  std::string name;
  int entry = 0;
  EXPECT_TRUE(eosfs::eosName("A%~17", name, entry));
  EXPECT_EQ(name, "A");
  EXPECT_EQ(entry, 17);
  EXPECT_FALSE(eosfs::eosName("A%~x", name, entry));
  EXPECT_FALSE(eosfs::eosName("A%03B", name, entry)); // no EOS name holds 0x03
}

class EosfsVolume : public ::testing::Test {
protected:
  // The previous service ends before the next one starts: ending puts the
  // image drive back.
  void use(const ImageBuilder& image) {
    service.reset();
    drive = std::make_unique<MemoryDrive>(image.bytes());
    service = std::make_unique<ScopedSectorService>(*drive);
  }
  void TearDown() override {
    service.reset();
  }
  std::unique_ptr<MemoryDrive> drive;
  std::unique_ptr<ScopedSectorService> service;
  Volume volume{false};
};

TEST_F(EosfsVolume, ListsEveryFileWithTheBytesFetchCopies) {
  use(fixtures::sampleDataPack());
  Files expected;
  // The data pack's files by their EOS names, type character included.
  const std::map<std::string, std::string> eosNames = {{"README.TXT", "README.TXTA"}, {"LETTERH", "LETTERH"},
                                                       {"MAPSB", "MAPSB"},          {"DIARY.TXT", "DIARY.TXTA"},
                                                       {"SCORESD", "SCORESD"}};
  drive->medium = Medium::DataPack;
  for (const auto& [host, data] : fixtures::sampleDataPackFiles())
    expected[eosNames.at(host)] = std::string(data.begin(), data.end());
  EXPECT_EQ(folder(volume), expected);
  FileInfo diary;
  ASSERT_EQ(volume.lookup("DIARY.TXTA", diary), 0);
  EXPECT_EQ(diary.entry, 6);
  EXPECT_EQ(diary.blocksAllocated, 5);
  std::tm day{};
  day.tm_year = 86;
  day.tm_mon = 8;
  day.tm_mday = 4;
  day.tm_isdst = -1;
  EXPECT_EQ(diary.time, std::mktime(&day));
  EXPECT_EQ(volume.lookup("DIARY.TXT", diary), -ENOENT);
}

TEST_F(EosfsVolume, DuplicateEmptyAndDamagedNamesAreShownAndReachable) {
  ImageBuilder image = ImageBuilder::volume("NAMES");
  image.addFile("TWIN", {'1'});
  image.addFile("TWIN", {'2'});
  image.addFile("", {'3'});
  image.addFile("A/B", {'4'});
  const int gone = image.addFile("GONE", {'5'});
  EOS_FCB deleted = image.entry(gone);
  deleted.status |= kDeleted;
  image.setEntry(gone, deleted);
  use(image);
  EXPECT_EQ(folder(volume), (Files{{"TWIN", "1"}, {"TWIN%~4", "2"}, {"%~5", "3"}, {"A%2FB", "4"}}));
  // Either of a pair can be written, and the other stays as it was.
  ASSERT_EQ(volume.write("TWIN%~4", "two"), 0);
  EXPECT_EQ(folder(volume), (Files{{"TWIN", "1"}, {"TWIN%~4", "two"}, {"%~5", "3"}, {"A%2FB", "4"}}));
  // The duplicate is deleted by its own name, not the first of the pair.
  ASSERT_EQ(volume.remove("TWIN%~4"), 0);
  EXPECT_EQ(folder(volume), (Files{{"TWIN", "1"}, {"%~5", "3"}, {"A%2FB", "4"}}));
}

// New files: the image afterwards is byte for byte what STOW makes of the
// same file under the same name; refusals as STOW's, as errors.
TEST_F(EosfsVolume, StoresAsStowDoes) {
  testing::TempDir dir;
  ImageBuilder withDeleted = ImageBuilder::volume("STORE");
  withDeleted.addFile("KEEP", std::vector<uint8_t>(100, 'k'));
  const int gone = withDeleted.addFile("OLD", std::vector<uint8_t>(3000, 'o'));
  EOS_FCB deleted = withDeleted.entry(gone);
  deleted.status |= kDeleted;
  withDeleted.setEntry(gone, deleted);
  withDeleted.addFile("LAST", std::vector<uint8_t>(10, 'l'));
  const struct {
    const char* what;
    ImageBuilder image;
    size_t size;
  } cases[] = {
      {"appended at the free space", ImageBuilder::volume("STORE"), 2500},
      {"into a deleted entry that fits", withDeleted, 2048},
      {"too big for the deleted entry", withDeleted, 3073},
      {"empty", withDeleted, 0},
  };
  for (const auto& c : cases) {
    const std::string data = content(c.size, 3);
    testing::writeText(dir / "NEW.TXT", data);
    MemoryDrive stowed(c.image.bytes());
    ASSERT_EQ(testing::runInProcess(stow::main, stowed, {"STOW", dir / "NEW.TXT"}).status, 0) << c.what;
    use(c.image);
    EXPECT_EQ(volume.canCreate("NEW.TXT"), 0) << c.what;
    EXPECT_EQ(volume.write("NEW.TXT", data), 0) << c.what;
    EXPECT_TRUE(drive->image == stowed.image) << c.what;
  }
  use(withDeleted);
  EXPECT_EQ(volume.canCreate("KEEP"), -EEXIST);
  EXPECT_EQ(volume.canCreate("TWELVE.CHARS"), -ENAMETOOLONG);
  EXPECT_EQ(volume.canCreate("ELEVEN.CHAR"), 0);
  EXPECT_EQ(volume.canCreate("X%~3"), -EINVAL);
  EXPECT_EQ(volume.canCreate("A%03"), -EINVAL);
  EXPECT_EQ(volume.canCreate("A%41"), -EINVAL); // it would be listed as "AA"
  EXPECT_EQ(volume.canCreate("A%2FB"), 0);
  EXPECT_EQ(volume.write("HUGE", std::string(200 * 1024, 'h')), -ENOSPC);
  // The free-space entry in the last slot of a one-block directory.
  ImageBuilder full = ImageBuilder::volume("FULL");
  for (int i = 3; i < 38; ++i)
    full.addFile("F" + std::to_string(i), {});
  use(full);
  EXPECT_EQ(volume.write("ONE", "x"), -ENOSPC);
}

// Deleting is ERASE's: the image afterwards is byte for byte ERASE's.
TEST_F(EosfsVolume, RemovesAsEraseDoes) {
  ImageBuilder image = ImageBuilder::volume("RM");
  image.addFile("A", std::vector<uint8_t>(2000, 'a'));
  image.addFile("B", std::vector<uint8_t>(100, 'b'));
  image.setEntry(5, makeFCB("LOCKED", kUserFile | 0x02, 10, 1, 1, 5));
  image.setEntry(6, makeFCB("BLOCKS LEFT", kFreeSpace, 11, 149, 0, 0));
  for (const std::string name : {"A", "LOCKED", "B"}) {
    MemoryDrive erased(image.bytes());
    const int status = testing::runInProcess(erase::main, erased, {"ERASE", name}).status;
    use(image);
    const int err = volume.remove(name);
    EXPECT_EQ(err, status == 0 ? 0 : -EPERM) << name;
    EXPECT_TRUE(drive->image == erased.image) << name;
  }
  use(image);
  EXPECT_EQ(volume.remove("NOSUCH"), -ENOENT);
  EXPECT_EQ(volume.write("LOCKED", "x"), -EPERM);
  EXPECT_EQ(volume.rename("LOCKED", "FREE"), -EPERM);
}

// On the image file itself: each operation takes the lock for its own
// length, keeps the directory it loaded while the image is unchanged, and
// sees what other runs did in between, even a change of the same size
// within the same second, and an image renamed over the old one.
TEST(EosfsImage, EachOperationSeesTheImageAsItIsThen) {
  testing::TempDir dir;
  const std::string image = dir / "disk.dsk";
  ImageBuilder::volume("SHARED").save(image);
  const char* saved = std::getenv("EOS_DRIVE");
  const std::string before = saved ? saved : "";
  ::setenv("EOS_DRIVE", image.c_str(), 1);
  const std::map<std::string, std::string> drive{{"EOS_DRIVE", image}};
  Volume volume(false);
  ASSERT_EQ(volume.write("MINE", "from eosfs"), 0);
  // Between operations another run may take the lock, exclusive, at once.
  const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  ::close(fd);
  // A program's change shows in the next operation.
  testing::writeText(dir / "THEIRS", "from STOW");
  EXPECT_EQ(testing::runTool("STOW", {dir / "THEIRS"}, drive).status, 0);
  Files expected{{"MINE", "from eosfs"}, {"THEIRS", "from STOW"}};
  EXPECT_EQ(folder(volume), expected);

  // Once the image's times lie in the past, an operation finds it unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(folder(volume), expected);
  {
    DriveSession session(DriveAccess::ReadOnly);
    EXPECT_TRUE(session.hold().unchanged);
  }
  // ERASE in the same second, its modification time then set back to the
  // nanosecond: the image's size and time are as they were, only the time
  // of the change tells.
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(testing::runTool("ERASE", {"THEIRS"}, drive).status, 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  expected.erase("THEIRS");
  EXPECT_EQ(folder(volume), expected);

  // Another image renamed over this one is the image from then on.
  ImageBuilder other = ImageBuilder::volume("OTHER");
  other.addFile("ELSEWHERE", {'e'});
  other.save(image + ".new");
  ASSERT_EQ(::rename((image + ".new").c_str(), image.c_str()), 0);
  EXPECT_EQ(folder(volume), (Files{{"ELSEWHERE", "e"}}));
  before.empty() ? ::unsetenv("EOS_DRIVE") : ::setenv("EOS_DRIVE", before.c_str(), 1);
}

TEST_F(EosfsVolume, ReadOnlyRefusesEveryChange) {
  use(ImageBuilder::volume("RO"));
  ASSERT_EQ(volume.write("A", "a"), 0);
  const auto before = drive->image;
  Volume readOnly(true);
  EXPECT_EQ(readOnly.write("B", "b"), -EROFS);
  EXPECT_EQ(readOnly.write("A", "new"), -EROFS);
  EXPECT_EQ(readOnly.remove("A"), -EROFS);
  EXPECT_EQ(readOnly.rename("A", "C"), -EROFS);
  EXPECT_EQ(readOnly.canCreate("B"), -EROFS);
  std::string data;
  EXPECT_EQ(readOnly.read("A", data), 0);
  EXPECT_EQ(data, "a");
  EXPECT_TRUE(drive->image == before);
}

TEST_F(EosfsVolume, StatfsCountsBlocksAndEntries) {
  ImageBuilder image = ImageBuilder::volume("DF", 320, 2);
  image.addFile("A", std::vector<uint8_t>(5000, 'a'));
  use(image);
  uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
  ASSERT_EQ(volume.statfs(blocks, freeBlocks, entries, freeEntries), 0);
  EXPECT_EQ(blocks, 320u);
  EXPECT_EQ(freeBlocks, 320u - 3 - 5);
  EXPECT_EQ(entries, 78u - 3);
  EXPECT_EQ(freeEntries, 78u - 1 - 4);
}

// A change cut short, by a drive that refuses the n-th write and all after it
// and by every power cut: the volume loads, every other file is intact, and
// the name being changed shows the old file or the new one, whole.
struct Change {
  std::string what;
  ImageBuilder image;
  std::function<int(Volume&)> run;
  Files before, after; // the folder, host names to bytes
  bool bothMayShow = false; // a straddling entry: the new file beside the old
};

std::vector<Change> changes() {
  std::vector<Change> all;
  // Files A to E, the free space after them; a deleted entry between B and C
  // that fits three blocks.
  ImageBuilder base = ImageBuilder::volume("CUT", 320, 2);
  Files files;
  for (const std::string name : {"A", "B", "GONE", "C", "D", "E"}) {
    const std::string data = content(name == "GONE" ? 3000 : 1500, static_cast<unsigned>(name[0]));
    const int n = base.addFile(name, {data.begin(), data.end()});
    if (name == "GONE") {
      EOS_FCB fcb = base.entry(n);
      fcb.status |= kDeleted;
      base.setEntry(n, fcb);
    } else {
      files[name] = data;
    }
  }
  auto with = [&files](std::initializer_list<std::pair<const std::string, std::string>> changed,
                       std::initializer_list<std::string> gone) {
    Files f = files;
    for (const auto& [name, data] : changed)
      f[name] = data;
    for (const std::string& name : gone)
      f.erase(name);
    return f;
  };
  const std::string small = content(2500, 9), large = content(9000, 8);
  all.push_back({"replacing with blocks of the deleted entry", base,
                 [small](Volume& v) { return v.write("C", small); }, files, with({{"C", small}}, {})});
  all.push_back({"replacing with blocks of the free space", base,
                 [large](Volume& v) { return v.write("B", large); }, files, with({{"B", large}}, {})});
  all.push_back({"replacing the last file", base, [small](Volume& v) { return v.write("E", small); }, files,
                 with({{"E", small}}, {})});
  all.push_back({"renaming", base, [](Volume& v) { return v.rename("A", "Z"); }, files,
                 with({{"Z", files["A"]}}, {"A"})});
  all.push_back({"renaming onto a file in the same sector", base, [](Volume& v) { return v.rename("A", "D"); },
                 files, with({{"D", files["A"]}}, {"A"})});
  // A file in block 2 and one straddling entry 19 of block 1.
  ImageBuilder big = ImageBuilder::volume("BIG", 320, 2);
  Files many;
  for (int i = 3; i < 45; ++i) {
    const std::string name = "F" + std::to_string(i);
    const std::string data = content(200, static_cast<unsigned>(i));
    big.addFile(name, {data.begin(), data.end()});
    many[name] = data;
  }
  Files renamed = many;
  renamed["F5"] = many["F40"];
  renamed.erase("F40");
  all.push_back({"renaming onto a file in another block", big, [](Volume& v) { return v.rename("F40", "F5"); },
                 many, renamed});
  Files straddle = many;
  straddle["F19"] = small;
  Change c{"replacing the file at entry 19", big, [small](Volume& v) { return v.write("F19", small); }, many,
           straddle};
  c.bothMayShow = true;
  all.push_back(c);
  return all;
}

// Empty when the folder is one a stopped change may leave.
std::string between(const Change& c, const Files& seen) {
  for (const auto& [name, data] : seen) {
    const auto before = c.before.find(name), after = c.after.find(name);
    const bool old = before != c.before.end() && before->second == data;
    const bool now = after != c.after.end() && after->second == data;
    if (!old && !now && !(c.bothMayShow && name.find("%~") != std::string::npos &&
                          (c.after.count(name.substr(0, name.find("%~"))) != 0)))
      return name + " is neither its old nor its new self";
  }
  for (const auto& [name, data] : c.before) {
    if (seen.count(name) == 0 && c.after.count(name) != 0)
      return name + " is gone";
  }
  // The file the change is about shows once, old or new (both only for a
  // straddling entry).
  for (const auto& [name, data] : c.after) {
    if (c.before.count(name) && c.before.at(name) == data)
      continue;
    size_t shown = seen.count(name);
    for (const auto& [other, d] : seen)
      shown += other.rfind(name + "%~", 0) == 0 ? 1 : 0;
    if (shown == 0 && seen.size() < c.after.size())
      return name + " is not listed";
    if (shown > 1 && !c.bothMayShow)
      return name + " is listed twice";
  }
  return "";
}

TEST(EosfsCut, ReplaceAndRenameSwitchInOneWrite) {
  for (const Change& c : changes()) {
    // The whole change first.
    MemoryDrive whole(c.image.bytes());
    {
      ScopedSectorService use(whole);
      Volume volume(false);
      ASSERT_EQ(c.run(volume), 0) << c.what;
      EXPECT_EQ(folder(volume), c.after) << c.what;
    }
    // Every power cut.
    testing::forEachPowerCutImage(c.image.bytes(), whole.events, [&](const std::vector<uint8_t>& image) {
      MemoryDrive cut(image);
      ScopedSectorService use(cut);
      Volume volume(false);
      std::vector<FileInfo> files;
      ASSERT_EQ(volume.list(files), 0) << c.what << ": the volume does not load";
      EXPECT_EQ(between(c, folder(volume)), "") << c.what << " (power cut)";
    });
    // Every stop.
    for (int n = 0;; ++n) {
      MemoryDrive drive(c.image.bytes());
      drive.writesLeft = n;
      ScopedSectorService use(drive);
      Volume volume(false);
      const int err = c.run(volume);
      drive.writesLeft = -1;
      std::vector<FileInfo> files;
      ASSERT_EQ(volume.list(files), 0) << c.what << ": the volume does not load after " << n;
      EXPECT_EQ(between(c, folder(volume)), "") << c.what << ", writes cut after " << n;
      if (err == 0)
        break;
      ASSERT_LT(n, 100) << c.what;
    }
  }
}

} // namespace
} // namespace eos
