#include "drive.h"

#include "confined.h"
#include "libdsk_wire.h"
#include "signals.h"
#include "progname.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eos {

using libdsk::Failed;
using libdsk::indexOf;
using libdsk::kSectors;
using libdsk::kSideSectors;
using libdsk::kTracks;
using libdsk::onDiskette;
using libdsk::Reply;
using libdsk::Sector;
using libdsk::statusOf;

namespace {

constexpr int64_t kSideBytes = int64_t{kSideSectors} * kSectorSize;

struct DiskCloser {
  void operator()(dsk_driver* disk) const { dsk_close(&disk); }
};
using Disk = std::unique_ptr<dsk_driver, DiskCloser>;

Disk openDisk(const std::string& path, const char* driver, dsk_err_t& err) {
  DSK_PDRIVER disk = nullptr;
  err = dsk_open(&disk, path.c_str(), driver, nullptr);
  if (err != DSK_ERR_OK)
    return nullptr;
  // The block layer's three tries are the tries.
  dsk_set_retry(disk, 1);
  return Disk(disk);
}

// libdsk's words for an error; for a system error, the system's.
std::string wordsOf(dsk_err_t err, int sysErrno) {
  return err == DSK_ERR_SYSERR ? std::strerror(sysErrno) : dsk_strerror(err);
}

std::string wordsOf(const Sector& s) { return wordsOf(s.err, s.sysErrno); }

// Why a write is refused before libdsk is asked: no such sector, or an
// image the drive could only open to read; kStatusOk when it is not.
uint8_t refused(const ImageFile& file, int sides, int head, int track, int sector, DriveLog& log) {
  if (!onDiskette(sides, head, track, sector))
    return kStatusSectorNotFound;
  if (!file.writable) {
    log.reason("cannot write", std::strerror(file.readOnlyReason));
    return kStatusWriteProtected;
  }
  return kStatusOk;
}

// A CFI image keeps its tracks one after the other with no head in their
// headers, and libdsk reads only one side's worth of them: whether there
// are more.
bool cfiOfBothSides(int fd) {
  int tracks = 0;
  uint8_t length[2];
  for (off_t at = 0; tracks <= kTracks && ::pread(fd, length, 2, at) == 2; at += 2 + (length[0] | length[1] << 8))
    ++tracks;
  return tracks > kTracks;
}

bool allCopied(int from, int to) {
  uint8_t chunk[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::pwrite(to, chunk + put, static_cast<size_t>(got - put), at + put);
      if (n < 0 && errno != EINTR)
        return false;
      put += n > 0 ? n : 0;
    }
    at += got;
  }
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside the image, named "." and the image's name and a part
// of its own; its descriptor, or -1.
int tempBeside(const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  name = folderOf(path) + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  return ::mkostemp(name.data(), O_CLOEXEC);
}

// What libdsk may take to read or write one image, in its helper's
// process: a diskette's few hundred KiB take it milliseconds and a few MiB
// of memory, so these are far beyond any sound image and stop a damaged one
// that sends it round without end.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kLargestImage = 16 * kMiB; // the largest image file it is given
constexpr ConfinedLimits kLimits{256 * kMiB, 3, 20, kLargestImage, libdsk::kLargestRequest, libdsk::kLargestReply};

// libdsk's helper, started at the first image and kept for the run; none
// where it is not installed. Never destroyed: a run's last flush comes at
// the drive's own end, after the ends of the objects made after it.
ConfinedHelper* libdskHelper() {
  static ConfinedHelper* const helper = [] {
    const std::string path = helperPath(libdsk::kHelper);
    return path.empty() ? nullptr : new ConfinedHelper(path, kLimits);
  }();
  return helper;
}

// The helper's reply, with the sectors of an image it read when it was
// asked to read one; false for bytes that it cannot have sent.
bool received(const std::vector<uint8_t>& bytes, Reply& reply, std::vector<Sector>* sectors) {
  if (bytes.size() < sizeof reply)
    return false;
  std::memcpy(&reply, bytes.data(), sizeof reply);
  const auto failed = static_cast<int32_t>(reply.failed);
  if (failed < 0 || failed > static_cast<int32_t>(Failed::Differs))
    return false;
  const bool read = sectors != nullptr && reply.failed == Failed::None;
  if (read && reply.sides != 1 && reply.sides != 2)
    return false;
  const size_t count = read ? static_cast<size_t>(reply.sides) * kSideSectors : 0;
  if (bytes.size() != sizeof reply + count * sizeof(Sector))
    return false;
  if (read) {
    sectors->resize(count);
    std::memcpy(sectors->data(), bytes.data() + sizeof reply, count * sizeof(Sector));
  }
  return true;
}

// libdsk's helper (libdsk_helper.cpp) run on the file at path and its reply
// taken, with the sectors it read when it was asked to read; false, with
// why, when there was no reply: the helper is missing, crashed, passed a
// limit, or said what no image says.
bool throughLibdsk(const std::vector<std::string>& args, const std::vector<uint8_t>& input, Reply& reply,
                   std::vector<Sector>* sectors, std::string& why) {
  ConfinedHelper* helper = libdskHelper();
  if (helper == nullptr) {
    why = std::string("its helper, ") + libdsk::kHelper +
          ", is not installed beside the programs or in their ../libexec/adam-eos-tools";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!helper->run(args, input, bytes, why)) {
    why = "it " + why;
    return false;
  }
  if (!received(bytes, reply, sectors)) {
    why = "it handed back what no image gives";
    return false;
  }
  return true;
}

// The image open on fd, read by libdsk from a private copy in the temporary
// folder, never from the image itself: libdsk writes some formats back when
// it closes them, and closing its own descriptor of the image would end a
// classic record lock on it. The copy is gone when this returns, however
// libdsk ended. False, with why, as throughLibdsk.
bool readPrivately(int fd, const char* driver, Reply& reply, std::vector<Sector>& sectors, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (st.st_size > kLargestImage) {
    why = "at " + std::to_string(st.st_size) + " bytes it is larger than any image of a diskette";
    return false;
  }
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/eos-image.XXXXXX";
  const int copy = ::mkostemp(name.data(), O_CLOEXEC);
  if (copy < 0) {
    why = std::string("no copy of it can be made in the temporary folder (") + std::strerror(errno) + ")";
    return false;
  }
  TempFileMark mark;
  mark.mark(name);
  const bool copied = allCopied(fd, copy);
  const int copyErrno = errno;
  ::close(copy);
  const bool read = copied && throughLibdsk({"read", driver, name}, {}, reply, &sectors, why);
  if (!copied)
    why = std::string("no copy of it can be made in the temporary folder (") + std::strerror(copyErrno) + ")";
  else if (!read)
    why += "; the image may be damaged";
  ::unlink(name.c_str());
  return read;
}

// An image file in an archival format, which libdsk's helper reads whole
// when the image is opened and writes whole at each flush; the store holds
// its sectors in between. The helper writes a copy beside the image, which
// the store then flushes, locks and renames over it: a kill or power cut
// leaves the old image or the new one.
class LibdskStore final : public ImageStore {
public:
  LibdskStore(const ImageFile& file, const ImageFormat& format, const Reply& read, std::vector<Sector> sectors,
              DriveLog& log)
      : file_(file), format_(format), sides_(read.sides), writeErr_(read.writeErr), held_(std::move(sectors)),
        now_(held_), changed_(now_.size(), false), log_(log) {}

