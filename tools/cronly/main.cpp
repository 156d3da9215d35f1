#include "cronly.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("CRONLY", eos::cronly::main, argc, argv); }
