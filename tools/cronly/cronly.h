// CRONLY: rewrites a host file in place without its line feeds.
#pragma once

#include "tool.h"

namespace eos::cronly {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::cronly
