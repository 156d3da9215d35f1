// Preloaded into a program under test (LD_PRELOAD), this logs the calls that
// make host files durable and replace them, one line each, to the file that
// EOS_SYSCALL_LOG names:
//   fsync PATH          (fdatasync too; PATH is what the descriptor names)
//   rename FROM TO      (renameat and renameat2 too, their paths as given)
// so that a test sees the order of flushes and renames in the real system
// calls, whatever code made them. When EOS_FAIL_READ is set, every read of a
// file whose path ends with it fails with EIO, as a damaged disk's would.
//
// EOS_KILL_AT and EOS_STOP_AT stop a run just before one of the calls that
// change files (write, pwrite, fsync, fdatasync, rename, renameat,
// renameat2, unlink, unlinkat): a number n is the n-th of them, a name
// ("write", "fsync", "rename", "unlink") the first of its kind. The run is
// then killed (SIGKILL) or stopped (SIGSTOP, to be continued by the test).
// EOS_STOP_EACH=lock stops it before every call that takes a record lock
// (fcntl setting a read or write lock, waiting or not).
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

void logLine(const std::string& line) {
  const char* path = std::getenv("EOS_SYSCALL_LOG");
  if (path == nullptr)
    return;
  const int saved = errno;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = line + "\n";
    // The library's own write, not counted by interruptBefore.
    static const auto realWrite = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
    (void)!realWrite(fd, text.data(), text.size());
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

// Counts a call that changes files, of the given kind, and kills or stops
// the run before it when EOS_KILL_AT or EOS_STOP_AT names it.
void interruptBefore(const char* kind) {
  static long calls = 0;
  ++calls;
  for (const auto& [variable, sig] : {std::pair{"EOS_KILL_AT", SIGKILL}, std::pair{"EOS_STOP_AT", SIGSTOP}}) {
    const char* at = std::getenv(variable);
    if (at == nullptr || *at == '\0')
      continue;
    char* end = nullptr;
    const long n = std::strtol(at, &end, 10);
    static bool stopped = false; // a stop at a name is for its first call only
    const bool named = *end != '\0' && std::strcmp(at, kind) == 0 && !stopped;
    if ((*end == '\0' && n == calls) || named) {
      stopped = true;
      ::raise(sig);
    }
  }
}

// fcntl by its real name, a run told to stop before each lock it takes
// stopped first.
int lockingFcntl(const char* name, int fd, int cmd, void* arg) {
  const char* each = std::getenv("EOS_STOP_EACH");
  bool setting = cmd == F_SETLK || cmd == F_SETLKW;
#ifdef F_OFD_SETLK
  setting = setting || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
#endif
  if (each != nullptr && std::strcmp(each, "lock") == 0 && setting &&
      static_cast<const struct flock*>(arg)->l_type != F_UNLCK)
    ::raise(SIGSTOP);
  return next<int (*)(int, int, void*)>(name)(fd, cmd, arg);
}

} // namespace

extern "C" {

// fcntl's third argument is an int or a pointer; both pass on as a pointer's bits.
int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return lockingFcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return lockingFcntl("fcntl64", fd, cmd, arg);
}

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

ssize_t write(int fd, const void* buffer, size_t n) {
  interruptBefore("write");
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, n);
}

ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
  interruptBefore("write");
  return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buffer, n, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t n, off64_t offset) {
  interruptBefore("write");
  return next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, buffer, n, offset);
}

int unlink(const char* path) {
  interruptBefore("unlink");
  return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
  interruptBefore("unlink");
  return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int fsync(int fd) {
  interruptBefore("fsync");
  logLine("fsync " + fdPath(fd));
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  interruptBefore("fsync");
  logLine("fsync " + fdPath(fd));
  return next<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
  interruptBefore("rename");
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  interruptBefore("rename");
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  interruptBefore("rename");
  logLine(std::string("rename ") + from + " " + to);
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
}

} // extern "C"
