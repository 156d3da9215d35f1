/*
 * Runs RAWPUT through runTool, whose result becomes the exit status.
 */
#include "rawput.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::rawput::tool, argc, argv); }
