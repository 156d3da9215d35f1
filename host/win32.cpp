/*
 * Turns Win32 failures into errno values and reads file identities from handles; failures here
 * pass through failWithLastError, so callers need only errno.
 */
#include "win32.h"

#include <cerrno>

namespace eos {

int errnoOf(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_INVALID_NAME:
  case ERROR_DIRECTORY:
    return ENOENT;
  // A file held by another process ends up as EACCES too; createTemp checks GetLastError itself to
  // tell the two apart.
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_NETWORK_ACCESS_DENIED:
  case ERROR_CURRENT_DIRECTORY:
    return EACCES;
  case ERROR_WRITE_PROTECT:
    return EROFS;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_BROKEN_PIPE:
  case ERROR_NO_DATA:
    return EPIPE;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_INVALID_HANDLE:
    return EBADF;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_NOT_SAME_DEVICE:
    return EXDEV;
  case ERROR_INVALID_PARAMETER:
    return EINVAL;
  // Unlisted codes, even ERROR_SUCCESS, give EIO, so a failure never leaves errno at 0.
  default:
    return EIO;
  }
}

bool failWithLastError() {
  // Call this before any other Win32 call, which could overwrite the last error.
  errno = errnoOf(GetLastError());
  return false;
}

bool fileIdOfHandle(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info {};
  if (!GetFileInformationByHandle(handle, &info))
    return failWithLastError();
  // Widened before the shift, since shifting 32 bits by 32 is undefined: high 1, low 2 gives
  // 0x100000002.
  id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

// Backup semantics lets a folder be opened too.
HANDLE openToLookAt(const char* path) {
  // Full sharing lets others read, write or delete meanwhile; the caller closes the handle.
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    failWithLastError();
  return h;
}

} // namespace eos
