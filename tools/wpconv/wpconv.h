// WPCONV: rewrites a SmartWriter document in place as a DOS text file, its
// lines wrapped anew between the document's margins.
#pragma once

namespace eos::wpconv {

int main(int argc, char* argv[]);

} // namespace eos::wpconv
