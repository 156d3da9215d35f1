#include "imagefile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace eos {

namespace {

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

// The major number of Linux's floppy drives (/dev/fd0, /dev/fd1).
constexpr unsigned kFloppyMajor = 2;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

void factsFrom(const struct stat& st, FileFacts& facts) {
  facts.regular = S_ISREG(st.st_mode);
  facts.device = S_ISBLK(st.st_mode);
  facts.floppy = facts.device && major(st.st_rdev) == kFloppyMajor;
  facts.kind = S_ISREG(st.st_mode)    ? "a file"
               : S_ISDIR(st.st_mode)  ? "a folder"
               : S_ISFIFO(st.st_mode) ? "a FIFO"
               : S_ISSOCK(st.st_mode) ? "a socket"
               : S_ISCHR(st.st_mode)  ? "a character device"
               : S_ISBLK(st.st_mode)  ? "a block device"
                                      : "not a file";
  facts.size = st.st_size;
  facts.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  facts.modified = nanoseconds(st.st_mtim);
  facts.changed = nanoseconds(st.st_ctim);
}

struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

short typeOf(LockKind kind) { return kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK; }

} // namespace

int openImageFile(const char* path, bool forWriting) {
  const int fd = ::open(path, (forWriting ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void closeImageFile(int fd) { ::close(fd); }

bool createImageFile(const char* path, int64_t size) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  const int why = errno;
  ::close(fd);
  if (!sized) {
    ::unlink(path);
    errno = why;
    return false;
  }
  // The new name must reach stable storage too, not only the file's blocks.
  const std::string name = path;
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}


bool factsOf(int fd, FileFacts& facts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  factsFrom(st, facts);
  // lseek, not st_size: it gives a block device's size too.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  facts.size = end < 0 ? 0 : end;
  return true;
}

bool factsOf(const char* path, FileFacts& facts) {
  struct stat st {};
  if (::stat(path, &st) != 0)
    return false;
  factsFrom(st, facts);
  return true;
}

int64_t readAt(int fd, void* data, size_t n, int64_t offset) {
  ssize_t got;
  while ((got = ::pread(fd, data, n, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  return got;
}

int64_t writeAt(int fd, const void* data, size_t n, int64_t offset) {
  ssize_t put;
  while ((put = ::pwrite(fd, data, n, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  return put;
}

bool flushFile(int fd) { return ::fsync(fd) == 0; }

bool tryLockFile(int fd, LockKind kind) {
  struct flock fl = wholeFile(typeOf(kind));
  return ::fcntl(fd, kSetLock, &fl) == 0;
}

// The alarm interrupts the first wait, which then says so.
bool waitLockFile(int fd, LockKind kind, void (*waiting)(void*), void* context) {
  struct flock fl = wholeFile(typeOf(kind));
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
  int result;
  while ((result = ::fcntl(fd, kWaitLock, &fl)) != 0 && errno == EINTR) {
    if (!said)
      waiting(context);
    said = true;
  }
  const int lockErrno = errno;
  ::alarm(0);
  ::sigaction(SIGALRM, &saved, nullptr);
  errno = lockErrno;
  return result == 0;
}

void unlockFile(int fd) {
  struct flock fl = wholeFile(F_UNLCK);
  ::fcntl(fd, kSetLock, &fl);
}

// Two writes to a nameless file beside it, each looked at, never share a
// change time where the file system gives fine-grained change times.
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
               ::fstat(fd, &second) == 0 &&
               !(first.st_ctim.tv_sec == second.st_ctim.tv_sec && first.st_ctim.tv_nsec == second.st_ctim.tv_nsec);
  }
  ::close(fd);
  return distinct;
#else
  (void)path;
  return false;
#endif
}

} // namespace eos