  // A run that ends puts what it wrote in the image, as a raw image has it.
  ~LibdskStore() override {
    if (dirty_)
      flush();
    if (replacement_ >= 0)
      ::close(replacement_);
  }

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    if (!onDiskette(sides_, head, track, sector))
      return kStatusSectorNotFound;
    const Sector& s = now_[indexOf(head, track, sector)];
    if (s.err != DSK_ERR_OK) {
      log_.reason("cannot read", wordsOf(s).c_str());
      return statusOf(s.err);
    }
    std::copy(s.bytes.begin(), s.bytes.end(), buffer.begin());
    return kStatusOk;
  }

  // An image marks a sector it could not read (ImageDisk's data error or
  // unavailable record, TeleDisk's CRC error or missing data), and libdsk
  // takes a write to it without keeping the bytes, or keeps them with the
  // mark: a write to such a sector fails, the writes since the last flush
  // are dropped, so that the image keeps what it held, and the writes that
  // follow fail until the next flush, which fails too.
  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    if (const uint8_t status = refused(file_, sides_, head, track, sector, log_))
      return status;
    if (statusOf(writeErr_) == kStatusWriteProtected) {
      log_.reason("cannot write", ("libdsk can only read it, as " + std::string(format_.name) +
                                   "; convert it with dsktrans -otype imd to write to it")
                                      .c_str());
      return kStatusWriteProtected;
    }
    if (lost_)
      return kStatusIoError;
    const int i = indexOf(head, track, sector);
    if (now_[i].err != DSK_ERR_OK) {
      lost_ = true;
      return unkept(head, track, sector, true, wordsOf(now_[i]));
    }
    std::copy(buffer.begin(), buffer.end(), now_[i].bytes.begin());
    changed_[i] = true;
    dirty_ = true;
    return kStatusOk;
  }

  uint8_t flush() override {
    if (lost_) {
      lost_ = false;
      return kStatusIoError;
    }
    return dirty_ ? commit() : kStatusOk;
  }

  int64_t size() const override { return sides_ * kSideBytes; }

  std::string format() const override { return format_.driver; }

  // An image file is never changed in place: nothing kept can be out of
  // date. An operation that lost its writes has ended.
  void seen(const FileFacts&) override { lost_ = false; }

  int takeReplacement() override {
    const int fd = replacement_;
    replacement_ = -1;
    return fd;
  }

