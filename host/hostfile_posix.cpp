#include "hostfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

bool AtomicFile::create(const char* target) {
  discard();
  replaced_ = false;
  std::string path = target;
  // A name that ends in "/" names a folder: one that is there, or none.
  if (path.empty() || path.back() == '/') {
    struct stat folder {};
    errno = path.empty() || ::stat(target, &folder) != 0 ? ENOENT : S_ISDIR(folder.st_mode) ? EISDIR : ENOTDIR;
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
  if (dirFd_ < 0 || !makeTemp(mode) || (keepMode && ::fchmod(fd_, mode) != 0))
    return failed();
  return true;
}

int AtomicFile::openNew(const std::string& name, mode_t mode) {
  return ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

bool AtomicFile::flushTemp() { return ::fsync(fd_) == 0; }

bool AtomicFile::closeTemp() {
  const bool closed = fd_ < 0 || ::close(fd_) == 0;
  fd_ = -1;
  return closed;
}

bool AtomicFile::renameTemp() { return ::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) == 0; }

bool AtomicFile::removeTemp() { return ::unlinkat(dirFd_, temp_.c_str(), 0) == 0; }

// A file system that cannot flush a directory at all (EINVAL) has made the
// rename as stable as it can.
bool AtomicFile::flushFolder() { return ::fsync(dirFd_) == 0 || errno == EINVAL; }

AtomicFile::~AtomicFile() {
  discard();
  if (dirFd_ >= 0)
    ::close(dirFd_);
}

} // namespace eos
