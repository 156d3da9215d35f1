// Work done by a helper program, each piece in a process of its own, so
// that a fault in it (a crash, a loop without end, memory or files that
// grow without end) ends that process and comes back as a reason, while
// the program goes on. The helper is started once, with no environment
// and none of the program's open files or its terminal, and kept for the
// program's run; for each piece of work it is given, it starts a copy of
// itself under the limits, hands it the work's arguments and input, and
// hands back what it wrote and how it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eos {

struct ConfinedLimits {
  int64_t memory = 0;   // bytes it may map beyond what the helper has
  int cpuSeconds = 0;   // of processor time
  int wallSeconds = 0;  // from start to end, however it spends them
  int64_t fileSize = 0; // the largest file it may write
  size_t input = 0;     // the most bytes it may be given
  size_t output = 0;    // the most bytes it may hand back
};

// The path of a helper program installed with the programs: beside the
// running program (a build folder) or in its ../libexec/adam-eos-tools (an
// installed package); empty when there is none.
std::string helperPath(const char* name);

// The program's side: the helper at path, started at the first piece of
// work and again after it has ended. Left to end with the program, when its
// input ends: the work of a run's last flush may come after every object's
// end.
class ConfinedHelper {
public:
  ConfinedHelper(std::string path, const ConfinedLimits& limits) : path_(std::move(path)), limits_(limits) {}
  ConfinedHelper(const ConfinedHelper&) = delete;
  ConfinedHelper& operator=(const ConfinedHelper&) = delete;

  // One piece of work. True, with what it wrote, when it ended with status
  // 0; false otherwise, with why in words that follow "it": "crashed
  // (Segmentation fault)", "ran past 3 seconds of processor time".
  bool run(const std::vector<std::string>& args, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
           std::string& why);

private:
  bool start(std::string& why);
  void stop();

  std::string path_;
  ConfinedLimits limits_;
  int pid_ = -1;
  int to_ = -1, from_ = -1; // its standard input and output
};

// The helper's side, its whole main: serves the pieces of work it is given,
// each by calling work in a process of its own under the limits, with the
// work's standard output handed back; work returns that process's exit
// status. Returns the helper's status: 0 when its input has ended, 2 when
// it was not started by ConfinedHelper.
using ConfinedWork = int (*)(const std::vector<std::string>& args, const std::vector<uint8_t>& input);
int serveConfined(int argc, char* argv[], ConfinedWork work);

// In a piece of work: all n bytes to the output it hands back; false when
// the helper no longer takes them.
bool handBack(const void* data, size_t n);

} // namespace eos
