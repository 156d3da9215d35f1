#include "newvol.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("NEWVOL", eos::newvol::main, argc, argv); }
