/*
 * Runs PEEK through runTool, whose result becomes the exit status.
 */
#include "peek.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::peek::tool, argc, argv); }
