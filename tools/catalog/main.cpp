/*
 * Passes CATALOG's descriptor and arguments to runTool, whose result becomes the exit status.
 */
#include "catalog.h"

int main(int argc, char* argv[]) { return eos::runTool(eos::catalog::tool, argc, argv); }
