#include "imagefile.h"

#include "win32.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

namespace eos {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// FILETIME counts 100 ns from 1601.
int64_t nanoseconds(const FILETIME& t) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000) * 100;
}

bool factsOfHandle(HANDLE h, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info {};
  if (!GetFileInformationByHandle(h, &info))
    return failWithLastError();
  const DWORD type = GetFileType(h);
  facts.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && type == FILE_TYPE_DISK;
  facts.device = facts.floppy = false;
  facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder"
               : type == FILE_TYPE_PIPE                                ? "a pipe"
               : type == FILE_TYPE_CHAR                                ? "a character device"
                                                                       : "a file";
  facts.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  facts.id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  facts.modified = facts.changed = nanoseconds(info.ftLastWriteTime);
  return true;
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED where {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return where;
}

bool lock(int fd, LockKind kind, DWORD flags) {
  OVERLAPPED whole = at(0);
  if (kind == LockKind::Exclusive)
    flags |= LOCKFILE_EXCLUSIVE_LOCK;
  return LockFileEx(handleOf(fd), flags, 0, MAXDWORD, MAXDWORD, &whole) || failWithLastError();
}

} // namespace

// Shared for reading, writing and deleting: the lock, not the sharing mode,
// keeps runs apart, and SQUEEZE may rename a new image over an open one.
int openImageFile(const char* path, bool forWriting) {
  const HANDLE h = CreateFileA(path, GENERIC_READ | (forWriting ? GENERIC_WRITE : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWithLastError();
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (forWriting ? _O_RDWR : _O_RDONLY) | _O_BINARY);
  if (fd < 0)
    CloseHandle(h);
  return fd;
}

void closeImageFile(int fd) { _close(fd); }

// Written through, so that the new name and size are on the disk when it
// returns.
bool createImageFile(const char* path, int64_t size) {
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return failWithLastError();
  LARGE_INTEGER end {};
  end.QuadPart = size;
  const bool sized = (SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h)) ||
                     failWithLastError();
  CloseHandle(h);
  if (!sized) {
    const int why = errno;
    DeleteFileA(path);
    errno = why;
  }
  return sized;
}


bool factsOf(int fd, FileFacts& facts) { return factsOfHandle(handleOf(fd), facts); }

bool factsOf(const char* path, FileFacts& facts) {
  const HANDLE h = openToLookAt(path);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  const bool ok = factsOfHandle(h, facts);
  CloseHandle(h);
  return ok;
}

int64_t readAt(int fd, void* data, size_t n, int64_t offset) {
  OVERLAPPED where = at(offset);
  DWORD got = 0;
  if (ReadFile(handleOf(fd), data, static_cast<DWORD>(n), &got, &where))
    return got;
  if (GetLastError() == ERROR_HANDLE_EOF)
    return 0;
  failWithLastError();
  return -1;
}

int64_t writeAt(int fd, const void* data, size_t n, int64_t offset) {
  OVERLAPPED where = at(offset);
  DWORD put = 0;
  if (WriteFile(handleOf(fd), data, static_cast<DWORD>(n), &put, &where))
    return put;
  failWithLastError();
  return -1;
}

bool flushFile(int fd) { return FlushFileBuffers(handleOf(fd)) || failWithLastError(); }

bool tryLockFile(int fd, LockKind kind) { return lock(fd, kind, LOCKFILE_FAIL_IMMEDIATELY); }

// LockFileEx cannot be told to give up after a while, so the wait is made
// of tries, often enough that a run goes on soon after the lock is free.
bool waitLockFile(int fd, LockKind kind, void (*waiting)(void*), void* context) {
  for (int tries = 0;; ++tries) {
    if (lock(fd, kind, LOCKFILE_FAIL_IMMEDIATELY))
      return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
      return false;
    if (tries == 50)
      waiting(context);
    Sleep(20);
  }
}

void unlockFile(int fd) {
  OVERLAPPED whole = at(0);
  UnlockFileEx(handleOf(fd), 0, MAXDWORD, MAXDWORD, &whole);
}

// The times of a change may be shared with one to come.
bool changeTimesAreDistinct(const std::string&) { return false; }

} // namespace eos
