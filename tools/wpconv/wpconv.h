// WPCONV: rewrites a SmartWriter document in place as a DOS text file, its
// lines wrapped anew between the document's margins.
#pragma once

#include "tool.h"

namespace eos::wpconv {

int main(int argc, char* argv[]);

// The vector instructions that the conversion is made with: main takes the
// widest that the processor has, and the tests each one that runsHere.
enum class Kernels { portable, avx512 };
bool runsHere(Kernels kernels);
int mainWith(Kernels kernels, int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::wpconv
