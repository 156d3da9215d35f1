/*
 * Calls a program's main as a plain function, with the test's drive installed as the sector
 * service and gtest capturing both output streams.
 */
#include "inprocess.h"

#include "tool.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace eos::testing {

InProcess runInProcess(int (*main)(int, char**), SectorService& drive, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ScopedSectorService use(drive);
  // The name the program's messages go under, kept past this call.
  static std::string name;
  name = args.empty() ? "eos" : args[0];
  setProgramName(name.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = main(static_cast<int>(args.size()), argv.data());
  // Text still held in stdio buffers has to reach the descriptors before the captures are read.
  std::fflush(nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

} // namespace eos::testing
