#include "hostfile.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace eos {

namespace {

// All n bytes, across interrupted and partial writes.
bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

} // namespace

// "." and the target's name (short enough that the temporary name fits
// wherever the target name does), then the process id and a count, so that
// neither two runs nor two files of one run meet; a name left by a run that
// was killed is passed over.
bool AtomicFile::makeTemp(mode_t mode) {
  static const std::string run = std::string(".").append(std::to_string(::getpid())).append(".");
  static unsigned serial = 0;
  const std::string prefix = std::string(".").append(target_.substr(0, 200)).append(run);
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = prefix + std::to_string(serial++);
    fd_ = openNew(name, mode);
    if (fd_ >= 0) {
      temp_ = name;
      mark_.mark(dir_ == "." ? "./" + name : dir_ + name);
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  return false;
}

bool AtomicFile::commit() {
  if (fd_ < 0)
    return false;
  bool ok = drain() && flushTemp();
  ok = closeTemp() && ok;
  if (!ok || !renameTemp())
    return failed();
  temp_.clear();
  mark_.clear();
  replaced_ = true;
  return flushFolder();
}

bool AtomicFile::discard() {
  closeTemp();
  used_ = 0;
  bool gone = true;
  if (!temp_.empty()) {
    gone = removeTemp();
    temp_.clear();
    mark_.clear();
  }
  return gone;
}

// Removes the temporary file, keeping errno for the caller.
bool AtomicFile::failed() {
  const int why = errno;
  discard();
  errno = why;
  return false;
}

bool AtomicFile::write(const uint8_t* data, size_t n) {
  if (fd_ < 0)
    return false;
  if (used_ + n > buffer_.size() && !drain())
    return false;
  if (n > buffer_.size())
    return writeAll(fd_, data, n);
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
  return true;
}

bool AtomicFile::drain() {
  const bool ok = writeAll(fd_, buffer_.data(), used_);
  used_ = 0;
  return ok;
}

} // namespace eos
