/*
 * Passes CRPLUS's description and the command line to runTool.
 */
#include "crplus.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::crplus::tool, argc, argv); }
