/*
 * Starts eosfs as a foreground child and judges from outside whether its mount came up, by
 * watching for the folder's device to change. The constructor spawns the child and polls, and
 * unmount() ends and reaps it, with the destructor as fallback. A negative status_ means the child
 * has not been reaped, and only then may pid_ be signalled or waited for.
 */
#include "mount.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace eos::testing {

std::map<std::string, std::string> hostEnv() {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"PATH", toolPath("") + ":" + (path ? path : "/usr/bin:/bin")}};
  for (const char* name : {"TZ", "HOME"})
    if (const char* value = std::getenv(name))
      env[name] = value;
  return env;
}

RunResult shell(const std::string& script, const std::string& cwd) {
  return runExecutable("/bin/bash", {"-c", script}, hostEnv(), cwd);
}

std::string fusermount() {
  const RunResult r = shell("command -v fusermount3", "/");
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

std::string whyNoMount() {
  if (!exists(toolPath("eosfs")))
    return "eosfs was not built (libfuse3 is not installed; scripts/deps.sh installs it)";
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  if (fusermount().empty())
    return "fusermount3 is not installed";
  return "";
}

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

int putFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return errno;
  // The file is closed even after a failed write, and an error from the close replaces the one
  // from the write.
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const int err = written ? 0 : errno;
  return ::close(fd) != 0 ? errno : err;
}

Mount::Mount(const std::string& image, const std::string& dir, const std::vector<std::string>& options)
    : dir_(dir), log_(dir + ".log") {
  std::vector<std::string> args{image, dir, "-f"};
  args.insert(args.end(), options.begin(), options.end());
  ::mkdir(dir.c_str(), 0755);
  // The log lies beside the folder because the mount would hide a file inside it.
  pid_ = spawn(toolPath("eosfs"), args, hostEnv(), "", log_, log_);
  // Mounted once the folder lies on another device than its parent.
  const dev_t parent = deviceOf(dir + "/..");
  // At most 1000 rounds with 10 ms sleeps, about ten seconds. After that mounted_ stays false
  // while the child may still be running.
  for (int i = 0; i < 1000 && !mounted_; ++i) {
    int wstatus = 0;
    // Ended before mounting: the status is kept here, so that neither signal() nor unmount()
    // touches a pid already reaped.
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return;
    }
    mounted_ = deviceOf(dir) != parent;
    if (!mounted_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Mount::~Mount() {
  if (status_ < 0)
    unmount();
}

std::string Mount::log() const { return readText(log_); }

void Mount::signal(int sig) {
  if (status_ < 0)
    ::kill(pid_, sig);
}

int Mount::unmount() {
  if (status_ >= 0)
    return status_;
  int wstatus = 0;
  // The child may have ended by itself, and this call then reaps it. Otherwise SIGTERM stands in
  // when nothing was mounted or fusermount3 fails, and the blocking wait collects the status.
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) {
    if (!mounted_ || runExecutable(fusermount(), {"-u", dir_}).status != 0)
      ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  mounted_ = false;
  return status_;
}

} // namespace eos::testing
