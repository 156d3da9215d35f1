/*
 * Scans one directory and keeps the regular files whose names fit a wildcard pattern. The name is
 * matched first, so stat runs only on names that fit. A directory that cannot be opened gives an
 * empty list, just as no match does.
 */
#include "hostsearch.h"

#include "hostpath.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace eos::stow {

namespace {

char folded(char c) { return kNamesIgnoreCase && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

bool matchName(const char* pattern, const char* name) {
  // On a mismatch, the last "*" takes one more character and matching resumes
  // after it: linear in practice, never exponential.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '?' || (*pattern != '*' && folded(*pattern) == folded(*name))) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star != nullptr) {
      // With "*.c" and "a.b.c", "c" fails on "b", so the star grows from "a" to "a.b".
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  // Stars left over match nothing: "ab*" fits "ab", but "ab?" does not.
  while (*pattern == '*')
    ++pattern;
  return *pattern == '\0';
}

std::vector<std::string> findHostFiles(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr)
    return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || !matchName(pattern.c_str(), e->d_name))
      continue;
    // No separator is added, so dir must be empty or end in one.
    const std::string path = dir + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !isHiddenFile(path.c_str()))
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace eos::stow
