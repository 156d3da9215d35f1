#include "erase.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("ERASE", eos::erase::main, argc, argv); }
