// eosfs mounted through the kernel for a test: the image mounted at a folder
// by the built eosfs in a child process, and the programs that run beside
// it. Skipped where FUSE cannot mount.
#pragma once

#include "runner.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eos::testing {

// PATH with the built programs first, and TZ and HOME, so that a child sees
// local time as the test does.
std::map<std::string, std::string> hostEnv();

// bash -c script in cwd, under hostEnv.
RunResult shell(const std::string& script, const std::string& cwd);

// The path of fusermount3; empty when it is not installed.
std::string fusermount();

// Why eosfs cannot be mounted here; empty when it can.
std::string whyNoMount();

// The device a path lies on; 0 when it cannot be had. A mount point's
// differs from its parent's while it is mounted.
dev_t deviceOf(const std::string& path);

// Writes a file as a program would and closes it; 0 or the errno of the
// step that failed (on a mount, the close stores it).
int putFile(const std::string& path, const std::string& data);

// eosfs IMAGE DIR -f [options] in a child process, mounted until unmount()
// or the end of the scope.
class Mount {
public:
  Mount(const std::string& image, const std::string& dir, const std::vector<std::string>& options = {});
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool mounted() const { return mounted_; }
  // What eosfs printed.
  std::string log() const;
  // Sends eosfs a signal, as a user stopping it would.
  void signal(int sig);
  // eosfs's exit status once it has ended: unmounted with fusermount3 -u
  // if it is still mounted.
  int unmount();

private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  int status_ = -1;
};

} // namespace eos::testing
