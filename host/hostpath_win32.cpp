/*
 * Supplies the Windows path rules and hidden-file test.
 */
#include "hostpath.h"

#include <windows.h>

namespace eos {

const char* const kPathSeparators = "\\/:";
const bool kNamesIgnoreCase = true;

bool isHiddenFile(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  // The failure value has all bits set, so unchecked it would pass as hidden.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

} // namespace eos
