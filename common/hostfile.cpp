#include "hostfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

namespace {

// All n bytes, across interrupted and partial writes.
bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

} // namespace

bool AtomicFile::create(const char* target) {
  discard();
  replaced_ = false;
  std::string path = target;
  if (path.empty() || path.back() == '/') {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  // A new file gets what the umask leaves of 0666, as the kernel applies it.
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat st {};
  bool exists = ::lstat(target, &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // A link is followed to the file it names; a dangling one is replaced.
    exists = ::stat(target, &st) == 0;
    if (exists) {
      char* real = ::realpath(target, nullptr);
      if (real == nullptr)
        return false;
      path = real;
      std::free(real);
    }
  }
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return false;
    }
    if (::access(target, W_OK) != 0)
      return false;
    // The replacement keeps the permissions the file had.
    mode = st.st_mode & 0777;
    keepMode = true;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  target_ = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (dirFd_ < 0 || dir != dir_) {
    if (dirFd_ >= 0)
      ::close(dirFd_);
    // Opened for reading, as fsync needs; the names are then made relative
    // to it, so that the directory flushed is the one that holds them.
    dir_ = dir;
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dirFd_ < 0 || !makeTemp(mode) || (keepMode && ::fchmod(fd_, mode) != 0)) {
    const int why = errno;
    discard();
    errno = why;
    return false;
  }
  return true;
}

// "." and the target's name (short enough that the temporary name fits
// wherever the target name does), then the process id and a count, so that
// neither two runs nor two files of one run meet; a name left by a run that
// was killed is passed over.
bool AtomicFile::makeTemp(mode_t mode) {
  static const std::string run = "." + std::to_string(::getpid()) + ".";
  static unsigned serial = 0;
  const std::string prefix = "." + target_.substr(0, 200) + run;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = prefix + std::to_string(serial++);
    fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temp_ = name;
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  return false;
}

bool AtomicFile::write(const uint8_t* data, size_t n) {
  if (fd_ < 0)
    return false;
  if (used_ + n > buffer_.size() && !drain())
    return false;
  if (n > buffer_.size())
    return writeAll(fd_, data, n);
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
  return true;
}

bool AtomicFile::drain() {
  const bool ok = writeAll(fd_, buffer_.data(), used_);
  used_ = 0;
  return ok;
}

bool AtomicFile::commit() {
  if (fd_ < 0)
    return false;
  bool ok = drain() && ::fsync(fd_) == 0;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok || ::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) != 0) {
    const int why = errno;
    discard();
    errno = why;
    return false;
  }
  temp_.clear();
  replaced_ = true;
  // A file system that cannot flush a directory at all (EINVAL) has made
  // the rename as stable as it can.
  return ::fsync(dirFd_) == 0 || errno == EINVAL;
}

bool AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  used_ = 0;
  bool gone = true;
  if (!temp_.empty()) {
    gone = ::unlinkat(dirFd_, temp_.c_str(), 0) == 0;
    temp_.clear();
  }
  return gone;
}

AtomicFile::~AtomicFile() {
  discard();
  if (dirFd_ >= 0)
    ::close(dirFd_);
}

} // namespace eos
