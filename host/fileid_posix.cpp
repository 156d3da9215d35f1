/*
 * Takes a file's identity from stat or fstat, both overloads sharing one conversion.
 */
#include "fileid.h"

#include <sys/stat.h>

namespace eos {

namespace {

FileId idOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

} // namespace

bool fileIdOf(const char* path, FileId& id) {
  struct stat st {};
  if (::stat(path, &st) != 0)
    return false;
  // Reached only on success, so a failed call leaves id as it was.
  id = idOf(st);
  return true;
}

bool fileIdOf(int fd, FileId& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  id = idOf(st);
  return true;
}

} // namespace eos
