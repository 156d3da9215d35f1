#include "crplus.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("CRPLUS", eos::crplus::main, argc, argv); }
