#include "sector.h"

#include "drive.h"
#include "medium.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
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

// The image named on the command line, when a program takes it from there.
const char* namedImage = nullptr;

const char* drivePath() { return namedImage != nullptr ? namedImage : std::getenv("EOS_DRIVE"); }

// The fix that the drive-not-ready hints about the image end with.
std::string driveFix() {
  if (namedImage != nullptr)
    return std::string("give ") + programName() + " the path of an EOS disk or data-pack image";
  return "set EOS_DRIVE to the path of an EOS disk or data-pack image";
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Whether the file system that holds `path` gives each change a time of its
// own once the time of the change before was looked at (fine-grained change
// times): two writes to a nameless file beside it, each looked at, never
// share a change time. There, a time of just now still tells a later change
// apart; elsewhere a change in the same clock tick may share it.
bool changeTimesAreDistinct(const std::string& path) {
#ifdef O_TMPFILE
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool distinct = true;
  for (int i = 0; i < 3 && distinct; ++i) {
    struct stat first {}, second {};
    distinct = ::pwrite(fd, "a", 1, 0) == 1 && ::fstat(fd, &first) == 0 && ::pwrite(fd, "b", 1, 0) == 1 &&
               ::fstat(fd, &second) == 0 && !sameTime(first.st_ctim, second.st_ctim);
  }
  ::close(fd);
  return distinct;
#else
  (void)path;
  return false;
#endif
}

// Drive 0 as an image file (or device) of a disk or a data pack, locked for
// as long as it is used: shared for readers, exclusive for writers, so that
// two runs never interleave a directory update. A program's run opens it
// when the first sector is moved and holds it to the end; a program of many
// operations takes it for each (begin, end) and keeps it open in between.
// The store of the image's kind moves the sectors (drive.h).
class ImageDrive final : public SectorService, private DriveLog {
public:
  ~ImageDrive() override { close(); }

  // Opens the drive if need be; a sector beyond the image's end is not
  // found, as the image never grows.
  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    if (!open(true))
      return kStatusNotReady;
    return store_->readSector(head, track, sector, buffer);
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    if (!open(true))
      return kStatusNotReady;
    wrote_ = true;
    return store_->writeSector(head, track, sector, buffer);
  }

  uint8_t flush() override {
    if (!store_)
      return kStatusOk;
    const uint8_t status = store_->flush();
    adopt(store_->takeReplacement());
    return status;
  }

  // Locks the open image (opening it the first time, or anew when its name
  // now names another file: a copy renamed over it while this program
  // waited) and compares it with what the last operation left.
  DriveHold begin(DriveAccess access) override {
    DriveHold hold;
    failed_ = false; // every operation tries again
    struct stat st {};
    if (!openLocked(access == DriveAccess::ReadWrite ? F_WRLCK : F_RDLCK, st)) {
      close();
      hold.status = kStatusNotReady;
      return hold;
    }
    if (!probed_) {
      probed_ = true;
      distinctTimes_ = S_ISREG(st.st_mode) && changeTimesAreDistinct(path_);
    }
    hold.unchanged = trusted_ && S_ISREG(st.st_mode) && st.st_size == state_.st_size &&
                     sameTime(st.st_mtim, state_.st_mtim) && sameTime(st.st_ctim, state_.st_ctim);
    store_->seen(st);
    record(st);
    hold.modified = st.st_mtime;
    wrote_ = false;
    return hold;
  }

  // Notes the image as this operation leaves it, and unlocks it.
  void end() override {
    if (!locked_)
      return;
    struct stat st {};
    if (wrote_ && ::fstat(fd_, &st) == 0)
      record(st);
    else if (wrote_)
      trusted_ = false;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd_, kSetLock, &fl);
    locked_ = false;
  }

  // The open image's device and inode; false when it is not open.
  bool identity(dev_t& dev, ino_t& ino) const {
    if (fd_ < 0)
      return false;
    dev = dev_;
    ino = ino_;
    return true;
  }

  // The whole file, through the descriptor that holds the lock.
  bool readFile(std::vector<uint8_t>& bytes) const {
    const off_t end = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
      errno = fd_ < 0 ? EBADF : errno;
      return false;
    }
    bytes.assign(static_cast<size_t>(end), 0);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        errno = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The open image, for a line that names it; none for an archival image,
  // whose bytes are not the volume's.
  std::optional<DriveImage> image() const {
    if (fd_ < 0 || !store_->raw())
      return std::nullopt;
    const int64_t size = store_->size();
    return DriveImage{path_, size, regular_ ? sizeFit(path_.c_str(), size) : SizeFit::Fits};
  }

  void holdNote() { noteHeld_ = true; }

  void releaseNote(bool say) {
    noteHeld_ = false;
    if (say && !note_.empty())
      std::fprintf(stderr, "%s: %s\n", programName(), note_.c_str());
    note_.clear();
  }

  // Ends the use of the image and its lock; the next sector opens it anew.
  void close() {
    store_.reset();
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    failed_ = false;
    writable_ = false;
    locked_ = false;
    trusted_ = false;
    reasonGiven_ = false;
  }

