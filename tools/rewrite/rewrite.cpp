#include "rewrite.h"

#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace eos::rewrite {

namespace {

// Only a handle for the *at calls: search permission on the directory is enough.
#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The source's directory, where the temporary file is made and renamed.
struct DirFd {
  explicit DirFd(const char* name) : fd(::open(name, kDirFlags)) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd >= 0)
      ::close(fd);
  }
  int fd;
};

// "xxxcbxxx.tmp" in the source's directory: removed again unless it was
// renamed over the source. While it exists it is locked, so that another run
// in the same directory finds it in use instead of taking it for one left
// over from a run that was stopped, and never removes or renames it.
class TempFile : public Output {
public:
  explicit TempFile(int dirFd) : dirFd_(dirFd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // A new, empty file. One that a stopped run left is removed first (never
  // emptied: it may be a hard link to some other file); one in use by another
  // run, or anything but a regular file there, a symbolic link above all,
  // makes the creation fail rather than be followed.
  // busy() then tells whether another run holds it.
  bool create() {
    busy_ = !removeLeftOver();
    fd_ = ::openat(dirFd_, tempFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
      return false;
    // Another run may have locked the new file, or even removed and made its
    // own, before the lock was taken: then the name is not ours to remove.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !isNamed(fd_)) {
      busy_ = true;
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    made_ = true;
    return true;
  }
  bool busy() const { return busy_; }

  // Writes out the buffer and sets the mode.
  bool finish(mode_t mode) { return drain() && ::fchmod(fd_, mode) == 0; }

  // Flushes the file to stable storage before it is renamed: a file system may
  // commit the rename before the data, and a power cut would then leave an
  // empty or partial file in the source's place.
  bool flush() { return ::fsync(fd_) == 0; }

  bool renameOnto(const char* name) {
    if (::renameat(dirFd_, tempFileName, dirFd_, name) != 0)
      return false;
    made_ = false;
    return true;
  }

private:
  // Removed before the close that ends the lock.
  void discard() {
    if (made_)
      ::unlinkat(dirFd_, tempFileName, 0);
    made_ = false;
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  // False when a run holds the file that is there.
  bool removeLeftOver() const {
    const int fd = ::openat(dirFd_, tempFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return true;
    struct stat st {};
    bool free = true;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (free && isNamed(fd))
        ::unlinkat(dirFd_, tempFileName, 0);
    }
    ::close(fd);
    return free;
  }

  // The temporary name still names the open file fd.
  bool isNamed(int fd) const {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::fstatat(dirFd_, tempFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  }

  int dirFd_;
  bool made_ = false;
  bool busy_ = false;
};

// Flushes the directory, which holds the rename, to stable storage; false
// with errno set when that fails. It is opened anew for reading, as the
// handle for the *at calls cannot be flushed.
bool flushDir(int dirFd) {
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool flushed = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return flushed;
}

// The folder of a path: what comes before its last "/" ("/" for a file at
// the root, "." when there is none).
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The source is the temporary file by name, or by being the very file that
// the temporary name holds (a hard link to it, say): making the temporary file
// would destroy it.
bool isTempFile(int dirFd, const char* baseName, const struct stat& source) {
  if (std::strcmp(baseName, tempFileName) == 0)
    return true;
  struct stat st {};
  return ::fstatat(dirFd, tempFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == source.st_dev &&
         st.st_ino == source.st_ino;
}

// The file a source names: a symbolic link is followed, so that the file it
// names is rewritten, in its own folder, and the link stays a link.
std::string followLinks(const char* name) {
  struct stat st {};
  if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
    return name;
  char* real = ::realpath(name, nullptr);
  if (real == nullptr)
    return name; // a dangling link: its open fails
  std::string path = real;
  std::free(real);
  return path;
}

int inPlaceRewrite(const char (&inFileName)[kNameField], Steps& steps) {
  const std::string path = followLinks(inFileName);
  Source inFile;
  struct stat source {};
  if (!inFile.open(path.c_str(), source)) {
    const int why = errno;
    std::printf("Error opening input file: %s\n", inFileName);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      std::fprintf(stderr, "%s: %s is not a regular file\n", programName(), path.c_str());
    else
      hostFailure("cannot open", path.c_str(), why);
    return kExitFailure;
  }
  if (!steps.check(inFile)) {
    if (inFile.failed()) {
      std::printf("Error reading input file: %s\n", inFileName);
      hostFailure("cannot read", path.c_str(), inFile.error());
    }
    return kExitFailure;
  }
  const std::string dirName = dirOf(path);
  const std::string baseName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  DirFd dir(dirName.c_str());
  if (dir.fd >= 0 && isTempFile(dir.fd, baseName.c_str(), source)) {
    std::printf("Source file is the temporary file: %s\n", inFileName);
    return kExitFailure;
  }
  TempFile outFile(dir.fd);
  if (dir.fd < 0 || !outFile.create()) {
    const int why = errno;
    std::printf("Error opening temporary output file: %s\n", tempFileName);
    const std::string temp = dirName + "/" + tempFileName;
    if (outFile.busy())
      std::fprintf(stderr, "%s: %s is in use by another run in that folder\n", programName(), temp.c_str());
    else
      hostFailure("cannot create", temp.c_str(), why);
    return kExitFailure;
  }
  std::puts("Processing...");
  steps.transform(inFile, outFile);
  inFile.close();
  if (inFile.failed()) {
    std::printf("Error reading input file: %s\n", inFileName);
    hostFailure("cannot read", path.c_str(), inFile.error());
    return kExitFailure;
  }
  const auto writeFailed = [&] {
    const int why = outFile.failed() ? outFile.error() : errno;
    steps.reportWriteError();
    hostFailure("cannot write", (dirName + "/" + tempFileName).c_str(), why);
    return kExitFailure;
  };
  if (outFile.failed() || !outFile.finish(source.st_mode & 0777))
    return writeFailed();
  // Write protection stands for DOS's read-only attribute. The mode bit, not
  // access(): root may write anything, but the user asked for this file to
  // stay as it is.
  if ((source.st_mode & S_IWUSR) == 0) {
    std::printf("Error deleting source file: %s\n", inFileName);
    return kExitFailure;
  }
  if (!outFile.flush())
    return writeFailed();
  if (!outFile.renameOnto(baseName.c_str())) {
    const int why = errno;
    std::printf("Error renaming temp file to %s\n", inFileName);
    hostFailure("cannot rename onto", path.c_str(), why);
    return kExitFailure;
  }
  if (!flushDir(dir.fd)) {
    std::fprintf(stderr, "%s: cannot flush folder %s to disk: %s; %s holds the converted text\n", programName(),
                 dirName.c_str(), std::strerror(errno), inFileName);
    return kExitFailure;
  }
  std::puts("Complete.");
  return kExitOk;
}

} // namespace

Source::~Source() { close(); }

bool Source::open(const char* name, struct stat& status) {
  // O_NONBLOCK keeps a FIFO from holding up the open; a regular file ignores it.
  fd_ = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode))
    return true;
  close();
  return false;
}

void Source::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool Source::fill() {
  pos_ = len_ = 0;
  while (fd_ >= 0 && !failed_) {
    const ssize_t got = ::read(fd_, buf_, kChunk);
    if (got >= 0) {
      len_ = static_cast<size_t>(got);
      return got > 0;
    }
    failed_ = errno != EINTR;
    error_ = errno;
  }
  return false;
}

int Source::get() {
  if (pos_ == len_ && !fill())
    return -1;
  return buf_[pos_++];
}

bool Source::next(const uint8_t*& data, size_t& n, size_t max) {
  if (pos_ == len_ && !fill())
    return false;
  data = buf_ + pos_;
  n = std::min(len_ - pos_, max);
  pos_ += n;
  return true;
}

uint8_t* Output::drainForRoom(size_t n) {
  if (failed_ || (kChunk - len_ < n && !drain()))
    return nullptr;
  return buf_ + len_;
}

bool Output::drain() {
  size_t done = 0;
  while (done < len_ && !failed_) {
    const ssize_t put = ::write(fd_, buf_ + done, len_ - done);
    if (put > 0)
      done += static_cast<size_t>(put);
    else if (put == 0 || errno != EINTR) {
      failed_ = true;
      error_ = put == 0 ? EIO : errno;
    }
  }
  len_ = 0;
  return !failed_;
}

void Steps::reportWriteError() { std::printf("Error writing temporary output file: %s\n", tempFileName); }

int run(int argc, char* argv[], void (*usage)(), Steps& steps) {
  if (argc != 2) {
    usage();
    return kExitUsage;
  }
  char inFileName[kNameField];
  if (!copyName(inFileName, argv[1])) {
    std::fputs(kArgumentTooLong, stdout);
    return kExitUsage;
  }
  return inPlaceRewrite(inFileName, steps);
}

} // namespace eos::rewrite
