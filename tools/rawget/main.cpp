/*
 * Runs RAWGET through runTool, whose result becomes the exit status.
 */
#include "rawget.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::rawget::tool, argc, argv); }
