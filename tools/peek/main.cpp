#include "peek.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("PEEK", eos::peek::main, argc, argv); }
