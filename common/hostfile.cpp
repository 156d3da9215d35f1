#include "hostfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace eos {

namespace {

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

} // namespace

bool AtomicFile::create(const char* target) {
  discard();
  target_ = target;
  if (target_.empty() || target_.back() == '/')
    return false;
  mode_t mode = newFileMode();
  struct stat st {};
  if (::stat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode) || ::access(target, W_OK) != 0)
      return false;
    // The replacement keeps the permissions the file had.
    mode = st.st_mode & 0777;
    struct stat link {};
    if (::lstat(target, &link) == 0 && S_ISLNK(link.st_mode)) {
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(target, ec);
      if (ec)
        return false;
      target_ = real.string();
    }
  }
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  // Short enough that the temporary name fits wherever the target name does.
  const std::string base = target_.substr(slash == std::string::npos ? 0 : slash + 1, 200);
  temp_ = dir + "." + base + ".XXXXXX";
  int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd < 0) {
    temp_.clear();
    return false;
  }
  // mkostemp makes the file private; give it the mode the target gets.
  ::fchmod(fd, mode);
  fp_ = ::fdopen(fd, "wb");
  if (fp_ == nullptr) {
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  return true;
}

bool AtomicFile::write(const uint8_t* data, size_t n) {
  return fp_ != nullptr && std::fwrite(data, 1, n, fp_) == n;
}

bool AtomicFile::commit() {
  if (fp_ == nullptr)
    return false;
  bool ok = std::fflush(fp_) == 0 && ::fsync(::fileno(fp_)) == 0;
  ok = std::fclose(fp_) == 0 && ok;
  fp_ = nullptr;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) == 0) {
    temp_.clear();
    return true;
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  return false;
}

bool AtomicFile::discard() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    fp_ = nullptr;
  }
  if (temp_.empty())
    return true;
  const bool gone = ::unlink(temp_.c_str()) == 0;
  temp_.clear();
  return gone;
}

} // namespace eos
