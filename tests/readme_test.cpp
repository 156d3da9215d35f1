// The README's sessions run as written: the commands of the first session
// and of the data-pack session, pasted into bash in an empty folder with the
// programs on PATH, print exactly what the README shows.
#include "runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace eos {
namespace {

struct Session {
  std::string script;   // the lines after "$ "
  std::string expected; // the other lines
};

// The first code block after the heading.
Session sessionAfter(const std::string& readme, const std::string& heading) {
  Session s;
  const size_t at = readme.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  const size_t start = readme.find("```\n", at);
  const size_t end = readme.find("```\n", start + 4);
  std::istringstream lines(readme.substr(start + 4, end - start - 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("$ ", 0) == 0)
      s.script += line.substr(2) + "\n";
    else
      s.expected += line + "\n";
  }
  return s;
}

TEST(Readme, SessionsRunAsPastedInAnEmptyFolder) {
  const std::string readme = testing::readText(std::string(EOS_SOURCE_DIR) + "/README.md");
  const std::string tools = testing::toolPath("");
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env{{"PATH", tools + ":" + (path ? path : "/usr/bin:/bin")}};
  testing::TempDir dir;
  // One after the other in the same folder, as a reader goes through them.
  for (const std::string heading : {"## A first session", "## A data-pack session"}) {
    const Session s = sessionAfter(readme, heading);
    const auto r = testing::runExecutable("/bin/bash", {"-c", s.script}, env, dir.path());
    EXPECT_EQ(r.out, s.expected) << heading;
    EXPECT_EQ(r.err, "") << heading;
    EXPECT_EQ(r.status, 0) << heading;
  }
}

} // namespace
} // namespace eos
