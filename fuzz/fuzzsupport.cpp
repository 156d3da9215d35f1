#include "fuzzsupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace eos::fuzz {

std::vector<uint8_t> imageFrom(const uint8_t* data, size_t size, size_t minSize) {
  std::vector<uint8_t> image(std::max(size, minSize), 0);
  std::copy_n(data, size, image.begin());
  return image;
}

int callMain(int (*main)(int, char**), std::initializer_list<const char*> args) {
  std::vector<std::string> copies(args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return main(static_cast<int>(copies.size()), argv.data());
}

const std::string& scratchDir(const char* base) {
  static const std::string dir = [base] {
    std::string tmpl = std::string(base) + "/fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    return tmpl;
  }();
  static const bool cleanup = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)cleanup;
  return dir;
}

void quietStdout() {
  static bool done = false;
  if (!done && std::freopen("/dev/null", "w", stdout) != nullptr)
    done = true;
}

} // namespace eos::fuzz