private:
  // The writes since the last flush dropped, the sector that did not keep
  // them named.
  uint8_t unkept(int head, int track, int sector, bool written, const std::string& why) {
    log_.reason("cannot write", ("head " + std::to_string(head) + ", track " + std::to_string(track) + ", sector " +
                                 std::to_string(sector) +
                                 (written ? " does not keep what is written (" : " does not keep what it held (") +
                                 why + "); the image is as it was")
                                    .c_str());
    return dropWrites(kStatusIoError);
  }

  uint8_t dropWrites(uint8_t status) {
    now_ = held_;
    std::fill(changed_.begin(), changed_.end(), false);
    dirty_ = false;
    return status;
  }

  // libdsk writes a copy beside the image with the writes and reads it
  // back; the copy, read as the store holds it, is flushed, locked as the
  // image is and renamed over it, and the folder is flushed after the
  // rename.
  uint8_t commit() {
    std::string copy;
    const int fd = tempBeside(file_.path, copy);
    if (fd < 0) {
      log_.reason("cannot make a copy beside", std::strerror(errno));
      return dropWrites(kStatusIoError);
    }
    TempFileMark mark;
    mark.mark(copy);
    struct stat st {};
    const bool copied = ::fstat(file_.fd, &st) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0 && allCopied(file_.fd, fd);
    const int why = errno;
    ::close(fd);
    if (!copied)
      log_.reason("cannot make a copy beside", std::strerror(why));
    const uint8_t status = copied ? replaced(copy) : kStatusIoError;
    if (status != kStatusOk) {
      ::unlink(copy.c_str());
      return dropWrites(status);
    }
    return status;
  }

  // The copy written by libdsk and renamed over the image; or the status
  // of why not, said.
  uint8_t replaced(const std::string& copy) {
    std::vector<uint8_t> request;
    for (size_t i = 0; i < now_.size(); ++i)
      if (changed_[i]) {
        const libdsk::Write w{libdsk::headOf(i), libdsk::trackOf(i), libdsk::sectorOf(i), now_[i].bytes};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&w);
        request.insert(request.end(), bytes, bytes + sizeof w);
      }
    Reply reply;
    std::string why;
    if (!throughLibdsk({"write", format_.driver, copy, std::to_string(sides_)}, request, reply, nullptr, why)) {
      log_.reason("cannot write", ("libdsk could not write it: " + why + "; the image is as it was").c_str());
      return kStatusIoError;
    }
    const std::string words = wordsOf(reply.err, reply.sysErrno);
    switch (reply.failed) {
    case Failed::None:
      break;
    case Failed::Write:
      log_.reason("cannot write", words.c_str());
      return statusOf(reply.err) == kStatusOk ? kStatusIoError : statusOf(reply.err);
    case Failed::Open:
    case Failed::WriteOut:
      log_.reason("cannot write", (words + "; the image is as it was").c_str());
      return kStatusIoError;
    case Failed::Sides:
      log_.reason("cannot write", ("it reads back with " + std::to_string(reply.sides) +
                                   (reply.sides == 1 ? " side" : " sides") + "; the image is as it was")
                                      .c_str());
      return kStatusIoError;
    case Failed::Differs:
      return unkept(reply.head, reply.track, reply.sector,
                    onDiskette(sides_, reply.head, reply.track, reply.sector) &&
                        changed_[indexOf(reply.head, reply.track, reply.sector)],
                    reply.err == DSK_ERR_OK ? "it reads back otherwise" : words);
    }
    const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0 || !lockNewImage(fd) || ::rename(copy.c_str(), file_.path.c_str()) != 0) {
      log_.reason("cannot replace", std::strerror(errno));
      if (fd >= 0)
        ::close(fd);
      return kStatusIoError;
    }
    held_ = now_;
    std::fill(changed_.begin(), changed_.end(), false);
    dirty_ = false;
    if (replacement_ >= 0)
      ::close(replacement_);
    replacement_ = file_.fd = fd;
    const int folder = ::open(folderOf(file_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A file system that cannot flush a folder at all (EINVAL) has made the
    // rename as stable as it can.
    const bool stable = folder >= 0 && (::fsync(folder) == 0 || errno == EINVAL);
    if (!stable)
      log_.reason("cannot flush the folder of", std::strerror(errno));
    if (folder >= 0)
      ::close(folder);
    return stable ? kStatusOk : kStatusIoError;
  }

  ImageFile file_;
  ImageFormat format_;
  int sides_;
  dsk_err_t writeErr_;        // what a write gave when the image was read: whether libdsk writes it
  std::vector<Sector> held_;  // the sectors as the image holds them
  std::vector<Sector> now_;   // the same with the writes since the last flush
  std::vector<bool> changed_; // the sectors written since the last flush
  DriveLog& log_;
  bool dirty_ = false;   // writes wait for the next flush
  bool lost_ = false;    // a sector did not keep a write: the writes since the last flush are gone
  int replacement_ = -1; // the renamed copy, until the drive takes it
};

