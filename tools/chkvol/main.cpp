/*
 * Passes CHKVOL's description and the command line to runTool.
 */
#include "chkvol.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::chkvol::tool, argc, argv); }
