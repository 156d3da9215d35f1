/*
 * Adds up the block counts on a listing's entry lines and compares the sum with its totals line.
 */
#include "listing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace eos::testing {

void expectConsistent(const RunResult& r) {
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string line;
  // Without a totals line used stays -1, so an empty listing fails.
  long sum = 0, used = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("Blocks Used     : ", 0) == 0)
      used = std::stol(line.substr(18));
    else if (line.size() > 9 && line[0] == ' ' && line[2] == ' ')
      sum += std::stol(line.substr(3, 6));
  }
  EXPECT_EQ(sum, used) << r.out;
}

} // namespace eos::testing
