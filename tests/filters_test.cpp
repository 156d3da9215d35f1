// CRPLUS and CRONLY as a user runs them: bytes in, bytes out, file by file.
#include "convert.h"

#include <gtest/gtest.h>

#include <random>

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

TEST(LineEndFilters, AgreeWithTheByteByByteFilterOnAnyMix) {
  // Stretches of text where line ends are absent, rare, common or nearly all
  // there is, so that single ones, pairs and runs of them fall in every place
  // of the sixteen bytes the filters take at a time, and across read chunks.
  constexpr unsigned kPercents[] = {0, 1, 8, 30, 60, 95};
  std::mt19937 random(3);
  std::string text;
  while (text.size() < 600000) {
    const unsigned percent = kPercents[random() % std::size(kPercents)];
    for (int i = 0; i < 1500; ++i) {
      const unsigned roll = random() % 200;
      text += roll < percent ? '\r' : roll < 2 * percent ? '\n' : static_cast<char>(random() % 256);
    }
  }
  const auto [plus, only] = testing::filteredByteByByte(text);
  for (const auto& [tool, expected] : {std::pair{"CRPLUS", plus}, {"CRONLY", only}}) {
    const auto r = convertText(tool, text);
    EXPECT_EQ(r.run.out, "Processing...\nComplete.\n") << tool;
    EXPECT_TRUE(r.content == expected) << tool << ": output differs";
  }
}

} // namespace
} // namespace eos