private:
  // The new image file the store renamed over the image is the image from
  // now on, locked as it was; the old file and its lock go.
  void adopt(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
      return;
    ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  // Opens the image if it is not open; a run's first sector also locks it
  // for the rest of the run (withLock), an operation locks it itself.
  bool open(bool withLock) {
    // Left open by an operation, unlocked: only for the image still named.
    if (fd_ >= 0 && (locked_ || path_ == (drivePath() ? drivePath() : "")))
      return true;
    if (fd_ >= 0)
      close();
    if (failed_)
      return false;
    if (!withLock)
      return openFile();
    struct stat st {};
    if (!openLocked(kRunLock, st)) {
      close();
      failed_ = true; // the run's later sectors fail at once
      return false;
    }
    // A reader takes the image all the same, and says as what.
    const int64_t size = store_->size();
    if (regular_ && sizeFit(path_.c_str(), size) != SizeFit::Fits) {
      note_ = misfitHint(path_.c_str(), size, MisfitUse::Read);
      if (!noteHeld_)
        releaseNote(true);
    }
    return true;
  }

  // Opens the image and waits for its lock: of the given type (F_RDLCK or
  // F_WRLCK), or for a run (kRunLock) exclusive when the image could be
  // opened for writing and shared when not. Once it holds the lock it makes
  // sure that the name still names the file opened: a program that renamed
  // a new image over it while this one waited (SQUEEZE does) has made that
  // one the image, which is then opened and locked in its place; after
  // three such turns the drive is not ready. st is what the name names.
  static constexpr int kRunLock = -1;
  bool openLocked(int type, struct stat& st) {
    for (int attempt = 0;; ++attempt) {
      if (!open(false))
        return false;
      const int wanted = type != kRunLock ? type : writable_ ? F_WRLCK : F_RDLCK;
      if (!lock(static_cast<short>(wanted)))
        return false;
      if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        return true;
      // The name is gone or names another file now: that one is the image.
      close();
      if (attempt == 2) {
        notReady("%s keeps being replaced", path_.c_str());
        return false;
      }
    }
  }

  // Opens the file the drive's name names, unlocked, and learns its size
  // and medium; a writer refuses a file of no size of its medium.
  bool openFile() {
    failed_ = true; // until proven otherwise
    const char* path = drivePath();
    if (path == nullptr || *path == '\0') {
      notReady("EOS_DRIVE is not set; %s", driveFix().c_str());
      return false;
    }
    if (!mediumSettingValid()) {
      notReady("EOS_MEDIUM is \"%s\"; set it to disk or datapack, or unset it", std::getenv("EOS_MEDIUM"));
      return false;
    }
    int fd = -1;
    int readOnlyReason = 0;
    if (requestedAccess == DriveAccess::ReadWrite) {
      fd = ::open(path, O_RDWR | O_CLOEXEC);
      writable_ = fd >= 0;
      readOnlyReason = errno;
    }
    if (fd < 0)
      fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      notReady("cannot open %s: %s; %s", path, std::strerror(errno), driveFix().c_str());
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      notReady("%s is not an image file; %s", path, driveFix().c_str());
      ::close(fd);
      return false;
    }
    // lseek, not st_size: it gives a block device's size too.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const int64_t size = end < 0 ? 0 : end;
    // An archival image holds a diskette whatever the size of its file.
    const std::optional<ImageFormat> format = archivalFormat(fd, path, st);
    // A file whose size is none of its medium's is no image a writer should
    // change: a text file named by mistake, a damaged image that only the
    // readers should see, or a disk image named as a data pack, whose blocks
    // a writer would put where no disk program finds them.
    const SizeFit fit = S_ISREG(st.st_mode) && !format ? sizeFit(path, size) : SizeFit::Fits;
    if (fit != SizeFit::Fits && requestedAccess == DriveAccess::ReadWrite) {
      notReady("%s", misfitHint(path, size, MisfitUse::Write).c_str());
      ::close(fd);
      return false;
    }
    path_ = path;
    regular_ = S_ISREG(st.st_mode);
    // The setting is valid.
    const ImageFile file{fd, path_, writable_, readOnlyReason, S_ISBLK(st.st_mode), size,
                         imageMedium(path, size).value_or(Medium::Disk)};
    store_ = format ? openArchivalStore(file, *format, *this) : openRawStore(file, *this);
    if (!store_) {
      ::close(fd);
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = fd;
    trusted_ = false;
    probed_ = false;
    lastHint_.clear();
    failed_ = false;
    return true;
  }

  // Waits for the lock of the open image. A wait that passes a second says
  // so once: the alarm interrupts the first wait.
  bool lock(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd_, kSetLock, &fl) == 0)
      return locked_ = true;
    bool said = false;
    int result = -1;
    if (errno == EAGAIN || errno == EACCES) {
      struct sigaction wake {}, saved {};
      wake.sa_handler = [](int) {};
      sigemptyset(&wake.sa_mask);
      ::sigaction(SIGALRM, &wake, &saved);
      ::alarm(1);
      while ((result = ::fcntl(fd_, kWaitLock, &fl)) != 0 && errno == EINTR) {
        if (!said)
          std::fprintf(stderr, "%s: waiting for another program using %s\n", programName(), path_.c_str());
        said = true;
      }
      const int lockErrno = errno;
      ::alarm(0);
      ::sigaction(SIGALRM, &saved, nullptr);
      errno = lockErrno;
    }
    if (result != 0) {
      notReady("cannot lock %s: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    return locked_ = true;
  }

  // The image as an operation saw it under its lock. Where change times
  // can be shared, a time within the last moments may be that of a change
  // still to come (a clock that advances in ticks, or whole seconds), so
  // only an older one tells that nothing changed since.
  void record(const struct stat& st) {
    state_ = st;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool wholeSeconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const int64_t margin = distinctTimes_ ? 0 : wholeSeconds ? int64_t{2000000000} : int64_t{50000000};
    const int64_t newest = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
    trusted_ = S_ISREG(st.st_mode) && nanoseconds(now) - newest > margin;
  }

  // Why the drive is not ready, on standard error with the fix; the same
  // reason is not told twice in a row (an operation after another).
  void notReady(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char why[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    if (lastHint_ == why)
      return;
    lastHint_ = why;
    std::fprintf(stderr, "%s: drive not ready: %s\n", programName(), why);
  }

  void notReady(const std::string& why) override { notReady("%s", why.c_str()); }

  // The host's reason for a failure, on standard error once a run: the
  // program's own message names the block, this line the image and the cause.
  void reason(const char* what, const char* why) override {
    if (reasonGiven_)
      return;
    reasonGiven_ = true;
    std::fprintf(stderr, "%s: %s %s: %s\n", programName(), what, path_.c_str(), why);
  }

  int fd_ = -1;
  bool failed_ = false;
  bool writable_ = false;
  bool locked_ = false;
  bool wrote_ = false;   // this operation wrote a sector
  bool trusted_ = false; // state_ tells whether the image changed since
  bool probed_ = false;  // distinctTimes_ is known for the image open
  bool distinctTimes_ = false;
  struct stat state_ {};
  bool regular_ = false; // a file, not a device
  std::unique_ptr<ImageStore> store_; // while the image is open
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool reasonGiven_ = false;
  std::string lastHint_;
  std::string note_; // a reader's note on the medium, until it is said
  bool noteHeld_ = false;
};

ImageDrive imageDrive;
SectorService* current = &imageDrive;

} // namespace