// A floppy drive, read and written a sector at a time through libdsk's
// driver for it, which parses no file's bytes.
class FloppyStore final : public ImageStore {
public:
  FloppyStore(const ImageFile& file, Disk disk, DriveLog& log)
      : file_(file), disk_(std::move(disk)), sides_(libdsk::sidesOf(disk_.get())), geometry_(libdsk::diskette(sides_)), log_(log) {}

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    if (!onDiskette(sides_, head, track, sector))
      return kStatusSectorNotFound;
    return result(dsk_pread(disk_.get(), &geometry_, buffer.data(), track, head, sector), "cannot read");
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    if (const uint8_t status = refused(file_, sides_, head, track, sector, log_))
      return status;
    return result(dsk_pwrite(disk_.get(), &geometry_, buffer.data(), track, head, sector), "cannot write");
  }

  uint8_t flush() override { return kStatusOk; }
  int64_t size() const override { return sides_ * kSideBytes; }
  std::string format() const override { return "floppy"; }
  // A drive is read anew at each sector.
  void seen(const FileFacts&) override {}

private:
  uint8_t result(dsk_err_t err, const char* what) {
    if (err != DSK_ERR_OK)
      log_.reason(what, wordsOf(err, errno).c_str());
    return statusOf(err);
  }

  ImageFile file_;
  Disk disk_;
  int sides_;
  DSK_GEOMETRY geometry_;
  DriveLog& log_;
};

constexpr const char* kBothSidesOfCfi = "a CFI image of both sides of a diskette, which libdsk reads only in part";

// Formats each track of a new image: sectors 1 to 8, zero bytes.
bool formatted(dsk_driver* disk, int sides, dsk_err_t& err) {
  DSK_GEOMETRY geometry = libdsk::diskette(sides);
  for (int track = 0; track < kTracks; ++track)
    for (int head = 0; head < sides; ++head) {
      DSK_FORMAT ids[kSectors];
      for (int s = 0; s < kSectors; ++s)
        ids[s] = DSK_FORMAT{static_cast<dsk_pcyl_t>(track), static_cast<dsk_phead_t>(head),
                            static_cast<dsk_psect_t>(s + 1), kSectorSize};
      if ((err = dsk_pformat(disk, &geometry, track, head, ids, 0)) != DSK_ERR_OK)
        return false;
    }
  return true;
}

} // namespace

