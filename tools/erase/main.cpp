/*
 * Passes the command line to runTool with the ERASE descriptor.
 */
#include "erase.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::erase::tool, argc, argv); }
