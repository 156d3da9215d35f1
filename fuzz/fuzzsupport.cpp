#include "fuzzsupport.h"

#include <algorithm>
#include <cstdio>
#include <string>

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

void quietStdout() {
  static bool done = false;
  if (!done && std::freopen("/dev/null", "w", stdout) != nullptr)
    done = true;
}

} // namespace eos::fuzz
