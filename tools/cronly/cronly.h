// CRONLY: rewrites a host file in place without its line feeds.
#pragma once

namespace eos::cronly {

int main(int argc, char* argv[]);

} // namespace eos::cronly
