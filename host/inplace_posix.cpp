#include "inplace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

namespace {

// Only a handle for the *at calls: search permission on the directory is enough.
#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

} // namespace

std::string rewriteTarget(const char* name) {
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

bool openRewriteSource(const char* path, RewriteSource& source) {
  // O_NONBLOCK keeps a FIFO from holding up the open; a regular file ignores it.
  source.fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (source.fd >= 0 && ::fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    source.mode = st.st_mode & 0777;
    // The mode bit, not access(): root may write anything, but the user
    // asked for this file to stay as it is.
    source.writeProtected = (st.st_mode & S_IWUSR) == 0;
    source.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
  }
  const int why = errno;
  closeRewriteSource(source);
  errno = why;
  return false;
}

void closeRewriteSource(RewriteSource& source) {
  if (source.fd >= 0)
    ::close(source.fd);
  source.fd = -1;
}

bool isOtherThanFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

RewriteFolder::RewriteFolder(const std::string& folder, const char* tempName)
    : folder_(folder), temp_(tempName), dirFd_(::open(folder.c_str(), kDirFlags)) {}

RewriteFolder::~RewriteFolder() {
  discard();
  if (dirFd_ >= 0)
    ::close(dirFd_);
}

bool RewriteFolder::opened() const { return dirFd_ >= 0; }

bool RewriteFolder::isTemp(const std::string& baseName, const FileId& source) const {
  if (baseName == temp_)
    return true;
  struct stat st {};
  return ::fstatat(dirFd_, temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == source;
}

namespace {

// The name still names the open file fd.
bool isNamed(int dirFd, const std::string& name, int fd) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A file left there is removed (never emptied: it may be a hard link to some
// other file) unless a run holds its lock; false when one does.
bool removeLeftOver(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return true;
  struct stat st {};
  bool free = true;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free && isNamed(dirFd, name, fd))
      ::unlinkat(dirFd, name.c_str(), 0);
  }
  ::close(fd);
  return free;
}

} // namespace

int RewriteFolder::createTemp() {
  if (dirFd_ < 0)
    return -1;
  busy_ = !removeLeftOver(dirFd_, temp_);
  fd_ = ::openat(dirFd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0)
    return -1;
  // Another run may have locked the new file, or even removed and made its
  // own, before the lock was taken: then the name is not ours to remove.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !isNamed(dirFd_, temp_, fd_)) {
    busy_ = true;
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  made_ = true;
  return fd_;
}

bool RewriteFolder::finishTemp(unsigned mode) { return ::fchmod(fd_, static_cast<mode_t>(mode)) == 0; }

// A file system may commit the rename before the data, and a power cut would
// then leave an empty or partial file in the source's place.
bool RewriteFolder::flushTemp() { return ::fsync(fd_) == 0; }

bool RewriteFolder::renameTempOnto(const std::string& baseName) {
  if (::renameat(dirFd_, temp_.c_str(), dirFd_, baseName.c_str()) != 0)
    return false;
  made_ = false;
  return true;
}

// Opened anew for reading, as the handle for the *at calls cannot be flushed.
bool RewriteFolder::flush() {
  const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool flushed = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return flushed;
}

// Removed before the close that ends the lock.
void RewriteFolder::discard() {
  if (made_)
    ::unlinkat(dirFd_, temp_.c_str(), 0);
  made_ = false;
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

} // namespace eos
