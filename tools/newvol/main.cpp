/*
 * Runs NEWVOL through runTool, whose result becomes the exit status.
 */
#include "newvol.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::newvol::tool, argc, argv); }
