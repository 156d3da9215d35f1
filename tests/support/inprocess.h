// Runs a program's routines in this process over a sector service of the
// test's own, so that the test sees every sector call, and fails chosen ones.
#pragma once

#include "memorydrive.h"

#include <string>
#include <vector>

namespace eos::testing {

struct InProcess {
  int status;
  std::string out, err;
};

// Calls main with the arguments (the program's name first) while the drive
// stands for drive 0, and captures what it prints.
InProcess runInProcess(int (*main)(int, char**), SectorService& drive, std::vector<std::string> args);

} // namespace eos::testing
