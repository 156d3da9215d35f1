// ERASE: deletes one EOS file, giving its blocks back to the free space when it
// is the last file, else marking its entry deleted.
#pragma once

#include "tool.h"

namespace eos::erase {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::erase
