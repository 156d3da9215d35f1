// Every session of the README runs as pasted. The README's blocks of `$ `
// lines are sessions: the commands after the prompts and what a terminal
// shows of them, standard output and standard error as they interleave.
// The blocks of one "## " section go on from each other in one shell, which
// starts in an empty folder (HOME too) with the built programs on PATH and
// SRC naming the source folder, where the sample images are; a section
// that runs eosfs is skipped, with the reason, where FUSE cannot mount, and
// one that makes archival images with dsktrans in a build without libdsk. The test finds the
// sessions in README.md itself, so a new or edited one is tested as it
// stands. Only what differs from one machine to the next is matched
// loosely: the session's folder reads as /home/pat, and the owner and group
// of an `ls -l` line as pat.
#include "mount.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace eos {
namespace {

struct Block {
  int line = 0;         // of the README, where the block opens
  std::string script;   // the lines after "$ "
  std::string expected; // the other lines
};

struct Section {
  std::string heading;
  std::vector<Block> blocks;
};

// The sections that hold at least one block with a prompt, in order.
std::vector<Section> sessionsOf(const std::string& readme) {
  std::vector<Section> sections;
  std::string heading;
  std::istringstream lines(readme);
  bool inBlock = false;
  Block block;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (inBlock && !block.script.empty()) {
        if (sections.empty() || sections.back().heading != heading)
          sections.push_back({heading, {}});
        sections.back().blocks.push_back(block);
      }
      inBlock = !inBlock;
      block = {number, "", ""};
    } else if (inBlock) {
      if (line.rfind("$ ", 0) == 0)
        block.script += line.substr(2) + "\n";
      else
        block.expected += line + "\n";
    } else if (line.rfind("## ", 0) == 0) {
      heading = line.substr(3);
    }
  }
  return sections;
}

// Why the session cannot run here; empty when it can. eosfs needs FUSE.
std::string whyNotHere(const Section& s) {
  static const std::regex eosfs("(^|[\\s;&|(])eosfs\\s");
  static const std::regex dsktrans("(^|[\\s;&|(])dsktrans\\s");
  for (const Block& b : s.blocks) {
    if (std::regex_search(b.script, eosfs))
      return testing::whyNoMount();
    // The sessions on archival images, which dsktrans makes.
    if (std::regex_search(b.script, dsktrans) && !EOS_HAVE_LIBDSK)
      return "the programs are built without libdsk";
  }
  return "";
}

// What a terminal shows of a block's output, with what varies between
// machines put as the README shows it. A carriage return goes back to the
// start of the line, and what follows writes over it.
std::string asShown(const std::string& out, const std::string& folder) {
  static const std::regex owners("^([-bcdlps][-rwxsStT]{9}[.+@]? +[0-9]+) [^ ]+ +[^ ]+ ");
  std::string shown, line;
  size_t column = 0;
  for (const char c : out) {
    if (c == '\n') {
      shown += std::regex_replace(line, owners, "$1 pat pat ") + "\n";
      line.clear();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  shown += line;
  char real[PATH_MAX];
  for (const std::string& path : {std::string(::realpath(folder.c_str(), real) ? real : folder), folder})
    for (size_t at; (at = shown.find(path)) != std::string::npos;)
      shown.replace(at, path.size(), "/home/pat");
  return shown;
}

// Unmounts what a session left mounted in its folder; true if there was none.
bool nothingLeftMounted(const std::string& folder) {
  bool none = true;
  for (const std::string& name : testing::listDir(folder)) {
    const std::string path = folder + "/" + name;
    if (testing::deviceOf(path) != testing::deviceOf(folder) && !testing::fusermount().empty()) {
      testing::runExecutable(testing::fusermount(), {"-u", "-z", path});
      none = false;
    }
  }
  return none;
}

TEST(Readme, EverySessionRunsAsPasted) {
  const std::vector<Section> sessions = sessionsOf(testing::readText(std::string(EOS_SOURCE_DIR) + "/README.md"));
  ASSERT_FALSE(sessions.empty()) << "no block of `$ ` lines in README.md";
  constexpr char kEndOfBlock = '\036'; // what printf '\036' prints after each block
  for (const Section& s : sessions) {
    SCOPED_TRACE("README section \"" + s.heading + "\"");
    if (const std::string why = whyNotHere(s); !why.empty()) {
      std::cout << "skipped the README's section \"" << s.heading << "\": " << why << "\n";
      continue;
    }
    std::string script = "exec 2>&1\n";
    for (const Block& b : s.blocks)
      script += b.script + "printf '\\036'\n";
    testing::TempDir dir;
    std::map<std::string, std::string> env = testing::hostEnv();
    env["SRC"] = EOS_SOURCE_DIR;
    env["HOME"] = dir.path();
    env["LC_ALL"] = "C";
    const std::string out = testing::runExecutable("/bin/bash", {"-c", script}, env, dir.path()).out;
    EXPECT_TRUE(nothingLeftMounted(dir.path())) << "the session leaves a volume mounted";
    size_t from = 0;
    for (const Block& b : s.blocks) {
      const size_t to = out.find(kEndOfBlock, from);
      if (to == std::string::npos) {
        ADD_FAILURE() << "the session ended before the block at README line " << b.line;
        break;
      }
      EXPECT_EQ(asShown(out.substr(from, to - from), dir.path()), b.expected)
          << "the block at README line " << b.line;
      from = to + 1;
    }
  }
}

} // namespace
} // namespace eos
