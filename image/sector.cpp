#include "sector.h"

#include "drive.h"
#include "imagefile.h"
#include "medium.h"
#include "progname.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace eos {

namespace {

DriveAccess requestedAccess = DriveAccess::ReadOnly;

// The image named on the command line, when a program takes it from there.
const char* namedImage = nullptr;

const char* drivePath() { return namedImage != nullptr ? namedImage : std::getenv("EOS_DRIVE"); }

// The fix that the drive-not-ready hints about the image end with.
std::string driveFix() {
  if (namedImage != nullptr)
    return std::string("give ") + programName() + " the path of an EOS disk or data-pack image";
  return "set EOS_DRIVE to the path of an EOS disk or data-pack image";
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
    FileFacts st;
    if (!openLocked(access == DriveAccess::ReadWrite ? LockKind::Exclusive : LockKind::Shared, st)) {
      close();
      hold.status = kStatusNotReady;
      return hold;
    }
    if (!probed_) {
      probed_ = true;
      distinctTimes_ = st.regular && changeTimesAreDistinct(path_);
    }
    hold.unchanged = trusted_ && st.regular && st.size == state_.size && st.modified == state_.modified &&
                     st.changed == state_.changed;
    store_->seen(st);
    record(st);
    hold.modified = static_cast<std::time_t>(st.modified / 1000000000);
    wrote_ = false;
    return hold;
  }

  // Notes the image as this operation leaves it, and unlocks it.
  void end() override {
    if (!locked_)
      return;
    FileFacts st;
    if (wrote_ && factsOf(fd_, st))
      record(st);
    else if (wrote_)
      trusted_ = false;
    unlockFile(fd_);
    locked_ = false;
  }

  // Which file the open image is; false when it is not open.
  bool identity(FileId& id) const {
    if (fd_ < 0)
      return false;
    id = id_;
    return true;
  }

