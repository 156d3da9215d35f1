// The numeric-argument rule and the programs' argument checks on arbitrary
// text: the input, split at NUL bytes, is the argument list.
#include "catalog.h"
#include "erase.h"
#include "fetch.h"
#include "fuzzsupport.h"
#include "memorydrive.h"
#include "newvol.h"
#include "peek.h"
#include "tool.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The rule computed another way: 64-bit value, then its low 16 bits.
int16_t reference(const std::string& s) {
  size_t i = s.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos)
    return 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-')
    negative = s[i++] == '-';
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    v = (v * 10 + static_cast<uint64_t>(s[i] - '0')) & 0xFFFFFFFFu;
  if (negative)
    v = (0 - v) & 0xFFFFFFFFu;
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  std::vector<std::string> args{"PROGRAM"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  for (const auto& a : args)
    if (eos::parseNumber(a.c_str()) != reference(a))
      std::abort();

  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  eos::testing::MemoryDrive drive;
  eos::testing::ScopedSectorService use(drive);
  const int argc = static_cast<int>(args.size());
  eos::catalog::main(argc, argv.data());
  eos::peek::main(argc, argv.data());
  // The drive holds no directory, so FETCH stops before it writes anything.
  eos::fetch::main(argc, argv.data());
  eos::erase::main(argc, argv.data());
  // Only the test's drive is written: no image file may be made.
  ::unsetenv("EOS_DRIVE");
  eos::newvol::main(argc, argv.data());
  return 0;
}
