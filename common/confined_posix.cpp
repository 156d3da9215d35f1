#include "confined.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Where a socket cannot be told not to raise SIGPIPE at each send, it is
// told once (SO_NOSIGPIPE).
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace eos {

namespace {

constexpr const char* kConfined = "--confined";

// The bytes of address space the process has mapped, where the host tells
// (Linux's /proc); -1 elsewhere, where memory is then not limited. The
// limit counts from there, so that a helper that maps much at its start
// (the sanitizers' shadow) has the same room as one that does not.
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

// Lowers a limit, never above what the process may reach.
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

void closeFrom(int fd) {
#if EOS_HAVE_CLOSEFROM
  ::closefrom(fd);
#else
  struct rlimit open {};
  const int last = ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(open.rlim_cur, INT_MAX))
                       : 65536;
  for (int other = fd; other < last; ++other)
    ::close(other);
#endif
}

std::string mebibytes(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

std::string seconds(int n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

// Why the helper's end is no success, or empty when it is one.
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

// A pipe's two ends above the standard descriptors, closed in the helper
// but for the one it is given; a socket pair where the program writes, so
// that a helper that stops reading fails the write instead of raising
// SIGPIPE in the program.
bool pipeAbove(int ends[2], bool forWriting) {
  int made[2];
  if ((forWriting ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, made) : ::pipe(made)) != 0)
    return false;
  for (int i = 0; i < 2; ++i) {
    ends[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 3);
    ::close(made[i]);
  }
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (forWriting && ends[1] >= 0)
    ::setsockopt(ends[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return ends[0] >= 0 && ends[1] >= 0;
}

// Starts the helper, its standard input and output the pipes' ends given,
// its standard error /dev/null, every signal as a new process has it, and
// no environment: it needs none, and a preloaded library is the program's.
pid_t start(const std::string& path, const std::vector<std::string>& args, int in, int out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  errno = failed;
  return failed == 0 ? pid : -1;
}

} // namespace

std::string helperPath(const char* name) {
  std::vector<std::string> folders;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string exe(self, static_cast<size_t>(n));
    const std::string folder = exe.substr(0, exe.rfind('/'));
    folders.push_back(folder);
    folders.push_back(folder + "/../libexec/adam-eos-tools");
  }
  folders.push_back(EOS_HELPER_DIR);
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + name;
    if (::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

bool runConfined(const ConfinedLimits& limits, const std::string& path, const std::vector<std::string>& args,
                 const std::vector<uint8_t>& input, std::vector<uint8_t>& output, std::string& why) {
  using Clock = std::chrono::steady_clock;
  output.clear();
  std::vector<std::string> all = {kConfined, std::to_string(limits.memory), std::to_string(limits.cpuSeconds),
                                  std::to_string(limits.fileSize)};
  all.insert(all.end(), args.begin(), args.end());
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  const bool piped = pipeAbove(in, true) && pipeAbove(out, false);
  const pid_t pid = piped ? start(path, all, in[0], out[1]) : -1;
  const int started = errno;
  for (int fd : {in[0], out[1]})
    if (fd >= 0)
      ::close(fd);
  if (pid < 0) {
    for (int fd : {in[1], out[0]})
      if (fd >= 0)
        ::close(fd);
    why = std::string("could not start (") + std::strerror(started) + ")";
    return false;
  }
  // Its input is written as it reads it, while its output is read.
  size_t sent = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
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
    pollfd ready[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(ready, in[1] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0)
      continue; // interrupted, or the time is up: the loop tells
    if (in[1] >= 0 && (ready[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = ::send(in[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0)
        sent += static_cast<size_t>(put);
      // All given, or no longer taken: the helper sees its input end.
      if (sent == input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if ((ready[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
      continue;
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break; // its output has ended: so has the helper, or it is ending
    if (output.size() + static_cast<size_t>(got) > limits.output) {
      overflow = true;
      break;
    }
    output.insert(output.end(), chunk, chunk + got);
  }
  for (int fd : {in[1], out[0]})
    if (fd >= 0)
      ::close(fd);
  if (late || overflow)
    ::kill(pid, SIGKILL);
  // A helper whose output has ended is reaped within moments: the wait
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

int confineSelf(int argc, char* argv[]) {
  constexpr int kFirst = 5;
  if (argc < kFirst || std::strcmp(argv[1], kConfined) != 0)
    return 0;
  closeFrom(3);
  const int64_t memory = std::strtoll(argv[2], nullptr, 10);
  const int cpu = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const int64_t fileSize = std::strtoll(argv[4], nullptr, 10);
  lower(RLIMIT_CORE, 0, 0);
  lower(RLIMIT_CPU, cpu, cpu + 1);
  lower(RLIMIT_FSIZE, fileSize, fileSize);
  if (const int64_t mapped = mappedBytes(); mapped >= 0)
    lower(RLIMIT_AS, mapped + memory, mapped + memory);
  return kFirst;
}

} // namespace eos
