#include "rawget.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("RAWGET", eos::rawget::main, argc, argv); }
