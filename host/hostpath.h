// Where a host path's folder part ends and its name begins: after the last
// "/" on POSIX hosts; on Windows after the last "\", "/" or ":" (A:NAME is
// NAME in the current folder of drive A).
#pragma once

#include <cstddef>
#include <string_view>

namespace eos {

// The characters that end a path's folder part.
extern const char* const kPathSeparators;

// Whether the host's file names are the same in either case (Windows), so
// that a pattern's letters match names of either case, as DOS's search did.
extern const bool kNamesIgnoreCase;

// Whether the host keeps the file out of listings by an attribute of its
// own (Windows: hidden or system, as desktop.ini and Thumbs.db are); POSIX
// hosts hide a file by a name that begins with ".".
bool isHiddenFile(const char* path);

// The index of the first character of the path's name: 0 when it has no
// folder part.
inline size_t nameStart(std::string_view path) {
  const size_t last = path.find_last_of(kPathSeparators);
  return last == std::string_view::npos ? 0 : last + 1;
}

} // namespace eos
