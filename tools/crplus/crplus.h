// CRPLUS: rewrites a host file in place with a line feed after every carriage return.
#pragma once

namespace eos::crplus {

int main(int argc, char* argv[]);

} // namespace eos::crplus
