/*
 * Passes the command line to runTool with WPCONV's descriptor; its result becomes the exit status.
 */
#include "wpconv.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::wpconv::tool, argc, argv); }
