// What the fuzz targets share: running a program's routines in process on an
// image made from the input, with its output thrown away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace eos::fuzz {

// The input laid over a zero image of at least `minSize` bytes.
std::vector<uint8_t> imageFrom(const uint8_t* data, size_t size, size_t minSize);

// Calls a program's main with the given arguments (argv[0] included).
int callMain(int (*main)(int, char**), std::initializer_list<const char*> args);

// Sends stdout to /dev/null once, so that the programs' output costs little.
void quietStdout();

// A scratch directory made once per process under base (as "base/fuzz.XXXXXX")
// and removed with its contents when the process ends.
const std::string& scratchDir(const char* base);

} // namespace eos::fuzz
