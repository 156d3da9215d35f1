#include "sector.h"

#include "medium.h"
#include "tool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

namespace {

DriveAccess requestedAccess = DriveAccess::ReadOnly;

#if EOS_OFD_LOCKS
// Open-file-description locks, so that a run wrapped in flock(1) on the same
// image does not deadlock against itself.
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kWaitLock = F_OFD_SETLKW;
#else
// Classic record locks belong to the process and end when it closes any
// descriptor of the file; a run opens its image once and holds it to the end,
// so for it they behave the same.
constexpr int kSetLock = F_SETLK;
constexpr int kWaitLock = F_SETLKW;
#endif

// The fix that the drive-not-ready hints about EOS_DRIVE end with.
constexpr const char* kDriveFix = "set EOS_DRIVE to the path of an EOS disk or data-pack image";

// Drive 0 as an image file (or device) of a disk or a data pack. Opened when
// the first sector is moved, locked for as long as it is open: shared for
// readers, exclusive for writers, so that two runs never interleave a
// directory update.
class ImageDrive final : public SectorService {
public:
  ~ImageDrive() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    int64_t offset = 0;
    if (uint8_t status = locate(head, track, sector, offset))
      return status;
    return transfer([&](int64_t done) {
      return ::pread(fd_, buffer.data() + done, kSectorSize - done, offset + done);
    }, "cannot read");
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    int64_t offset = 0;
    if (uint8_t status = locate(head, track, sector, offset))
      return status;
    if (!writable_) {
      reason("cannot write", readOnlyReason_);
      return kStatusWriteProtected;
    }
    return transfer([&](int64_t done) {
      return ::pwrite(fd_, buffer.data() + done, kSectorSize - done, offset + done);
    }, "cannot write");
  }

  uint8_t flush() override {
    if (fd_ < 0 || !writable_)
      return kStatusOk;
    if (::fsync(fd_) == 0)
      return kStatusOk;
    reason("cannot flush", errno);
    return kStatusIoError;
  }

  // The open image's device and inode; false when it is not open.
  bool identity(dev_t& dev, ino_t& ino) const {
    if (fd_ < 0)
      return false;
    dev = dev_;
    ino = ino_;
    return true;
  }

  // Ends the use of the image and its lock; the next sector opens it anew.
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    failed_ = false;
    writable_ = false;
    reasonGiven_ = false;
  }

