#include "fetch.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("FETCH", eos::fetch::main, argc, argv); }
