// Runs a text converter on a host file in a fresh directory, as a user would.
#pragma once

#include "runner.h"

#include <string>
#include <vector>

namespace eos::testing {

struct Converted {
  RunResult run;
  std::string content;            // the file under its own name afterwards
  std::vector<std::string> files; // what its directory holds afterwards
};

inline Converted convertText(const std::string& tool, const std::string& bytes) {
  TempDir dir;
  writeText(dir / "doc.txt", bytes);
  Converted c{runTool(tool, {"doc.txt"}, {}, dir.path()), "", {}};
  c.content = readText(dir / "doc.txt");
  c.files = listDir(dir.path());
  return c;
}

// What CRPLUS and CRONLY make of text, byte by byte: a line feed after
// every carriage return, and every line feed left out.
struct Filtered {
  std::string plus, only;
};

inline Filtered filteredByteByByte(const std::string& text) {
  Filtered f;
  for (const char ch : text) {
    f.plus += ch;
    if (ch == '\r')
      f.plus += '\n';
    if (ch != '\n')
      f.only += ch;
  }
  return f;
}

} // namespace eos::testing
