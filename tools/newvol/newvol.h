// NEWVOL: writes a fresh, empty EOS directory for a disk of 160, 320, 720
// or 1440 blocks or a 256-block data pack.
#pragma once

#include "tool.h"

namespace eos::newvol {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::newvol
