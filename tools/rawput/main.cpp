#include "rawput.h"
#include "tool.h"

int main(int argc, char* argv[]) { return eos::runTool("RAWPUT", eos::rawput::main, argc, argv); }
