/*
 * Serves a raw disk image as an ImageStore: sectorOffset turns head, track and sector into a byte
 * offset, and transfer moves the 512 bytes there with pread or pwrite. Reads and writes share
 * size_, which bounds each address, and the log, which gets the system's reason for a failure.
 * createRawImage makes a blank image on disk, while openRawStore wraps one whose descriptor the
 * caller supplies.
 */
#include "drive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace eos {

namespace {

// A raw image: each sector at its offset in the file, moved in place.
class RawStore final : public ImageStore {
public:
  RawStore(const ImageFile& file, DriveLog& log)
      : fd_(file.fd), writable_(file.writable), readOnlyReason_(file.readOnlyReason), medium_(file.medium),
        size_(file.size), log_(log) {}

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    const std::optional<int64_t> offset = sectorOffset(medium_, head, track, sector, size_);
    if (!offset)
      return kStatusSectorNotFound;
    return transfer([&](int64_t done) {
      return ::pread(fd_, buffer.data() + done, kSectorSize - done, *offset + done);
    }, "cannot read");
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    const std::optional<int64_t> offset = sectorOffset(medium_, head, track, sector, size_);
    if (!offset)
      return kStatusSectorNotFound;
    // Checked after the address, so a bad sector on a read-only image is reported as not found,
    // not as write-protected.
    if (!writable_) {
      log_.reason("cannot write", std::strerror(readOnlyReason_));
      return kStatusWriteProtected;
    }
    return transfer([&](int64_t done) {
      return ::pwrite(fd_, buffer.data() + done, kSectorSize - done, *offset + done);
    }, "cannot write");
  }

  uint8_t flush() override {
    if (!writable_ || ::fsync(fd_) == 0)
      return kStatusOk;
    log_.reason("cannot flush", std::strerror(errno));
    return kStatusIoError;
  }

  int64_t size() const override { return size_; }

  bool raw() const override { return true; }

  // A device's st_size does not give its capacity; taking it could put each sector past the end.
  void seen(const struct stat& st) override {
    if (S_ISREG(st.st_mode))
      size_ = st.st_size;
  }

private:
  // The step gets the count already moved, so a short transfer resumes: after 200 bytes it asks
  // for 312 more at offset + 200.
  template <typename Step> uint8_t transfer(Step step, const char* failing) {
    int64_t done = 0;
    while (done < kSectorSize) {
      ssize_t n = step(done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        log_.reason(failing, std::strerror(errno));
        return kStatusIoError;
      }
      if (n == 0)
        return kStatusSectorNotFound; // the image shrank under us
      done += n;
    }
    return kStatusOk;
  }

  // Borrowed: this class never closes it.
  int fd_;
  bool writable_;
  int readOnlyReason_;
  Medium medium_;
  int64_t size_; // the image never grows: a sector past it is not found
  DriveLog& log_;
};

} // namespace

bool createRawImage(const char* path, int64_t bytes) {
  // O_EXCL refuses an existing file, so the unlink below can only remove one made here.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  // Extending an empty file this way makes it read as zeros.
  const bool sized = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  if (!sized) {
    ::unlink(path);
    return false;
  }
  // The new name must reach stable storage too, not only the image's blocks.
  const std::string name = path;
  const size_t slash = name.rfind('/');
  // The slash is kept so that "/a.dsk" gives "/" and not an empty name.
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::unique_ptr<ImageStore> openRawStore(const ImageFile& file, DriveLog& log) {
  return std::make_unique<RawStore>(file, log);
}

} // namespace eos
