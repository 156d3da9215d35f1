// eosfs's folder in process, without the kernel: a write, an append or a
// truncate that no store could hold fails at that call, counting what other
// open files and scratch files hold; a store that fails at close leaves the
// image byte for byte as it was; scratch files live in memory until renamed
// onto an EOS name, which stores them as any write does.
#include "folder.h"
#include "imagebuilder.h"
#include "inprocess.h"
#include "runner.h"
#include "stow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>

namespace eos {
namespace {

using eosfs::Folder;
using eosfs::Volume;
using fixtures::ImageBuilder;
using testing::MemoryDrive;
using testing::ScopedSectorService;

std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed * 37 + i * 11 + i / 513);
  return s;
}

// A 160-block volume of one directory block whose one file, FILLER, takes
// every block left: nothing more fits.
ImageBuilder fullVolume() {
  ImageBuilder image = ImageBuilder::volume("FULL", 160, 1);
  const std::string filler = bytes(158 * 1024, 1);
  image.addFile("FILLER", {filler.begin(), filler.end()});
  return image;
}

// A volume with `free` blocks left after one file, OLD, of two blocks.
ImageBuilder roomFor(int free) {
  ImageBuilder image = ImageBuilder::volume("ROOM", 160, 1);
  const std::string old = bytes(2000, 2);
  image.addFile("OLD", {old.begin(), old.end()});
  const std::string filler = bytes(static_cast<size_t>(156 - free) * 1024, 3);
  image.addFile("FILLER", {filler.begin(), filler.end()});
  return image;
}

class EosfsFolder : public ::testing::Test {
protected:
  void use(const ImageBuilder& image) {
    folder.reset();
    volume.reset();
    service.reset();
    drive = std::make_unique<MemoryDrive>(image.bytes());
    service = std::make_unique<ScopedSectorService>(*drive);
    volume = std::make_unique<Volume>(false);
    folder = std::make_unique<Folder>(*volume);
  }
  void TearDown() override {
    folder.reset();
    service.reset();
  }

  // What the folder lists.
  std::vector<std::string> names() {
    std::vector<std::string> n;
    EXPECT_EQ(folder->list(n), 0);
    std::sort(n.begin(), n.end());
    return n;
  }
  std::string contents(const std::string& name) {
    Folder::Handle h = nullptr;
    EXPECT_EQ(folder->open(name, O_RDONLY, h), 0) << name;
    if (h == nullptr)
      return "";
    std::string data(1 << 20, '\0');
    const int n = folder->read(h, data.data(), data.size(), 0);
    folder->release(h);
    data.resize(static_cast<size_t>(std::max(n, 0)));
    return data;
  }
  // Writes a whole file as cp does, in 4 KiB pieces, and closes it; the
  // first error of a write or of the close.
  int put(const std::string& name, const std::string& data) {
    Folder::Handle h = nullptr;
    int err = folder->create(name, h);
    if (err == -EEXIST)
      err = folder->open(name, O_WRONLY | O_TRUNC, h);
    if (err != 0)
      return err;
    for (size_t at = 0; at < data.size() && err == 0; at += 4096) {
      const size_t n = std::min<size_t>(4096, data.size() - at);
      const int written = folder->write(h, data.data() + at, n, static_cast<int64_t>(at));
      err = written < 0 ? written : 0;
    }
    const int closed = folder->flush(h);
    folder->release(h);
    return err != 0 ? err : closed;
  }

  std::unique_ptr<MemoryDrive> drive;
  std::unique_ptr<ScopedSectorService> service;
  std::unique_ptr<Volume> volume;
  std::unique_ptr<Folder> folder;
};

