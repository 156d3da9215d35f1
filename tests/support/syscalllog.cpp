// Preloaded into a program under test (LD_PRELOAD), this logs the calls that
// make host files durable and replace them, one line each, to the file that
// EOS_SYSCALL_LOG names:
//   fsync PATH          (fdatasync too; PATH is what the descriptor names)
//   rename FROM TO      (renameat and renameat2 too, their paths as given)
// so that a test sees the order of flushes and renames in the real system
// calls, whatever code made them. When EOS_FAIL_READ is set, every read of a
// file whose path ends with it fails with EIO, as a damaged disk's would.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

void logLine(const std::string& line) {
  const char* path = std::getenv("EOS_SYSCALL_LOG");
  if (path == nullptr)
    return;
  const int saved = errno;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  errno = saved;
}

std::string fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

template <typename F> F next(const char* name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t n) {
  const char* failing = std::getenv("EOS_FAIL_READ");
  if (failing != nullptr) {
    const std::string path = fdPath(fd);
    const size_t len = std::strlen(failing);
    if (path.size() >= len && path.compare(path.size() - len, len, failing) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, n);
}

int fsync(int fd) {
  logLine("fsync " + fdPath(fd));
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  logLine("fsync " + fdPath(fd));
  return next<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
}

} // extern "C"
