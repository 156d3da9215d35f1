// RAWPUT: writes a host file into consecutive raw blocks from a given block on.
#pragma once

#include "tool.h"

namespace eos::rawput {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::rawput
