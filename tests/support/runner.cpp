/*
 * Runs programs as child processes with their output sent to files, and reads those files back for
 * the caller. Both runExecutable and Background start the child through spawn, wait for it with
 * waitpid and turn the result into one number with statusOf. Background splits this up, so that a
 * test can stop, resume or signal the child in between; its status_ is negative until the child is
 * reaped. The captured files live in a temporary directory, so they must be read before that is
 * removed.
 */
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace eos::testing {

namespace {

// No file a test or a program it runs writes may pass this: a program that
// loops while it writes is ended by SIGXFSZ instead of filling the disk.
// The largest a test means to write is a few megabytes.
constexpr rlim_t kLargestFile = 256 << 20;
// Set during static initialisation, so that children inherit the limit through fork and exec. Only
// the soft limit changes; one already at or below 256 MiB is kept.
[[maybe_unused]] const bool capped = [] {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kLargestFile)
    return true; // lower already
  limit.rlim_cur = kLargestFile;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}();

} // namespace

// Permissions bind any user but root. For root the drop is tried in a forked child, because a
// capability dropped from the bounding set cannot be put back in this process. A failed fork
// counts as no.
bool permissionsCanBind() {
  if (::geteuid() != 0)
    return true;
  pid_t pid = ::fork();
  if (pid < 0)
    return false;
  if (pid == 0)
    ::_exit(::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 ? 0 : 1);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::string toolPath(const std::string& name) { return std::string(EOS_TOOL_DIR) + "/" + name; }

std::map<std::string, std::string> syscallLogEnv(const std::string& logPath) {
  return {{"LD_PRELOAD", EOS_SYSCALL_LOG_LIB}, {"EOS_SYSCALL_LOG", logPath}};
}

std::map<std::string, std::string> stoppingEnv() { return {{"LD_PRELOAD", EOS_SYSCALL_LOG_LIB}}; }

RunResult runTool(const std::string& name, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd,
                  const std::string& stdoutTo, const RunLimits& limits) {
  return runExecutable(toolPath(name), args, env, cwd, stdoutTo, limits);
}

int spawn(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd, const std::string& outPath, const std::string& errPath, bool appendOut,
          const RunLimits& limits) {
  // The child gets PATH and what env names, nothing else of this process's environment. A PATH in
  // env replaces the inherited one.
  std::map<std::string, std::string> vars;
  if (const char* path = std::getenv("PATH"))
    vars["PATH"] = path;
  for (const auto& [k, v] : env)
    vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars)
    envStrings.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once envStrings is full, since growing the vector could move the
  // strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : envStrings)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // From here on the code runs in the child. Failures must leave through _exit, which skips the
    // parent's exit handlers and buffered output; the caller sees them as status 127.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | (appendOut ? 0 : O_TRUNC), 0644);
    // With one path for both streams the descriptor is shared, and so is its offset. Two separate
    // opens would let the streams overwrite each other.
    int err = errPath == outPath ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      ::_exit(127);
    // Changed after the opens, so relative output paths count from the caller's directory, while a
    // relative exe counts from cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    // A negative size means no extra limit; zero is a real one.
    if (limits.fileSize >= 0) {
      // A write past the limit then fails with EFBIG instead of killing the run.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{static_cast<rlim_t>(limits.fileSize), static_cast<rlim_t>(limits.fileSize)};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
        ::_exit(127);
    }
    // Dropped from the bounding set, they are gone from the program after exec.
    // Where that is refused, permissionsCanBind tells the tests.
    if (limits.permissionsBind) {
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// An exit with 3 gives 3; death by SIGSEGV, signal 11, gives 128 + 11 = 139.
int statusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

RunResult runExecutable(const std::string& exe, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& cwd,
                        const std::string& stdoutTo, const RunLimits& limits) {
  TempDir capture;
  const std::string outPath = stdoutTo.empty() ? capture / "out" : stdoutTo, errPath = capture / "err";
  const int pid = spawn(exe, args, env, cwd, outPath, errPath, !stdoutTo.empty(), limits);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.status = statusOf(wstatus);
  // Output sent to the caller's own path is not read back, so out stays empty then.
  r.out = stdoutTo.empty() ? readText(outPath) : "";
  r.err = readText(errPath);
  return r;
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& cwd)
    : out_(capture_ / "out"), err_(capture_ / "err"),
      pid_(spawn(toolPath(program), args, env, cwd, out_, err_)) {}

// A child not yet reaped is killed and waited for, so none outlives the object. After reaping, the
// pid could belong to another process and is left alone.
Background::~Background() {
  if (status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    wait();
  }
}

// Blocks until the child stops or ends. If it ended, this call has reaped it, so the status is
// stored for wait(), and stopped() must not be called again.
bool Background::stopped() {
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(wstatus))
    return true;
  status_ = statusOf(wstatus);
  return false;
}

void Background::resume() { ::kill(pid_, SIGCONT); }

void Background::signal(int sig) { ::kill(pid_, sig); }

// Polls the captured stderr while the child runs, for about ten seconds. A child that ends without
// the message still costs the full time.
bool Background::waitsForTheLock() const {
  for (int i = 0; i < 1000; ++i) {
    if (readText(err_).find(": waiting for another program using ") != std::string::npos)
      return true;
    ::usleep(10000);
  }
  return false;
}

// A stopped child must be resumed first, as this waitpid does not return for a stop. Calling again
// gives the stored status.
RunResult Background::wait() {
  if (status_ < 0) {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(wstatus);
  }
  return {readText(out_), readText(err_), status_};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "eostest.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place, so the path is taken only now.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> readDir(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    // Not through a link, and never a pipe, whose open would wait for a writer.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
    entries[name] = regular ? readText(path) : "";
  }
  return entries;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, just like an empty one.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace eos::testing
