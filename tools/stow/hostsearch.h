// The host directory search: the files of one directory whose names match a
// pattern with the wildcards "*" and "?".
#pragma once

#include <string>
#include <vector>

namespace eos::stow {

// "*" matches any run of characters, dots included, "?" any one character;
// every other character matches itself (in either case where the host's
// names are the same in either case).
bool matchName(const char* pattern, const char* name);

// The regular files in dir ("" for the current directory) whose names match
// pattern, a symbolic link to a regular file included; names beginning with
// "." are left out, and those the host hides by an attribute. In byte order
// of their names.
std::vector<std::string> findHostFiles(const std::string& dir, const std::string& pattern);

} // namespace eos::stow
