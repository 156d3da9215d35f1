// The manual pages: one for each program (eosfs's where it is built) and
// eos(7), clean under the linter, and each SYNOPSIS exactly the program's
// own usage line, so that the two cannot drift apart.
#include "runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace eos {
namespace {

const std::string kMan = std::string(EOS_SOURCE_DIR) + "/man/";
const char* const kPrograms[] = {"CATALOG", "FETCH",  "STOW",   "ERASE",  "NEWVOL", "PEEK",   "RAWPUT", "RAWGET",
                                 "CRPLUS",  "CRONLY", "WPCONV", "CHKVOL", "SQUEEZE", "UNERASE"};

// mandoc's path, or empty when it is not installed.
std::string mandoc() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (testing::exists(dir + "/mandoc"))
      return dir + "/mandoc";
  return "";
}

// The page as text, the overstrikes of bold and underline taken out.
std::string rendered(const std::string& page) {
  const auto r = testing::runExecutable(mandoc(), {"-Tascii", "-Owidth=200", page});
  std::string text;
  for (char c : r.out) {
    if (c == '\b')
      text.pop_back();
    else
      text += c;
  }
  return text;
}

// The lines under the SYNOPSIS heading, joined by single spaces.
std::string synopsis(const std::string& text) {
  const size_t at = text.find("\nSYNOPSIS\n");
  if (at == std::string::npos)
    return "";
  std::istringstream lines(text.substr(at + 10));
  std::string joined;
  for (std::string line; std::getline(lines, line) && line.find_first_not_of(' ') != std::string::npos;) {
    std::istringstream words(line);
    for (std::string word; words >> word;)
      joined += (joined.empty() ? "" : " ") + word;
  }
  return joined;
}

// The page of a program is clean and gives its usage line as SYNOPSIS.
void checkPage(const std::string& program) {
  const std::string page = kMan + program + ".1";
  ASSERT_TRUE(testing::exists(page)) << page;
  const auto lint = testing::runExecutable(mandoc(), {"-Tlint", "-Wwarning", page});
  EXPECT_EQ(lint.out + lint.err, "") << program;
  EXPECT_EQ(lint.status, 0) << program;
  const std::string help = testing::runTool(program, {"--help"}).out;
  const size_t usage = help.find("Usage: ");
  ASSERT_NE(usage, std::string::npos) << program;
  EXPECT_EQ(synopsis(rendered(page)), help.substr(usage + 7, help.find('\n', usage) - usage - 7)) << program;
}

// Every page's title line names the release it documents.
TEST(ManPages, TitleLinesNameTheRelease) {
  std::vector<std::string> pages{kMan + "eos.7", kMan + "eosfs.1"};
  for (const std::string program : kPrograms)
    pages.push_back(kMan + program + ".1");
  for (const auto& page : pages) {
    std::ifstream in(page);
    std::string title;
    std::getline(in, title);
    EXPECT_NE(title.find("\"ADAM EOS tools " EOS_VERSION "\""), std::string::npos) << page << ": " << title;
  }
}

TEST(ManPages, LintCleanWithTheUsageLineAsSynopsis) {
  if (mandoc().empty())
    GTEST_SKIP() << "mandoc is not installed (scripts/deps.sh installs it)";
  for (const std::string program : kPrograms)
    checkPage(program);
  // eosfs is built only where libfuse3 is installed.
  if (testing::exists(testing::toolPath("eosfs")))
    checkPage("eosfs");
  const auto lint = testing::runExecutable(mandoc(), {"-Tlint", "-Wwarning", kMan + "eos.7"});
  EXPECT_EQ(lint.out + lint.err, "");
  EXPECT_EQ(lint.status, 0);
}

} // namespace
} // namespace eos