private:
  // Opens the drive if need be and finds the sector in the image of its
  // medium; one beyond the image's end is not found, as the image never grows.
  uint8_t locate(int head, int track, int sector, int64_t& offset) {
    if (!open())
      return kStatusNotReady;
    std::optional<int64_t> at = sectorOffset(medium_, head, track, sector, size_);
    if (!at)
      return kStatusSectorNotFound;
    offset = *at;
    return kStatusOk;
  }

  template <typename Step> uint8_t transfer(Step step, const char* failing) {
    int64_t done = 0;
    while (done < kSectorSize) {
      ssize_t n = step(done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        reason(failing, errno);
        return kStatusIoError;
      }
      if (n == 0)
        return kStatusSectorNotFound; // the image shrank under us
      done += n;
    }
    return kStatusOk;
  }

  bool open() {
    if (fd_ >= 0)
      return true;
    if (failed_)
      return false;
    failed_ = true; // until proven otherwise; the hint is printed once
    const char* path = std::getenv("EOS_DRIVE");
    if (path == nullptr || *path == '\0') {
      std::fprintf(stderr, "%s: drive not ready: EOS_DRIVE is not set; %s\n", programName(), kDriveFix);
      return false;
    }
    if (!mediumSettingValid()) {
      std::fprintf(stderr, "%s: drive not ready: EOS_MEDIUM is \"%s\"; set it to disk or datapack, or unset it\n",
                   programName(), std::getenv("EOS_MEDIUM"));
      return false;
    }
    int fd = -1;
    if (requestedAccess == DriveAccess::ReadWrite) {
      fd = ::open(path, O_RDWR | O_CLOEXEC);
      writable_ = fd >= 0;
      readOnlyReason_ = errno;
    }
    if (fd < 0)
      fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "%s: drive not ready: cannot open %s: %s; %s\n", programName(), path,
                   std::strerror(errno), kDriveFix);
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      std::fprintf(stderr, "%s: drive not ready: %s is not an image file; %s\n", programName(), path, kDriveFix);
      ::close(fd);
      return false;
    }
    // lseek, not st_size: it gives a block device's size too.
    off_t end = ::lseek(fd, 0, SEEK_END);
    size_ = end < 0 ? 0 : end;
    // A file of another size is no image a writer should change: a text file
    // named by mistake, or a damaged image that only the readers should see.
    if (requestedAccess == DriveAccess::ReadWrite && S_ISREG(st.st_mode) && !isMediumSize(size_) &&
        !mediumSet()) {
      std::fprintf(stderr,
                   "%s: drive not ready: %s is %lld bytes, not the size of an EOS disk image (163,840, 327,680, "
                   "737,280 or 1,474,560 bytes) or data pack (262,144 bytes); set EOS_MEDIUM to disk or datapack "
                   "to write to it all the same\n",
                   programName(), path, static_cast<long long>(size_));
      ::close(fd);
      return false;
    }
    path_ = path;
    if (!lock(fd)) {
      std::fprintf(stderr, "%s: drive not ready: cannot lock %s: %s\n", programName(), path,
                   std::strerror(errno));
      ::close(fd);
      return false;
    }
    medium_ = imageMedium(path, size_).value_or(Medium::Disk); // the setting is valid
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = fd;
    failed_ = false;
    return true;
  }

  // A run that must wait for the lock says so once when the wait passes a
  // second: the alarm interrupts the first wait.
  bool lock(int fd) const {
    struct flock fl {};
    fl.l_type = writable_ ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, kSetLock, &fl) == 0)
      return true;
    if (errno != EAGAIN && errno != EACCES)
      return false;
    struct sigaction wake {}, saved {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGALRM, &wake, &saved);
    ::alarm(1);
    bool said = false;
    int result = 0;
    while ((result = ::fcntl(fd, kWaitLock, &fl)) != 0 && errno == EINTR) {
      if (!said)
        std::fprintf(stderr, "%s: waiting for another program using %s\n", programName(), path_.c_str());
      said = true;
    }
    const int lockErrno = errno;
    ::alarm(0);
    ::sigaction(SIGALRM, &saved, nullptr);
    errno = lockErrno;
    return result == 0;
  }

  // The host's reason for a failure, on standard error once a run: the
  // program's own message names the block, this line the image and the cause.
  void reason(const char* what, int err) {
    if (reasonGiven_)
      return;
    reasonGiven_ = true;
    hostFailure(what, path_.c_str(), err);
  }

  int fd_ = -1;
  bool failed_ = false;
  bool writable_ = false;
  int64_t size_ = 0;
  Medium medium_ = Medium::Disk;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int readOnlyReason_ = 0; // why the image could not be opened for writing
  bool reasonGiven_ = false;
};

ImageDrive imageDrive;
SectorService* current = &imageDrive;

} // namespace

// The image in use when the drive is open (FETCH asks for every file it
// writes), else the file EOS_DRIVE names.
bool isDriveImage(const struct stat& file) {
  struct stat image {};
  if (!imageDrive.identity(image.st_dev, image.st_ino)) {
    const char* drive = std::getenv("EOS_DRIVE");
    if (drive == nullptr || *drive == '\0' || ::stat(drive, &image) != 0)
      return false;
  }
  return file.st_dev == image.st_dev && file.st_ino == image.st_ino;
}

bool isDriveImage(const char* path) {
  struct stat file {};
  return ::stat(path, &file) == 0 && isDriveImage(file);
}

void setDriveAccess(DriveAccess access) { requestedAccess = access; }

SectorService& sectorService() { return *current; }

void setSectorService(SectorService* service) { current = service ? service : &imageDrive; }

DriveSession::DriveSession(DriveAccess access) { setDriveAccess(access); }

DriveSession::~DriveSession() { imageDrive.close(); }

} // namespace eos
