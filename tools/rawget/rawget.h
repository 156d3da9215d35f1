// RAWGET: copies a run of consecutive raw blocks of the volume into a host file.
#pragma once

namespace eos::rawget {

int main(int argc, char* argv[]);

} // namespace eos::rawget
