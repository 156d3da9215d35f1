// RAWPUT: writes a host file into consecutive raw blocks from a given block on.
#pragma once

namespace eos::rawput {

int main(int argc, char* argv[]);

} // namespace eos::rawput
