// CATALOG: lists the EOS directory, short or long, with deleted entries on
// request, followed by the block totals.
#pragma once

#include "tool.h"

namespace eos::catalog {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::catalog
