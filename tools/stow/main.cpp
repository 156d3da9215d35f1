/*
 * Runs STOW through runTool, whose result becomes the exit status.
 */
#include "stow.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::stow::tool, argc, argv); }
