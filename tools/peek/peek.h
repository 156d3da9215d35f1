// PEEK: prints one 1024-byte block as a hex and character dump.
#pragma once

namespace eos::peek {

int main(int argc, char* argv[]);

} // namespace eos::peek
