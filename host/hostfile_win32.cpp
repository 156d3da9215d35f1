#include "hostfile.h"

#include "hostpath.h"
#include "win32.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>

namespace eos {

// The folder part of the target is kept as given (with its separator), so
// that the temporary file lies beside the target and the move stays on one
// volume. A read-only file is refused, as a file that may not be written is
// on other hosts; MoveFileEx would replace it all the same.
bool AtomicFile::create(const char* target) {
  discard();
  replaced_ = false;
  const std::string path = target;
  const size_t name = nameStart(path);
  const DWORD attributes = GetFileAttributesA(target);
  // A name that ends in a separator names a folder: one that is there, or none.
  if (name == path.size()) {
    errno = attributes == INVALID_FILE_ATTRIBUTES                ? ENOENT
            : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR
                                                           : ENOTDIR;
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      errno = EISDIR;
      return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      errno = EACCES;
      return false;
    }
  }
  dir_ = path.substr(0, name);
  target_ = path.substr(name);
  return makeTemp(0);
}

int AtomicFile::openNew(const std::string& name, mode_t) {
  return _open((dir_ + name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

// _commit is FlushFileBuffers.
bool AtomicFile::flushTemp() { return _commit(fd_) == 0; }

bool AtomicFile::closeTemp() {
  const bool closed = fd_ < 0 || _close(fd_) == 0;
  fd_ = -1;
  return closed;
}

bool AtomicFile::renameTemp() {
  return MoveFileExA((dir_ + temp_).c_str(), (dir_ + target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         failWithLastError();
}

bool AtomicFile::removeTemp() { return DeleteFileA((dir_ + temp_).c_str()) || failWithLastError(); }

// The move was written through: it returned once the rename was on the disk.
bool AtomicFile::flushFolder() { return true; }

AtomicFile::~AtomicFile() { discard(); }

} // namespace eos