// On a full volume every way of making a file larger fails at that call,
// and the failed opening stores nothing, even at its close: the new file is
// not left behind, the old file keeps its bytes.
TEST_F(EosfsFolder, AFileNoStoreCouldHoldFailsAtTheCall) {
  const ImageBuilder full = fullVolume();
  const std::string filler = bytes(158 * 1024, 1);
  const struct {
    const char* what;
    std::function<int(Folder&)> call;
  } cases[] = {
      {"a new file written",
       [](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.create("NOTE.TXT", h), 0);
         EXPECT_EQ(f.flush(h), 0); // a shell's redirection closes a copy first
         const int err = f.write(h, "important note\n", 15, 0);
         EXPECT_EQ(f.flush(h), -ENOSPC);
         f.release(h);
         return err;
       }},
      {"a file emptied on opening, then written",
       [](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.open("FILLER", O_WRONLY | O_TRUNC, h), 0);
         EXPECT_EQ(f.flush(h), 0); // the redirection's copy
         const std::string more(159 * 1024, 'm');
         const int err = f.write(h, more.data(), more.size(), 0);
         f.release(h);
         return err;
       }},
      {"a scratch file written, then renamed onto a name",
       [](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.create(".NOTE.TXT.tmp123", h), 0);
         const int err = f.write(h, "important note\n", 15, 0);
         f.release(h);
         EXPECT_EQ(f.rename(".NOTE.TXT.tmp123", "NOTE.TXT", false), -ENOSPC);
         EXPECT_EQ(f.unlink(".NOTE.TXT.tmp123"), 0);
         return err;
       }},
      {"an append",
       [&filler](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.open("FILLER", O_WRONLY | O_APPEND, h), 0);
         const int err = f.write(h, "more\n", 5, static_cast<int64_t>(filler.size()));
         EXPECT_EQ(f.write(h, "m", 1, 0), -ENOSPC); // nothing more through it
         f.release(h);
         return err;
       }},
      {"a truncate up by name", [&filler](Folder& f) { return f.truncate("FILLER", filler.size() + 1); }},
      {"a truncate up through the file",
       [&filler](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.open("FILLER", O_RDWR, h), 0);
         const int err = f.truncate(h, static_cast<int64_t>(filler.size()) + 1);
         f.release(h);
         return err;
       }},
      // A file written over needs room beside its old blocks until it
      // switches to the new ones.
      {"a byte changed in place",
       [](Folder& f) {
         Folder::Handle h = nullptr;
         EXPECT_EQ(f.open("FILLER", O_WRONLY, h), 0);
         const int err = f.write(h, "x", 1, 10);
         f.release(h);
         return err;
       }},
  };
  for (const auto& c : cases) {
    use(full);
    EXPECT_EQ(c.call(*folder), -ENOSPC) << c.what;
    EXPECT_EQ(names(), std::vector<std::string>{"FILLER"}) << c.what;
    EXPECT_TRUE(contents("FILLER") == filler) << c.what;
    folder.reset(); // unmounted
    EXPECT_TRUE(drive->image == full.bytes()) << c.what;
  }
}

// What another open file or a scratch file will take counts as taken.
TEST_F(EosfsFolder, OpenAndScratchFilesHoldTheirRoom) {
  for (const std::string holder : {"HOLD", ".HOLD.SCRATCH.FILE"}) {
    use(roomFor(10));
    Folder::Handle held = nullptr;
    ASSERT_EQ(folder->create(holder, held), 0) << holder;
    const std::string six = bytes(6 * 1024, 4);
    ASSERT_EQ(folder->write(held, six.data(), six.size(), 0), static_cast<int>(six.size())) << holder;
    // Five more blocks do not fit beside the six held, four do.
    EXPECT_EQ(put("FIVE", bytes(5 * 1024, 5)), -ENOSPC) << holder;
    EXPECT_EQ(put("OLD", bytes(5 * 1024, 5)), -ENOSPC) << holder;
    EXPECT_EQ(folder->truncate("OLD", 5 * 1024), -ENOSPC) << holder;
    EXPECT_EQ(put("FOUR", bytes(4 * 1024, 6)), 0) << holder;
    uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
    EXPECT_EQ(folder->statfs(blocks, freeBlocks, entries, freeEntries), 0);
    EXPECT_EQ(freeBlocks, 0u) << holder;
    folder->release(held);
    EXPECT_TRUE(contents(holder) == six) << holder;
  }
}

// Another program takes the room between the write and the close: the
// close fails and the image is what that program left, byte for byte.
TEST_F(EosfsFolder, AStoreThatFailsLeavesTheImageAsItWas) {
  testing::TempDir dir;
  testing::writeText(dir / "TAKER", bytes(8 * 1024, 7));
  for (const std::string name : {"NEW", "OLD"}) {
    use(roomFor(8));
    Folder::Handle h = nullptr;
    ASSERT_EQ(name == "NEW" ? folder->create(name, h) : folder->open(name, O_WRONLY | O_TRUNC, h), 0);
    const std::string data = bytes(3000, 8);
    ASSERT_EQ(folder->write(h, data.data(), data.size(), 0), 3000) << name;
    ASSERT_EQ(testing::runInProcess(stow::main, *drive, {"STOW", dir / "TAKER"}).status, 0);
    const std::vector<uint8_t> taken = drive->image;
    EXPECT_EQ(folder->flush(h), -ENOSPC) << name;
    EXPECT_EQ(folder->fsync(h), -ENOSPC) << name;
    folder->release(h);
    EXPECT_TRUE(drive->image == taken) << name;
    EXPECT_EQ(names(), (std::vector<std::string>{"FILLER", "OLD", "TAKER"})) << name;
    EXPECT_TRUE(contents("OLD") == bytes(2000, 2)) << name;
  }
}

