// RAWGET: copies a run of consecutive raw blocks of the volume into a host file.
#pragma once

#include "tool.h"

namespace eos::rawget {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::rawget