// The image in use when the drive is open (FETCH asks for every file it
// writes), else the file EOS_DRIVE names.
bool isDriveImage(const struct stat& file) {
  struct stat image {};
  if (!imageDrive.identity(image.st_dev, image.st_ino)) {
    const char* drive = drivePath();
    if (drive == nullptr || *drive == '\0' || ::stat(drive, &image) != 0)
      return false;
  }
  return file.st_dev == image.st_dev && file.st_ino == image.st_ino;
}

bool isDriveImage(const char* path) {
  struct stat file {};
  return ::stat(path, &file) == 0 && isDriveImage(file);
}

std::optional<DriveImage> driveImage() {
  if (current != &imageDrive)
    return std::nullopt;
  return imageDrive.image();
}

bool readDriveFile(std::vector<uint8_t>& bytes) {
  if (current != &imageDrive) {
    errno = EBADF;
    return false;
  }
  return imageDrive.readFile(bytes);
}

void holdMediumNote() { imageDrive.holdNote(); }

void releaseMediumNote(bool say) { imageDrive.releaseNote(say); }

void setDriveAccess(DriveAccess access) { requestedAccess = access; }

SectorService& sectorService() { return *current; }

bool lockNewImage(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, kSetLock, &fl) == 0;
}

void setSectorService(SectorService* service) { current = service ? service : &imageDrive; }

void setDriveImage(const char* path) {
  namedImage = path;
  imageDrive.close();
}

} // namespace eos
