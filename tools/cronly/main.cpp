/*
 * Passes CRONLY's description and the command line to runTool.
 */
#include "cronly.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::cronly::tool, argc, argv); }
