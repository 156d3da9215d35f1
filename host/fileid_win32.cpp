/*
 * Reads a file's identity through a handle.
 */
#include "fileid.h"

#include "win32.h"

#include <io.h>

namespace eos {

bool fileIdOf(const char* path, FileId& id) {
  const HANDLE h = openToLookAt(path);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  const bool ok = fileIdOfHandle(h, id);
  CloseHandle(h);
  return ok;
}

bool fileIdOf(int fd, FileId& id) {
  // The descriptor keeps owning this handle, so it is not closed here.
  return fileIdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
}

} // namespace eos
