// CATALOG: lists the EOS directory, short or long, with deleted entries on
// request, followed by the block totals.
#pragma once

namespace eos::catalog {

int main(int argc, char* argv[]);

} // namespace eos::catalog
