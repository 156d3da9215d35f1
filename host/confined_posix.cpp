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


// A pipe's two ends above the standard descriptors, closed in the helper
// but for the one it is given; a socket pair where the program writes, so
// that a helper that has ended fails the write instead of raising SIGPIPE
// in the program.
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

// All n bytes, to the helper's socket or, in the helper, to its output.
bool putAll(int fd, const void* data, size_t n, bool socket) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t done = socket ? ::send(fd, bytes, n, MSG_NOSIGNAL) : ::write(fd, bytes, n);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads what has come, up to n bytes, waiting until the deadline at most:
// the bytes read, 0 at the end of the input, -1 at an error or at the
// deadline (late then set).
ssize_t takeSome(int fd, void* data, size_t n, Clock::time_point deadline, bool& late) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      return -1;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0)
      continue; // interrupted, or the time is up: the loop tells
    const ssize_t got = ::read(fd, data, n);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

// Reads n bytes, as takeSome; false at the end of the input, at an error or
// at the deadline.
bool takeAll(int fd, void* data, size_t n, Clock::time_point deadline, bool& late) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t got = takeSome(fd, bytes, n, deadline, late);
    if (got <= 0)
      return false;
    bytes += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// How a piece of work ended, as the helper tells the program.
enum class Outcome : int32_t { Exited, Signaled, Late, Overflow, Unstarted };

struct Ending {
  Outcome outcome;
  int32_t code; // the exit status, the signal, or errno
};

// Why an ending is no success, or empty when it is one.
std::string reasonOf(const Ending& end, const ConfinedLimits& limits) {
  switch (end.outcome) {
  case Outcome::Exited:
    return end.code == 0 ? "" : "ended with status " + std::to_string(end.code);
  case Outcome::Signaled:
    if (end.code == SIGXCPU)
      return "ran past " + seconds(limits.cpuSeconds) + " of processor time";
    if (end.code == SIGXFSZ)
      return "wrote a file past " + mebibytes(limits.fileSize);
    return std::string("crashed (") + strsignal(end.code) + ")";
  case Outcome::Late:
    return "did not end within " + seconds(limits.wallSeconds);
  case Outcome::Overflow:
    return "handed back more than " + std::to_string(limits.output) + " bytes";
  case Outcome::Unstarted:
    return std::string("could not start (") + std::strerror(end.code) + ")";
  }
  return "ended in an unknown way";
}

// The limits travel as the helper's arguments after kConfined.
constexpr int kLimitArgs = 6;

// In the helper: one piece of work in a process of its own, its output
// taken.
Ending runOne(const ConfinedLimits& limits, ConfinedWork work, const std::vector<std::string>& args,
              const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  output.clear();
  int ends[2];
  if (::pipe(ends) != 0)
    return {Outcome::Unstarted, errno};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int failed = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return {Outcome::Unstarted, failed};
  }
  if (pid == 0) {
    // Its output the pipe, its input nothing: the helper's own input is
    // the program's channel.
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
    lower(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 1);
    lower(RLIMIT_FSIZE, limits.fileSize, limits.fileSize);
    if (const int64_t mapped = mappedBytes(); mapped >= 0)
      lower(RLIMIT_AS, mapped + limits.memory, mapped + limits.memory);
    ::_exit(work(args, input));
  }
  ::close(ends[1]);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.wallSeconds);
  bool late = false;
  bool overflow = false;
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = takeSome(ends[0], chunk, sizeof chunk, deadline, late);
    if (got <= 0)
      break; // its output has ended (so has the work, or it is ending), or the time is up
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
    if (done < 0 && errno != EINTR)
      return {Outcome::Unstarted, errno};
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
    return {Outcome::Late, 0};
  if (overflow)
    return {Outcome::Overflow, 0};
  if (WIFSIGNALED(status))
    return {Outcome::Signaled, WTERMSIG(status)};
  return {Outcome::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A piece of work as the program sends it: the number of arguments, each
// argument's length and bytes, the input's length and bytes.
std::vector<uint8_t> request(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> bytes;
  const auto add = [&](const void* data, size_t n) {
    const auto* from = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), from, from + n);
  };
  const uint32_t count = static_cast<uint32_t>(args.size());
  add(&count, sizeof count);
  for (const std::string& arg : args) {
    const uint32_t length = static_cast<uint32_t>(arg.size());
    add(&length, sizeof length);
    add(arg.data(), arg.size());
  }
  const uint64_t length = input.size();
  add(&length, sizeof length);
  add(input.data(), input.size());
  return bytes;
}

