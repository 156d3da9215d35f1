#include "drive.h"

#include "signals.h"
#include "tool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef> // libdsk.h uses size_t without including it
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libdsk.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

namespace {

// The diskette: 40 tracks a side, eight 512-byte sectors numbered 1 to 8.
constexpr int kTracks = 40;
constexpr int kSectors = 8;
constexpr int64_t kSideBytes = int64_t{kTracks} * kSectors * kSectorSize;

// libdsk's progress lines are not the programs' to print.
void quiet(const char*) {}
void quietEnd() {}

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
std::string wordsOf(dsk_err_t err) { return err == DSK_ERR_SYSERR ? std::strerror(errno) : dsk_strerror(err); }

// libdsk's errors as the sector service's status values.
uint8_t statusOf(dsk_err_t err) {
  switch (err) {
  case DSK_ERR_OK:
    return kStatusOk;
  case DSK_ERR_NOTRDY:
  case DSK_ERR_CHANGED:
  case DSK_ERR_BADMEDIA:
    return kStatusNotReady;
  case DSK_ERR_NOADDR:
  case DSK_ERR_NODATA:
  case DSK_ERR_SEEKFAIL:
  case DSK_ERR_BADPARM:
    return kStatusSectorNotFound;
  case DSK_ERR_RDONLY:
  case DSK_ERR_ACCESS:
  case DSK_ERR_NOTIMPL:
    return kStatusWriteProtected;
  default:
    return kStatusIoError;
  }
}

DSK_GEOMETRY diskette(int sides) {
  DSK_GEOMETRY geometry {};
  dg_stdformat(&geometry, sides == 2 ? FMT_320K : FMT_160K, nullptr, nullptr);
  return geometry;
}

// libdsk's own probe finds one side on double-sided images, so the second
// side counts when its first track has a sector.
int sidesOf(dsk_driver* disk) {
  const DSK_GEOMETRY geometry = diskette(2);
  DSK_FORMAT id {};
  return dsk_psecid(disk, &geometry, 0, 1, &id) == DSK_ERR_OK ? 2 : 1;
}

// A CFI image keeps its tracks one after the other with no head in their
// headers, and libdsk reads only one side's worth of them.
int cfiTracks(int fd) {
  int tracks = 0;
  uint8_t length[2];
  for (off_t at = 0; ::pread(fd, length, 2, at) == 2; at += 2 + (length[0] | length[1] << 8))
    ++tracks;
  return tracks;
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

// libdsk opens an image file through a private copy of it, never the
// image itself: closing its own descriptor of the image would end a
// classic record lock on it. A floppy drive is opened as it is.
Disk openImage(const ImageFile& file, const char* driver, dsk_err_t& err) {
  if (file.device)
    return openDisk(file.path, driver, err);
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/eos-image.XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    err = DSK_ERR_SYSERR;
    return nullptr;
  }
  TempFileMark mark;
  mark.mark(name);
  const bool copied = allCopied(file.fd, fd);
  ::close(fd);
  err = DSK_ERR_SYSERR;
  Disk disk = copied ? openDisk(name, driver, err) : nullptr;
  ::unlink(name.c_str());
  return disk;
}

// An image through libdsk. libdsk writes a file format as a whole when the
// image is closed, so a run that changes one works on a copy beside it,
// which each flush writes out, flushes, locks and renames over the image:
// a kill or power cut leaves the old image or the new one. A floppy drive
// is written sector by sector.
class LibdskStore final : public ImageStore {
public:
  LibdskStore(const ImageFile& file, const ImageFormat& format, Disk disk, DriveLog& log)
      : file_(file), format_(format), disk_(std::move(disk)), sides_(sidesOf(disk_.get())),
        geometry_(diskette(sides_)), log_(log) {}

