// STOW: copies one host file, or every host file that matches a wildcard
// pattern, onto the EOS volume as new EOS files.
#pragma once

namespace eos::stow {

int main(int argc, char* argv[]);

} // namespace eos::stow
