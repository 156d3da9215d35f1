// CRPLUS: rewrites a host file in place with a line feed after every carriage return.
#pragma once

#include "tool.h"

namespace eos::crplus {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::crplus