  // A run that ends puts what it wrote in the image, as a raw image has it.
  ~LibdskStore() override {
    if (dirty_)
      flush();
    if (replacement_ >= 0)
      ::close(replacement_);
    disk_.reset();
    if (!copy_.empty())
      dropCopy();
  }

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    if (!onDiskette(head, track, sector))
      return kStatusSectorNotFound;
    if (!disk_)
      return kStatusIoError;
    return result(dsk_pread(disk_.get(), &geometry_, buffer.data(), track, head, sector), "cannot read");
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    if (!onDiskette(head, track, sector))
      return kStatusSectorNotFound;
    if (!file_.writable) {
      log_.reason("cannot write", std::strerror(file_.readOnlyReason));
      return kStatusWriteProtected;
    }
    if (uint8_t status = workOnCopy())
      return status;
    if (lost_)
      return kStatusIoError;
    const dsk_err_t err = dsk_pwrite(disk_.get(), &geometry_, buffer.data(), track, head, sector);
    if (statusOf(err) == kStatusWriteProtected && !file_.device) {
      log_.reason("cannot write", ("libdsk can only read it, as " + std::string(format_.name) +
                                   "; convert it with dsktrans -otype imd to write to it")
                                      .c_str());
      return kStatusWriteProtected;
    }
    if (err != DSK_ERR_OK || file_.device)
      return result(err, "cannot write");
    dirty_ = true;
    return kept(head, track, sector, buffer);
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

  // An image file is never changed in place, and a drive is read anew at
  // each sector: nothing kept can be out of date. An operation that lost
  // its writes has ended.
  void seen(const FileFacts&) override { lost_ = false; }

  int takeReplacement() override {
    const int fd = replacement_;
    replacement_ = -1;
    return fd;
  }

private:
  bool onDiskette(int head, int track, int sector) const {
    return head >= 0 && head < sides_ && track >= 0 && track < kTracks && sector >= 1 && sector <= kSectors;
  }

  uint8_t result(dsk_err_t err, const char* what) {
    if (err != DSK_ERR_OK)
      log_.reason(what, wordsOf(err).c_str());
    return statusOf(err);
  }

  // An image marks a sector it could not read (ImageDisk's data error or
  // unavailable record, TeleDisk's CRC error or missing data), and libdsk
  // takes a write to it without keeping the bytes, or keeps them with the
  // mark: a write is done only when the sector reads back as written. When
  // it does not, the copy and every write since the last flush are dropped,
  // so that the image keeps what it held, and the writes that follow fail
  // until the next flush, which fails too.
  uint8_t kept(int head, int track, int sector, ConstSectorBuffer written) {
    std::array<uint8_t, kSectorSize> back{};
    const dsk_err_t err = dsk_pread(disk_.get(), &geometry_, back.data(), track, head, sector);
    if (err == DSK_ERR_OK && std::equal(back.begin(), back.end(), written.begin()))
      return kStatusOk;
    log_.reason("cannot write", ("head " + std::to_string(head) + ", track " + std::to_string(track) + ", sector " +
                                 std::to_string(sector) + " does not keep what is written (" +
                                 (err == DSK_ERR_OK ? std::string("it reads back otherwise") : wordsOf(err)) +
                                 "); the image is as it was")
                                    .c_str());
    lost_ = true;
    dirty_ = false;
    disk_.reset();
    return backToImage(kStatusIoError);
  }

  // The first write makes the copy beside the image and opens it in place
  // of the image, which libdsk then leaves as it was.
  uint8_t workOnCopy() {
    if (file_.device || !copy_.empty())
      return kStatusOk;
    std::string name;
    const int fd = tempBeside(file_.path, name);
    if (fd < 0) {
      log_.reason("cannot make a copy beside", std::strerror(errno));
      return kStatusIoError;
    }
    copy_ = name;
    copyMark_.mark(copy_);
    struct stat st {};
    const bool copied = ::fstat(file_.fd, &st) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0 && allCopied(file_.fd, fd);
    const int why = errno;
    ::close(fd);
    dsk_err_t err = DSK_ERR_OK;
    Disk copy = copied ? openDisk(copy_, format_.driver, err) : nullptr;
    if (!copy) {
      log_.reason("cannot make a copy beside", copied ? wordsOf(err).c_str() : std::strerror(why));
      dropCopy();
      return kStatusIoError;
    }
    disk_ = std::move(copy);
    return kStatusOk;
  }

