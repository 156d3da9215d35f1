// STOW: copies one host file, or every host file that matches a wildcard
// pattern, onto the EOS volume as new EOS files.
#pragma once

#include "tool.h"

namespace eos::stow {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::stow
