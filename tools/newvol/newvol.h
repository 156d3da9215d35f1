// NEWVOL: writes a fresh, empty EOS directory for a 160- or 320-block disk
// or a 256-block data pack.
#pragma once

#include "tool.h"

namespace eos::newvol {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::newvol
