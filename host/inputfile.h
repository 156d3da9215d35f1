// A host file opened for binary reading, closed when it goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

namespace eos {

struct FileCloser {
  void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Empty when the file cannot be opened.
inline InputFile openInput(const char* path) { return InputFile(std::fopen(path, "rb")); }

} // namespace eos
