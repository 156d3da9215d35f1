/*
 * Runs a program between setting up its console and closing stdout, and turns argument text into
 * numbers and names. Whether the program's main ran or --help or --version was answered, control
 * reaches the same close of stdout, which can override the status.
 */
#include "tool.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace eos {

int runTool(const Tool& tool, int argc, char* argv[]) {
  setProgramName(tool.name);
  prepareConsole();
  int status = kExitOk;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    tool.usage();
    if (tool.environment != nullptr)
      std::fputs(tool.environment, stdout);
  }
  else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    std::printf("%s %s - %s\n", tool.name, tool.version, kAttribution);
  else
    status = tool.main(argc, argv);
  // ferror catches a write that failed earlier; fclose the one still buffered.
  const bool failed = std::ferror(stdout) != 0;
  // fclose stands first so that it runs even when an earlier write failed.
  if (std::fclose(stdout) != 0 || failed) {
    if (!outputPipeClosed())
      std::fprintf(stderr, "%s: cannot write standard output: %s\n", tool.name, std::strerror(errno));
    status = kExitFailure;
  }
  return status;
}

int16_t parseNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  // Unsigned negation wraps, so -1 becomes 0xFFFFFFFF and its low 16 bits read as -1; 40000 gives
  // -25536.
  if (negative)
    value = 0 - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

bool isWholeNumber(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-')
    ++p;
  // Catches a lone sign as well as an empty argument; the loop below would accept both.
  if (*p == '\0')
    return false;
  for (; *p != '\0'; ++p)
    if (*p < '0' || *p > '9')
      return false;
  return true;
}

bool copyName(char (&field)[kNameField], const char* arg) {
  const size_t len = std::strlen(arg);
  // A refused name leaves the field untouched.
  if (len >= kNameField)
    return false;
  std::memcpy(field, arg, len + 1);
  return true;
}

} // namespace eos