// In the helper: the next piece of work; false at the end of its input, or
// at one that no program sends.
bool nextRequest(const ConfinedLimits& limits, std::vector<std::string>& args, std::vector<uint8_t>& input) {
  constexpr uint32_t kMostArgs = 16;
  constexpr uint32_t kLongestArg = 4096;
  const Clock::time_point never = Clock::time_point::max();
  bool late = false;
  uint32_t count = 0;
  if (!takeAll(0, &count, sizeof count, never, late) || count > kMostArgs)
    return false;
  args.assign(count, "");
  for (std::string& arg : args) {
    uint32_t length = 0;
    if (!takeAll(0, &length, sizeof length, never, late) || length > kLongestArg)
      return false;
    arg.resize(length);
    if (!takeAll(0, arg.data(), length, never, late))
      return false;
  }
  uint64_t length = 0;
  if (!takeAll(0, &length, sizeof length, never, late) || length > limits.input)
    return false;
  input.resize(length);
  return takeAll(0, input.data(), input.size(), never, late);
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

// Started with every signal as a new process has it, its standard error
// /dev/null, and no environment but a HOME that names no folder: it needs
// none, a preloaded library is the program's, and without a HOME the C
// library would load the name service to find one at each piece of work.
bool ConfinedHelper::start(std::string& why) {
  const std::vector<std::string> all = {path_,
                                        kConfined,
                                        std::to_string(limits_.memory),
                                        std::to_string(limits_.cpuSeconds),
                                        std::to_string(limits_.wallSeconds),
                                        std::to_string(limits_.fileSize),
                                        std::to_string(limits_.input),
                                        std::to_string(limits_.output)};
  std::vector<char*> argv;
  for (const std::string& arg : all)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char home[] = "HOME=/nonexistent";
  char* envp[] = {home, nullptr};
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  int failed = pipeAbove(in, true) && pipeAbove(out, false) ? 0 : errno;
  pid_t pid = -1;
  if (failed == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    failed = posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  for (int fd : {in[0], out[1]})
    if (fd >= 0)
      ::close(fd);
  if (failed != 0) {
    for (int fd : {in[1], out[0]})
      if (fd >= 0)
        ::close(fd);
    why = std::string("could not start (") + std::strerror(failed) + ")";
    return false;
  }
  pid_ = pid;
  to_ = in[1];
  from_ = out[0];
  return true;
}

void ConfinedHelper::stop() {
  ::close(to_);
  ::close(from_);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = to_ = from_ = -1;
}

bool ConfinedHelper::run(const std::vector<std::string>& args, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& output, std::string& why) {
  output.clear();
  if (input.size() > limits_.input) {
    why = "was given more than " + std::to_string(limits_.input) + " bytes";
    return false;
  }
  const std::vector<uint8_t> bytes = request(args, input);
  // A helper that has ended since its last work (killed, say) refuses the
  // next at once, and is started again.
  bool sent = pid_ >= 0 && putAll(to_, bytes.data(), bytes.size(), true);
  if (!sent) {
    if (pid_ >= 0)
      stop();
    if (!start(why))
      return false;
    sent = putAll(to_, bytes.data(), bytes.size(), true);
  }
  // The helper ends the work at its own deadline; this one, later, ends a
  // helper that no longer answers.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits_.wallSeconds + 10);
  bool late = false;
  int32_t ending[2] = {};
  uint64_t length = 0;
  const bool answered = sent && takeAll(from_, ending, sizeof ending, deadline, late) &&
                        takeAll(from_, &length, sizeof length, deadline, late) && length <= limits_.output;
  if (answered)
    output.resize(length);
  if (!answered || !takeAll(from_, output.data(), output.size(), deadline, late)) {
    stop();
    why = late ? "did not end within " + seconds(limits_.wallSeconds) : "ended with its helper";
    return false;
  }
  why = reasonOf(Ending{static_cast<Outcome>(ending[0]), ending[1]}, limits_);
  return why.empty();
}

bool handBack(const void* data, size_t n) { return putAll(1, data, n, false); }

int serveConfined(int argc, char* argv[], ConfinedWork work) {
  if (argc != 2 + kLimitArgs || std::strcmp(argv[1], kConfined) != 0)
    return 2;
  ConfinedLimits limits;
  limits.memory = std::strtoll(argv[2], nullptr, 10);
  limits.cpuSeconds = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  limits.wallSeconds = static_cast<int>(std::strtol(argv[4], nullptr, 10));
  limits.fileSize = std::strtoll(argv[5], nullptr, 10);
  limits.input = static_cast<size_t>(std::strtoull(argv[6], nullptr, 10));
  limits.output = static_cast<size_t>(std::strtoull(argv[7], nullptr, 10));
  closeFrom(3);
  lower(RLIMIT_CORE, 0, 0);
  std::vector<std::string> args;
  std::vector<uint8_t> input, output;
  while (nextRequest(limits, args, input)) {
    const Ending end = runOne(limits, work, args, input, output);
    const int32_t ending[2] = {static_cast<int32_t>(end.outcome), end.code};
    const uint64_t length = output.size();
    if (!putAll(1, ending, sizeof ending, false) || !putAll(1, &length, sizeof length, false) ||
        !putAll(1, output.data(), output.size(), false))
      return 1;
  }
  return 0;
}

} // namespace eos
