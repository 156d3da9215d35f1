/*
 * Runs SQUEEZE through runTool, whose result becomes the exit status.
 */
#include "squeeze.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::squeeze::tool, argc, argv); }