int64_t archivalImageBlocks(const char* path, const ImageFormat& format) {
  const int fd = openImageFile(path, false);
  if (fd < 0)
    return -1;
  FileFacts st;
  Reply reply;
  std::vector<Sector> sectors;
  std::string why;
  const bool read = factsOf(fd, st) && st.regular && readPrivately(fd, format.driver, reply, sectors, why) &&
                    reply.failed == Failed::None;
  closeImageFile(fd);
  return read ? reply.sides * kArchivalSideBlocks : -1;
}

bool createArchivalImage(const char* path, const ImageFormat& format, int64_t blocks) {
  libdsk::quiet();
  // NEWVOL takes only the sizes the format holds.
  const int sides = static_cast<int>(blocks / kArchivalSideBlocks);
  const auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", programName(), path, why.c_str());
    return false;
  };
  // Made under a name of its own and linked to the image's name when
  // whole, so that no run finds half an image, nor one that appeared
  // meanwhile is replaced.
  std::string temp;
  const int fd = tempBeside(path, temp);
  TempFileMark mark;
  if (fd >= 0)
    mark.mark(temp);
  // The image gets what the umask leaves of 0666, as a raw one does.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (fd < 0)
    return refuse(std::strerror(errno));
  const bool made = ::fchmod(fd, 0666 & ~mask) == 0;
  ::close(fd);
  if (!made) {
    ::unlink(temp.c_str());
    return refuse(std::strerror(errno));
  }
  DSK_PDRIVER disk = nullptr;
  dsk_err_t err = dsk_creat(&disk, temp.c_str(), format.driver, nullptr);
  if (err == DSK_ERR_OK && !formatted(disk, sides, err))
    dsk_close(&disk);
  else if (err == DSK_ERR_OK)
    err = dsk_close(&disk);
  const int image = err == DSK_ERR_OK ? ::open(temp.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  const bool whole = image >= 0 && ::fsync(image) == 0 && ::link(temp.c_str(), path) == 0;
  const int why = errno;
  if (image >= 0)
    ::close(image);
  ::unlink(temp.c_str());
  if (!whole)
    return refuse(err != DSK_ERR_OK ? wordsOf(err, errno) : std::strerror(why));
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log) {
  libdsk::quiet();
  const auto cannotOpen = [&](dsk_err_t err, int sysErrno) {
    log.notReady("cannot open " + file.path + " as " + format.name + " (" + wordsOf(err, sysErrno) +
                 "); dskid tells what it holds");
    return nullptr;
  };
  if (file.device) {
    dsk_err_t err = DSK_ERR_OK;
    Disk disk = openDisk(file.path, format.driver, err);
    if (!disk)
      return cannotOpen(err, errno);
    return std::make_unique<FloppyStore>(file, std::move(disk), log);
  }
  if (libdskHelper() == nullptr) {
    log.notReady(file.path + " is " + format.name + ", which libdsk reads through its helper " + libdsk::kHelper +
                 ", and that is not installed beside the programs or in their ../libexec/adam-eos-tools");
    return nullptr;
  }
  Reply read;
  std::vector<Sector> sectors;
  std::string why;
  if (!readPrivately(file.fd, format.driver, read, sectors, why)) {
    log.notReady("libdsk could not read " + file.path + " as " + format.name + ": " + why);
    return nullptr;
  }
  if (read.failed != Failed::None)
    return cannotOpen(read.err, read.sysErrno);
  if (std::strcmp(format.driver, "cfi") == 0 && cfiOfBothSides(file.fd)) {
    log.notReady(file.path + " is " + kBothSidesOfCfi +
                 "; image the diskette again in ImageDisk (.imd) or TeleDisk (.td0)");
    return nullptr;
  }
  return std::make_unique<LibdskStore>(file, format, read, std::move(sectors), log);
}

} // namespace eos
