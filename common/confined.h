// Work done by a helper program in a process of its own, so that a fault in
// it (a crash, a loop without end, memory or files that grow without end)
// ends that process and comes back as a reason, while the program goes on.
// The helper is given its input on its standard input and hands back bytes
// on its standard output; it sees none of the program's open files, and
// none of its terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eos {

struct ConfinedLimits {
  int64_t memory = 0;   // bytes it may map beyond what it has when it starts
  int cpuSeconds = 0;   // of processor time
  int wallSeconds = 0;  // from start to end, however it spends them
  int64_t fileSize = 0; // the largest file it may write
  size_t output = 0;    // the most bytes it may hand back
};

// The path of a helper program installed with the programs: beside the
// running program (a build folder) or in its ../libexec/adam-eos-tools (an
// installed package); empty when there is none.
std::string helperPath(const char* name);

// Runs the helper at path with args under the limits, input on its
// standard input. True, with what it wrote, when it ended with status 0;
// false otherwise, with why in words that follow "it": "crashed
// (Segmentation fault)", "ran past 3 seconds of processor time".
bool runConfined(const ConfinedLimits& limits, const std::string& path, const std::vector<std::string>& args,
                 const std::vector<uint8_t>& input, std::vector<uint8_t>& output, std::string& why);

// The helper's side, first thing in its main: takes on the limits
// runConfined gave it, and lets go of any file but its standard ones. The
// arguments after the limits' start at the index it returns; 0 when the
// helper was not started by runConfined.
int confineSelf(int argc, char* argv[]);

} // namespace eos
