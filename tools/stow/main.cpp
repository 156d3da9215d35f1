#include "stow.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("STOW", eos::stow::main, argc, argv); }
