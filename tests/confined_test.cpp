// Work in a process of its own: what it hands back when it ends well, and,
// for each way it can go wrong (a crash, a loop, a sleep, too much output,
// a file or memory without end), a failure that says which, with the
// program unharmed. The work sees none of the program's open files.
#include "confined.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace eos {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr ConfinedLimits kSmall{64 * kMiB, 1, 3, kMiB, 4096};

bool putText(ConfinedOutput& out, const std::string& text) { return out.put(text.data(), text.size()); }

TEST(Confined, HandsBackWhatItPutOrSaysWhyNot) {
  testing::TempDir dir;
  const std::string big = dir / "big";
  struct Case {
    const char* what;
    std::function<bool(ConfinedOutput&)> work;
    bool done;
    std::string output; // when done
    std::string why;    // when not; a prefix
  } cases[] = {
      {"a reply", [](ConfinedOutput& out) { return putText(out, "reply"); }, true, "reply", ""},
      {"a reply of the most it may", [](ConfinedOutput& out) { return putText(out, std::string(4096, 'x')); },
       true, std::string(4096, 'x'), ""},
      {"its own failure", [](ConfinedOutput& out) { return putText(out, "half") && false; }, false, "",
       "ended with status 1"},
      {"a crash",
       [](ConfinedOutput&) {
         std::raise(SIGSEGV);
         return true;
       },
       false, "", "crashed (Segmentation fault)"},
      {"a loop",
       [](ConfinedOutput&) {
         volatile unsigned n = 0;
         for (;;)
           n = n + 1;
         return true;
       },
       false, "", "ran past 1 second of processor time"},
      {"a sleep",
       [](ConfinedOutput&) {
         ::pause();
         return true;
       },
       false, "", "did not end within 3 seconds"},
      {"too much output", [](ConfinedOutput& out) { return putText(out, std::string(4097, 'x')); }, false, "",
       "handed back more than 4096 bytes"},
      {"a file without end",
       [&](ConfinedOutput&) {
         const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         const std::string chunk(64 * 1024, 'f');
         while (::write(fd, chunk.data(), chunk.size()) > 0) {
         }
         return true;
       },
       false, "", "wrote a file past 1 MiB"},
      // Memory past the limit is refused to it, as to a full machine.
      {"memory without end",
       [](ConfinedOutput& out) {
         void* lots = ::mmap(nullptr, 256 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return putText(out, lots == MAP_FAILED ? "refused" : "mapped");
       },
       true, "refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> output{1, 2, 3};
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const bool done = runConfined(kSmall, c.work, output, why);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(done, c.done);
    if (c.done) {
      EXPECT_EQ(std::string(output.begin(), output.end()), c.output);
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    // Ended by its limits, not by the test's.
    EXPECT_LT(took, std::chrono::seconds(30));
  }
  EXPECT_LE(testing::readText(big).size(), static_cast<size_t>(kMiB));
}

TEST(Confined, SeesNoneOfTheProgramsFilesAndNoneOfItsOutput) {
  testing::TempDir dir;
  const int open = ::open((dir / "image").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(open, 0);
  // The program's standard output and error, a file for the length of the run.
  std::fflush(nullptr);
  const int saved[2] = {::dup(1), ::dup(2)};
  const int console = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT, 0644);
  ::dup2(console, 1);
  ::dup2(console, 2);
  std::vector<uint8_t> output;
  std::string why;
  const bool done = runConfined(
      kSmall,
      [&](ConfinedOutput& out) {
        // What it writes on its standard output and error goes nowhere.
        std::printf("not the program's\n");
        std::fflush(stdout);
        std::fprintf(stderr, "not the program's\n");
        const bool sees = ::fcntl(open, F_GETFD) != -1;
        return putText(out, sees ? "sees the image" : "sees nothing");
      },
      output, why);
  ::dup2(saved[0], 1);
  ::dup2(saved[1], 2);
  for (int fd : {saved[0], saved[1], console, open})
    ::close(fd);
  EXPECT_EQ(testing::readText(dir / "console"), "");
  ASSERT_TRUE(done) << why;
  EXPECT_EQ(std::string(output.begin(), output.end()), "sees nothing");
}

} // namespace
} // namespace eos
