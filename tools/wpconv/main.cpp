#include "wpconv.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("WPCONV", eos::wpconv::main, argc, argv); }
