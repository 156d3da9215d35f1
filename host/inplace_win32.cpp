#include "inplace.h"

#include "win32.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace eos {

namespace {

std::string inFolder(const std::string& folder, const std::string& name) {
  // "A:" is the current folder of drive A, not its root.
  return folder.back() == ':' ? folder + name : folder + "\\" + name;
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                                                b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

} // namespace

// Links are left to the system, which follows them when the file is opened.
std::string rewriteTarget(const char* name) { return name; }

bool openRewriteSource(const char* path, RewriteSource& source) {
  source.fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  struct _stat64 st {};
  if (source.fd >= 0 && _fstat64(source.fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG &&
      fileIdOf(source.fd, source.id)) {
    // The read-only attribute stands where other hosts have the owner's
    // write bit; the new file is made with the folder's default access.
    const DWORD attributes = GetFileAttributesA(path);
    source.writeProtected = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
  }
  const int why = source.fd >= 0 ? EISDIR : errno;
  closeRewriteSource(source);
  errno = why;
  return false;
}

void closeRewriteSource(RewriteSource& source) {
  if (source.fd >= 0)
    _close(source.fd);
  source.fd = -1;
}

bool isOtherThanFile(const char* path) {
  struct _stat64 st {};
  return _stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG;
}

RewriteFolder::RewriteFolder(const std::string& folder, const char* tempName)
    : folder_(folder), temp_(inFolder(folder, tempName)) {}

RewriteFolder::~RewriteFolder() { discard(); }

bool RewriteFolder::opened() const {
  const DWORD attributes = GetFileAttributesA(folder_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return failWithLastError();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Names are the same in either case here.
bool RewriteFolder::isTemp(const std::string& baseName, const FileId& source) const {
  FileId temp;
  return sameName(inFolder(folder_, baseName), temp_) || (fileIdOf(temp_.c_str(), temp) && temp == source);
}

// The file is held by opening it without sharing: another run can neither
// open nor remove it while it exists, and a file left by a stopped run,
// which no one holds, is removed.
int RewriteFolder::createTemp() {
  busy_ = false;
  if (!DeleteFileA(temp_.c_str())) {
    const DWORD why = GetLastError();
    busy_ = why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION;
  }
  const HANDLE h = CreateFileA(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWithLastError();
    return -1;
  }
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(h);
    DeleteFileA(temp_.c_str());
    return -1;
  }
  made_ = true;
  return fd_;
}

bool RewriteFolder::finishTemp(unsigned) { return true; }

// _commit is FlushFileBuffers.
bool RewriteFolder::flushTemp() { return _commit(fd_) == 0; }

// The file is let go for the move, which must open it itself; the move is
// written through, so that the rename is on the disk when it returns.
bool RewriteFolder::renameTempOnto(const std::string& baseName) {
  _close(fd_);
  fd_ = -1;
  if (!MoveFileExA(temp_.c_str(), inFolder(folder_, baseName).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failWithLastError();
  made_ = false;
  return true;
}

bool RewriteFolder::flush() { return true; }

void RewriteFolder::discard() {
  if (fd_ >= 0)
    _close(fd_);
  fd_ = -1;
  if (made_)
    DeleteFileA(temp_.c_str());
  made_ = false;
}

} // namespace eos
