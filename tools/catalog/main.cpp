#include "catalog.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("CATALOG", eos::catalog::main, argc, argv); }
