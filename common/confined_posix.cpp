#include "confined.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace eos {

namespace {

// The work's output, where it finds it; the standard descriptors are
// /dev/null, and no other is open.
constexpr int kOutputFd = 3;

// The bytes of address space the process has mapped, where the host tells
// (Linux's /proc); -1 elsewhere, where memory is then not limited. The
// limit counts from there, so that a program that maps much at its start
// (the sanitizers' shadow) leaves its work the same room.
int64_t mappedBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  long long pages = 0;
  if (n <= 0 || std::sscanf(text, "%lld", &pages) != 1)
    return -1;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// Lowers a limit, never above what the program itself may reach.
void lower(int resource, int64_t soft, int64_t hard) {
  struct rlimit now {};
  if (::getrlimit(resource, &now) != 0)
    return;
  const auto cap = [&](int64_t value) {
    const rlim_t wanted = static_cast<rlim_t>(std::max<int64_t>(value, 0));
    return now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max);
  };
  const struct rlimit set {
    cap(soft), cap(hard)
  };
  ::setrlimit(resource, &set);
}

void closeAbove(int fd) {
#if EOS_HAVE_CLOSEFROM
  ::closefrom(fd + 1);
#else
  struct rlimit open {};
  const int last = ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(open.rlim_cur, INT_MAX))
                       : 65536;
  for (int other = fd + 1; other < last; ++other)
    ::close(other);
#endif
}

[[noreturn]] void runChild(const ConfinedLimits& limits, const std::function<bool(ConfinedOutput&)>& work, int out) {
  // The program's handlers (one removes its marked files) are not the
  // work's: a signal ends it as it would end any process.
  for (int sig = 1; sig < NSIG; ++sig)
    ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above the descriptors they are to become first.
  const int output = ::fcntl(out, F_DUPFD, kOutputFd + 1);
  const int null = ::open("/dev/null", O_RDWR);
  const int nothing = null >= 0 ? ::fcntl(null, F_DUPFD, kOutputFd + 1) : -1;
  if (output < 0 || nothing < 0)
    ::_exit(127);
  for (int standard = 0; standard < 3; ++standard)
    ::dup2(nothing, standard);
  ::dup2(output, kOutputFd);
  closeAbove(kOutputFd);
  lower(RLIMIT_CORE, 0, 0);
  lower(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 1);
  lower(RLIMIT_FSIZE, limits.fileSize, limits.fileSize);
  if (const int64_t mapped = mappedBytes(); mapped >= 0)
    lower(RLIMIT_AS, mapped + limits.memory, mapped + limits.memory);
  ConfinedOutput result(kOutputFd);
  ::_exit(work(result) ? 0 : 1);
}

std::string mebibytes(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

std::string seconds(int n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

// Why the work's end is no success, or empty when it is one.
std::string endOf(int status, const ConfinedLimits& limits) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "" : "ended with status " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status))
    return "ended in an unknown way";
  switch (const int sig = WTERMSIG(status)) {
  case SIGXCPU:
    return "ran past " + seconds(limits.cpuSeconds) + " of processor time";
  case SIGXFSZ:
    return "wrote a file past " + mebibytes(limits.fileSize);
  default:
    return std::string("crashed (") + strsignal(sig) + ")";
  }
}

} // namespace

bool ConfinedOutput::put(const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = ::write(fd_, bytes, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool runConfined(const ConfinedLimits& limits, const std::function<bool(ConfinedOutput&)>& work,
                 std::vector<uint8_t>& output, std::string& why) {
  using Clock = std::chrono::steady_clock;
  output.clear();
  int ends[2];
  if (::pipe(ends) != 0) {
    why = std::string("could not start (") + std::strerror(errno) + ")";
    return false;
  }
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    runChild(limits, work, ends[1]);
  }
  const int started = errno;
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    why = std::string("could not start (") + std::strerror(started) + ")";
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.wallSeconds);
  bool late = false;
  bool overflow = false;
  uint8_t chunk[64 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd ready{ends[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n <= 0)
      continue; // interrupted, or the time is up: the loop tells
    const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break; // its output has ended: so has the work, or it is ending
    if (output.size() + static_cast<size_t>(got) > limits.output) {
      overflow = true;
      break;
    }
    output.insert(output.end(), chunk, chunk + got);
  }
  ::close(ends[0]);
  if (late || overflow)
    ::kill(pid, SIGKILL);
  // A process whose output has ended is reaped within moments: the wait
  // yields to it first, then sleeps; one that lingers past the deadline is
  // ended.
  int status = 0;
  for (long round = 0;; ++round) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR) {
      why = std::string("could not be waited for (") + std::strerror(errno) + ")";
      return false;
    }
    if (done == 0 && Clock::now() > deadline && !late) {
      late = true;
      ::kill(pid, SIGKILL);
    }
    if (round < 100) {
      ::sched_yield();
      continue;
    }
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  if (late)
    why = "did not end within " + seconds(limits.wallSeconds);
  else if (overflow)
    why = "handed back more than " + std::to_string(limits.output) + " bytes";
  else
    why = endOf(status, limits);
  return why.empty();
}

} // namespace eos
