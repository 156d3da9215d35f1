// Runs a built program as a user would: its own process, arguments, an
// environment of our choosing, a working directory; captures what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace eos::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1; // exit status; 128 + signal number when killed
};

// Conditions a run can be put under, to make host writes fail on purpose.
struct RunLimits {
  // Largest file the program may write, in bytes (a stand-in for a full
  // disk: a write past it fails); -1 for no limit.
  long fileSize = -1;
  // Permission bits bind even when the tests run as root: the program runs
  // without the capabilities that override them.
  bool permissionsBind = false;
};

// Whether RunLimits::permissionsBind can hold here: not for a root that may
// not drop capabilities (some containers).
bool permissionsCanBind();

// Path of a built program (CATALOG, FETCH, ...).
std::string toolPath(const std::string& name);

// The environment that makes a run log its flushes and renames to logPath
// (see syscalllog.cpp), one "fsync PATH" or "rename FROM TO" line each; add
// it to a run's environment.
std::map<std::string, std::string> syscallLogEnv(const std::string& logPath);

// The environment that preloads the same library with no log, so that a
// run can be killed or stopped at a call (EOS_KILL_AT, EOS_STOP_AT,
// EOS_STOP_EACH; see syscalllog.cpp).
std::map<std::string, std::string> stoppingEnv();

// Runs the program with only the given environment variables (plus PATH,
// unless env sets it), in cwd when given, its standard output sent to
// stdoutTo when given.
RunResult runTool(const std::string& name, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
                  const std::string& stdoutTo = "", const RunLimits& limits = {});

// The same for any executable, named by its path.
RunResult runExecutable(const std::string& exe, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
                        const std::string& stdoutTo = "", const RunLimits& limits = {});

// Starts exe in a child process with only the given environment (plus
// PATH, unless env sets it), standard input /dev/null, standard output to
// outPath (appended to with appendOut) and standard error to errPath (the
// same file where the two are one), in cwd when given, under the limits;
// its process id.
int spawn(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd, const std::string& outPath, const std::string& errPath, bool appendOut = false,
          const RunLimits& limits = {});
// A child's exit status from what waitpid gave: 128 + the signal when killed.
int statusOf(int wstatus);

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A program run in the background, so that a test can act while it runs: it
// can be stopped at a call (the syscall library preloaded, EOS_STOP_AT or
// EOS_STOP_EACH) and continued. Killed at the end of the scope if it is
// still running.
class Background {
public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Whether it stopped (at the call it was told), rather than ending.
  bool stopped();
  void resume();
  // Sends it a signal, as a user or the system ending it would.
  void signal(int sig);
  // Waits until it says, on standard error, that it waits for the image's
  // lock; false when it does not within ten seconds.
  bool waitsForTheLock() const;
  RunResult wait();

private:
  TempDir capture_;
  std::string out_, err_;
  int pid_ = -1;
  int status_ = -1;
};

// Names in a directory, sorted, dot-files included.
std::vector<std::string> listDir(const std::string& dir);

// Every entry of a directory with its content; anything but a regular file
// (a subdirectory, a link, a pipe) shows as empty.
std::map<std::string, std::string> readDir(const std::string& dir);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& content);
bool exists(const std::string& path);

} // namespace eos::testing
