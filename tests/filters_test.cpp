// CRPLUS and CRONLY as a user runs them: bytes in, bytes out, file by file.
#include "convert.h"

#include <gtest/gtest.h>

namespace eos {
namespace {

using namespace std::string_literals;
using testing::convertText;

struct ByteCase {
  const char* tool;
  std::string in;
  std::string out;
};

TEST(LineEndFilters, RewriteEveryByteAsTheTablesSay) {
  const ByteCase cases[] = {
      {"CRPLUS", "A\rB", "A\r\nB"},
      {"CRPLUS", "A\r\nB\r\n", "A\r\n\nB\r\n\n"}, // an existing line end gains a second line feed
      {"CRPLUS", "A\nB\n", "A\nB\n"},               // a lone line feed stays
      {"CRPLUS", "\r\r", "\r\n\r\n"},
      {"CRPLUS", "\xff\x1a\r\0\x1a\xff"s, "\xff\x1a\r\n\0\x1a\xff"s}, // no byte ends the file early
      {"CRPLUS", "", ""},
      {"CRONLY", "A\r\nB", "A\rB"},
      {"CRONLY", "A\nB", "AB"},
      {"CRONLY", "\n\n\n", ""},
      {"CRONLY", "\xff\x1a\n\0\r\x1a\xff"s, "\xff\x1a\0\r\x1a\xff"s},
      {"CRONLY", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " on " + ::testing::PrintToString(c.in));
    const auto r = convertText(c.tool, c.in);
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.run.out, "Processing...\nComplete.\n");
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.content, c.out);
    EXPECT_EQ(r.files, std::vector<std::string>{"doc.txt"});
  }
}

} // namespace
} // namespace eos
