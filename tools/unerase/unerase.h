// UNERASE: brings back a file that ERASE marked deleted, when nothing has
// taken its blocks or its name since.
#pragma once

#include "tool.h"

namespace eos::unerase {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::unerase
