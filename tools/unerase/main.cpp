/*
 * Runs UNERASE through runTool, whose result becomes the exit status.
 */
#include "unerase.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::unerase::tool, argc, argv); }
