// PEEK: prints one 1024-byte block as a hex and character dump.
#pragma once

#include "tool.h"

namespace eos::peek {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::peek
