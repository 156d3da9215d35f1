// NEWVOL: writes a fresh, empty EOS directory for a 160- or 320-block disk
// or a 256-block data pack.
#pragma once

namespace eos::newvol {

int main(int argc, char* argv[]);

} // namespace eos::newvol
