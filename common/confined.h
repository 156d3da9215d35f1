// Work done in a process of its own, so that a fault in it (a crash, a loop
// without end, memory or files that grow without end) ends that process and
// comes back as a reason, while the program goes on. The work starts as a
// copy of the program, but sees none of its open files and none of its
// terminal: it reads what it was given in memory or by name, and hands back
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace eos {

struct ConfinedLimits {
  int64_t memory = 0;   // bytes it may map beyond what the program had
  int cpuSeconds = 0;   // of processor time
  int wallSeconds = 0;  // from start to end, however it spends them
  int64_t fileSize = 0; // the largest file it may write
  size_t output = 0;    // the most bytes it may hand back
};

// Where the work puts the bytes it hands back.
class ConfinedOutput {
public:
  explicit ConfinedOutput(int fd) : fd_(fd) {}
  // False when the program no longer takes them.
  bool put(const void* data, size_t n);

private:
  int fd_;
};

// Runs work in a process of its own under the limits. True, with what it
// put, when it returned true and ended; false otherwise, with why in words
// that follow "it": "crashed (Segmentation fault)", "ran past 3 seconds of
// processor time".
bool runConfined(const ConfinedLimits& limits, const std::function<bool(ConfinedOutput&)>& work,
                 std::vector<uint8_t>& output, std::string& why);

} // namespace eos
