// CHKVOL: checks the volume's directory against itself, the volume's size
// and the image, one line for each finding, and with -r sets right the
// free-space entry where it has one sound answer.
#pragma once

#include "tool.h"

namespace eos::chkvol {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::chkvol