  // libdsk writes the copy out; flushed, locked as the image is and renamed
  // over it, it is the image, and the folder is flushed after the rename.
  uint8_t commit() {
    dirty_ = false;
    DSK_PDRIVER copy = disk_.release();
    const dsk_err_t err = dsk_close(&copy);
    if (err != DSK_ERR_OK) {
      log_.reason("cannot write", wordsOf(err).c_str());
      return backToImage(kStatusIoError);
    }
    const int fd = ::open(copy_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0 || !lockNewImage(fd) || ::rename(copy_.c_str(), file_.path.c_str()) != 0) {
      log_.reason("cannot replace", std::strerror(errno));
      if (fd >= 0)
        ::close(fd);
      return backToImage(kStatusIoError);
    }
    copy_.clear();
    copyMark_.clear();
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
    return backToImage(stable ? kStatusOk : kStatusIoError);
  }

  void dropCopy() {
    ::unlink(copy_.c_str());
    copy_.clear();
    copyMark_.clear();
  }

  // Reads go to the image again, as it now is.
  uint8_t backToImage(uint8_t status) {
    if (!copy_.empty())
      dropCopy();
    dsk_err_t err = DSK_ERR_OK;
    disk_ = openImage(file_, format_.driver, err);
    if (!disk_) {
      log_.reason("cannot open", wordsOf(err).c_str());
      return kStatusIoError;
    }
    return status;
  }

  ImageFile file_;
  ImageFormat format_;
  Disk disk_; // the image, or the copy that is being changed
  int sides_;
  DSK_GEOMETRY geometry_;
  DriveLog& log_;
  std::string copy_;     // the copy's name while there is one
  TempFileMark copyMark_; // the copy, removed if a signal ends the run
  bool dirty_ = false;   // the copy holds writes that the image does not
  bool lost_ = false;    // a sector did not keep a write: the writes since the last flush are gone
  int replacement_ = -1; // the renamed copy, until the drive takes it
};

constexpr const char* kBothSidesOfCfi = "a CFI image of both sides of a diskette, which libdsk reads only in part";

// Formats each track of a new image: sectors 1 to 8, zero bytes.
bool formatted(dsk_driver* disk, int sides, dsk_err_t& err) {
  DSK_GEOMETRY geometry = diskette(sides);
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
  dsk_reportfunc_set(quiet, quietEnd);
  dsk_err_t err = DSK_ERR_OK;
  const Disk disk = openDisk(path, format.driver, err);
  return disk ? sidesOf(disk.get()) * kSideBytes / 1024 : -1;
}

bool createArchivalImage(const char* path, const ImageFormat& format, int64_t blocks) {
  dsk_reportfunc_set(quiet, quietEnd);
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
    return refuse(err != DSK_ERR_OK ? wordsOf(err) : std::strerror(why));
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log) {
  dsk_reportfunc_set(quiet, quietEnd);
  if (std::strcmp(format.driver, "cfi") == 0 && cfiTracks(file.fd) > kTracks) {
    log.notReady(file.path + " is " + kBothSidesOfCfi +
                 "; image the diskette again in ImageDisk (.imd) or TeleDisk (.td0)");
    return nullptr;
  }
  dsk_err_t err = DSK_ERR_OK;
  Disk disk = openImage(file, format.driver, err);
  if (!disk) {
    log.notReady("cannot open " + file.path + " as " + format.name + " (" + wordsOf(err) +
                 "); dskid tells what it holds");
    return nullptr;
  }
  return std::make_unique<LibdskStore>(file, format, std::move(disk), log);
}

} // namespace eos
