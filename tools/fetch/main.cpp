/*
 * Passes the FETCH tool description and command line to runTool, returning its result.
 */
#include "fetch.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::fetch::tool, argc, argv); }
