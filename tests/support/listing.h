// What a whole CATALOG listing shows, for the tests of runs that share an
// image.
#pragma once

#include "runner.h"

namespace eos::testing {

// The run listed the directory, and the listing is whole: every entry's
// blocks, BOOT's and DIRECTORY's included, add up to the blocks in use that
// the totals show.
void expectConsistent(const RunResult& r);

} // namespace eos::testing