  // The whole file, through the descriptor that holds the lock.
  bool readFile(std::vector<uint8_t>& bytes) const {
    FileFacts st;
    if (fd_ < 0 || !factsOf(fd_, st)) {
      errno = fd_ < 0 ? EBADF : errno;
      return false;
    }
    bytes.assign(static_cast<size_t>(st.size), 0);
    for (size_t done = 0; done < bytes.size();) {
      const int64_t n = readAt(fd_, bytes.data() + done, bytes.size() - done, static_cast<int64_t>(done));
      if (n <= 0) {
        errno = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The open image, for a line that names it.
  std::optional<DriveImage> image() const {
    if (fd_ < 0)
      return std::nullopt;
    const int64_t size = store_->size();
    return DriveImage{path_, size, regular_ && store_->raw() ? sizeFit(path_.c_str(), size) : SizeFit::Fits,
                      store_->format()};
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
      closeImageFile(fd_);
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
    FileId id;
    if (fd < 0 || !fileIdOf(fd, id))
      return;
    closeImageFile(fd_);
    fd_ = fd;
    id_ = id;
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
    FileFacts st;
    if (!openLocked(kRunLock, st)) {
      close();
      failed_ = true; // the run's later sectors fail at once
      return false;
    }
    // A reader takes the image all the same, and says as what.
    const int64_t size = store_->size();
    if (regular_ && store_->raw() && sizeFit(path_.c_str(), size) != SizeFit::Fits) {
      note_ = misfitHint(path_.c_str(), size, MisfitUse::Read);
      if (!noteHeld_)
        releaseNote(true);
    }
    return true;
  }

  // Opens the image and waits for its lock: of the given kind, or for a
  // run (kRunLock) exclusive when the image could be
  // opened for writing and shared when not. Once it holds the lock it makes
  // sure that the name still names the file opened: a program that renamed
  // a new image over it while this one waited (SQUEEZE does, and a writer of
  // an archival image at each flush) has made that one the image, which is
  // then opened and locked in its place. st is what the name names.
  static constexpr std::optional<LockKind> kRunLock = std::nullopt;
  bool openLocked(std::optional<LockKind> kind, FileFacts& st) {
    // Each replacement is another run's finished step, made under the lock
    // of the new file, so a run waits its turn however many come before it.
    // The file opened may be let go by the run that replaced it just
    // before this one locks it, and that costs no wait; only a name that
    // keeps naming new files while no run's lock is waited for (a program
    // that replaces the image without locking it) ends the wait.
    constexpr auto kUnlockedChanges = std::chrono::seconds(10);
    auto progress = std::chrono::steady_clock::now();
    for (;;) {
      if (!open(false))
        return false;
      bool waited = false;
      if (!lock(kind.value_or(writable_ ? LockKind::Exclusive : LockKind::Shared), waited))
        return false;
      if (factsOf(path_.c_str(), st) && st.id == id_)
        return true;
      // The name is gone or names another file now: that one is the image.
      close();
      const auto now = std::chrono::steady_clock::now();
      if (waited)
        progress = now;
      else if (now - progress > kUnlockedChanges) {
        notReady("%s keeps being replaced by a program that does not lock it", path_.c_str());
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
      fd = openImageFile(path, true);
      writable_ = fd >= 0;
      readOnlyReason = errno;
    }
    if (fd < 0)
      fd = openImageFile(path, false);
    if (fd < 0) {
      // Quotes typed into the setting (set EOS_DRIVE="C:\My Disks\x.dsk"
      // in cmd) stay in it.
      const size_t length = std::strlen(path);
      const bool quoted = errno == ENOENT && length >= 2 && path[0] == '"' && path[length - 1] == '"';
      notReady("cannot open %s: %s; %s", path, std::strerror(errno),
               quoted ? "the quotes are part of the name: set EOS_DRIVE without them" : driveFix().c_str());
      return false;
    }
    FileFacts st;
    if (!factsOf(fd, st) || !(st.regular || st.device)) {
      notReady("%s is %s, not an image file; %s", path, st.kind, driveFix().c_str());
      closeImageFile(fd);
      return false;
    }
    const int64_t size = st.size;
    // An archival image holds a diskette whatever the size of its file.
    const std::optional<ImageFormat> format = archivalFormat(fd, path, st);
    // A file whose size is none of its medium's is no image a writer should
    // change: a text file named by mistake, a damaged image that only the
    // readers should see, or a disk image named as a data pack, whose blocks
    // a writer would put where no disk program finds them.
    const SizeFit fit = st.regular && !format ? sizeFit(path, size) : SizeFit::Fits;
    if (fit != SizeFit::Fits && requestedAccess == DriveAccess::ReadWrite) {
      notReady("%s", misfitHint(path, size, MisfitUse::Write).c_str());
      closeImageFile(fd);
      return false;
    }
    path_ = path;
    regular_ = st.regular;
    // The setting is valid.
    const ImageFile file{fd, path_, writable_, readOnlyReason, st.device, size,
                         imageMedium(path, size).value_or(Medium::Disk)};
    store_ = format ? openArchivalStore(file, *format, *this) : openRawStore(file, *this);
    if (!store_) {
      closeImageFile(fd);
      return false;
    }
    id_ = st.id;
    fd_ = fd;
    trusted_ = false;
    probed_ = false;
    lastHint_.clear();
    failed_ = false;
    return true;
  }

  // Waits for the lock of the open image; a wait that passes a second
  // says so once.
  bool lock(LockKind kind, bool& waited) {
    const auto waiting = [](void* drive) {
      ImageDrive& self = *static_cast<ImageDrive*>(drive);
      if (!self.saidWaiting_)
        std::fprintf(stderr, "%s: waiting for another program using %s\n", programName(), self.path_.c_str());
      self.saidWaiting_ = true;
    };
    waited = !tryLockFile(fd_, kind);
    if (waited && !waitLockFile(fd_, kind, waiting, this)) {
      notReady("cannot lock %s: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    return locked_ = true;
  }

  // The image as an operation saw it under its lock. Where change times
  // can be shared, a time within the last moments may be that of a change
  // still to come (a clock that advances in ticks, or whole seconds), so
  // only an older one tells that nothing changed since.
  void record(const FileFacts& st) {
    state_ = st;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const bool wholeSeconds = st.modified % 1000000000 == 0 && st.changed % 1000000000 == 0;
    const int64_t margin = distinctTimes_ ? 0 : wholeSeconds ? int64_t{2000000000} : int64_t{50000000};
    trusted_ = st.regular && now - std::max(st.modified, st.changed) > margin;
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
  FileFacts state_;
  bool regular_ = false; // a file, not a device
  std::unique_ptr<ImageStore> store_; // while the image is open
  std::string path_;
  FileId id_;
  bool reasonGiven_ = false;
  bool saidWaiting_ = false; // a wait for the lock is told once a run
  std::string lastHint_;
  std::string note_; // a reader's note on the medium, until it is said
  bool noteHeld_ = false;
};

ImageDrive imageDrive;
SectorService* current = &imageDrive;

} // namespace

// The image in use when the drive is open (FETCH asks for every file it
// writes), else the file EOS_DRIVE names.
bool isDriveImage(const FileId& file) {
  FileId image;
  if (!imageDrive.identity(image)) {
    const char* drive = drivePath();
    if (drive == nullptr || *drive == '\0' || !fileIdOf(drive, image))
      return false;
  }
  return file == image;
}

bool isDriveImage(const char* path) {
  FileId file;
  return fileIdOf(path, file) && isDriveImage(file);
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

bool lockNewImage(int fd) { return tryLockFile(fd, LockKind::Exclusive); }

void setSectorService(SectorService* service) { current = service ? service : &imageDrive; }

void setDriveImage(const char* path) {
  namedImage = path;
  imageDrive.close();
}

} // namespace eos