// A new file is stored at its last close, not at a flush before anything
// was written to it; a reader's close stores nothing of a writer's.
TEST_F(EosfsFolder, ANewFileIsStoredWhenWrittenOrAtItsLastClose) {
  use(ImageBuilder::volume("NEW", 160, 1));
  const std::vector<uint8_t> blank = drive->image;
  Folder::Handle w = nullptr, r = nullptr;
  ASSERT_EQ(folder->create("EMPTY", w), 0);
  EXPECT_EQ(folder->flush(w), 0);
  EXPECT_TRUE(drive->image == blank);
  EXPECT_EQ(names(), std::vector<std::string>{"EMPTY"});
  ASSERT_EQ(folder->open("EMPTY", O_RDONLY, r), 0);
  ASSERT_EQ(folder->write(w, "abc", 3, 0), 3);
  EXPECT_EQ(folder->flush(r), 0);
  folder->release(r);
  EXPECT_TRUE(drive->image == blank);
  folder->release(w);
  std::string data;
  EXPECT_EQ(volume->read("EMPTY", data), 0);
  EXPECT_EQ(data, "abc");
  Folder::Handle touched = nullptr;
  ASSERT_EQ(folder->create("TOUCHED", touched), 0);
  folder->release(touched);
  EXPECT_EQ(volume->read("TOUCHED", data), 0);
  EXPECT_EQ(data, "");
}

// Scratch files: listed, read, written, truncated, renamed and removed in
// memory, never stored; renamed onto an EOS name, stored as STOW stores a
// new file, or as any write replaces an existing one.
TEST_F(EosfsFolder, ScratchFilesLiveInMemoryUntilRenamedOntoAName) {
  const ImageBuilder image = roomFor(40);
  const std::vector<uint8_t> before = image.bytes();
  const std::string data = bytes(2500, 9);
  use(image);
  Folder::Handle h = nullptr;
  ASSERT_EQ(folder->create(".R1.TXT.Qxg4Vd", h), 0);
  ASSERT_EQ(folder->write(h, data.data(), data.size(), 0), 2500);
  EXPECT_EQ(folder->fsync(h), 0);
  folder->release(h);
  EXPECT_EQ(names(), (std::vector<std::string>{".R1.TXT.Qxg4Vd", "FILLER", "OLD"}));
  EXPECT_TRUE(contents(".R1.TXT.Qxg4Vd") == data);
  eosfs::Attr attr;
  ASSERT_EQ(folder->getattr(".R1.TXT.Qxg4Vd", attr), 0);
  EXPECT_EQ(attr.size, 2500);
  EXPECT_EQ(folder->truncate(".R1.TXT.Qxg4Vd", 10), 0);
  EXPECT_TRUE(contents(".R1.TXT.Qxg4Vd") == data.substr(0, 10));
  EXPECT_EQ(folder->rename(".R1.TXT.Qxg4Vd", ".another.scratch", false), 0);
  EXPECT_EQ(folder->unlink(".another.scratch"), 0);
  EXPECT_EQ(folder->create(".nano.lock.file", h), 0);
  folder->release(h);
  EXPECT_EQ(names(), (std::vector<std::string>{".nano.lock.file", "FILLER", "OLD"}));
  EXPECT_EQ(folder->rename("OLD", ".OLD.kept.aside", false), -EPERM); // lost at unmount
  EXPECT_EQ(folder->create("TWELVE.CHARS", h), -ENAMETOOLONG);
  folder.reset();
  EXPECT_TRUE(drive->image == before);

  // Onto a new name, as STOW would store the same bytes.
  testing::TempDir dir;
  testing::writeText(dir / "R1.TXT", data);
  MemoryDrive stowed(before);
  ASSERT_EQ(testing::runInProcess(stow::main, stowed, {"STOW", dir / "R1.TXT"}).status, 0);
  // Onto an existing name, as writing the file over would.
  use(image);
  ASSERT_EQ(put("OLD", data), 0);
  const std::vector<uint8_t> written = drive->image;
  const std::pair<std::string, const std::vector<uint8_t>*> targets[] = {{"R1.TXT", &stowed.image},
                                                                         {"OLD", &written}};
  for (const auto& [target, expected] : targets) {
    use(image);
    ASSERT_EQ(put(".R1.TXT.Qxg4Vd", data), 0);
    EXPECT_EQ(folder->rename(".R1.TXT.Qxg4Vd", target, false), 0) << target;
    EXPECT_TRUE(contents(target) == data) << target;
    folder.reset();
    EXPECT_TRUE(drive->image == *expected) << target;
  }
}

// The directory loaded is used again while the image is unchanged, and
// loaded anew once another program changed it.
TEST_F(EosfsFolder, TheLoadedDirectoryIsKeptWhileTheImageIsUnchanged) {
  use(roomFor(40));
  EXPECT_EQ(names(), (std::vector<std::string>{"FILLER", "OLD"}));
  const size_t calls = drive->calls.size();
  eosfs::Attr attr;
  EXPECT_EQ(folder->getattr("OLD", attr), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"FILLER", "OLD"}));
  EXPECT_EQ(drive->calls.size(), calls); // no sector read
  testing::TempDir dir;
  testing::writeText(dir / "STOWED", "by STOW");
  ASSERT_EQ(testing::runInProcess(stow::main, *drive, {"STOW", dir / "STOWED"}).status, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"FILLER", "OLD", "STOWED"}));
  EXPECT_TRUE(contents("STOWED") == "by STOW");
}

} // namespace
} // namespace eos
