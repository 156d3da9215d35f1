// A helper program's work, each piece in a process of its own: what it
// hands back when it ends well, its input taken however large, and, for
// each way it can go wrong (a failure, a crash, a loop, a sleep, too much
// output, a file or memory without end), a failure that says which,
// promptly, with the program and the helper unharmed for the next piece.
// The helper sees none of the program's open files, its standard error or
// its environment (but a HOME of no folder), and one that was killed is
// started again.
#include "confined.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace eos {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr ConfinedLimits kSmall{64 * kMiB, 1, 3, kMiB, 512 * 1024, 4096};

const std::string kHelper = testing::toolPath("eos-confined-helper");

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Confined, HandsBackWhatItWroteOrSaysWhyNot) {
  testing::TempDir dir;
  const std::string big = dir / "big";
  ConfinedHelper helper(kHelper, kSmall);
  struct Case {
    std::vector<std::string> args;
    bool done;
    std::string output; // when done
    std::string why;    // when not
  } cases[] = {
      {{"fail"}, false, "", "ended with status 3"},
      {{"crash"}, false, "", "crashed (Segmentation fault)"},
      {{"loop"}, false, "", "ran past 1 second of processor time"},
      {{"sleep"}, false, "", "did not end within 3 seconds"},
      {{"chatter"}, false, "", "handed back more than 4096 bytes"},
      {{"grow", big}, false, "", "wrote a file past 1 MiB"},
      {{"map"}, true, "refused", ""},
      {{"echo"}, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<uint8_t> output{1, 2, 3};
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const bool done = helper.run(c.args, {}, output, why);
    // Ended by its limits, not by the test's.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(why, c.why);
    if (c.done) {
      EXPECT_EQ(text(output), c.output);
    }
  }
  EXPECT_LE(testing::readText(big).size(), static_cast<size_t>(kMiB));
}

TEST(Confined, TakesAnInputLargerThanAPipeHoldsAndRefusesOneLargerThanItMay) {
  std::string input(300 * 1024, 'i');
  for (size_t i = 0; i < input.size(); i += 997)
    input[i] = static_cast<char>('a' + i % 26);
  ConfinedLimits limits = kSmall;
  limits.output = input.size();
  ConfinedHelper helper(kHelper, limits);
  std::vector<uint8_t> output;
  std::string why;
  ASSERT_TRUE(helper.run({"echo"}, std::vector<uint8_t>(input.begin(), input.end()), output, why)) << why;
  EXPECT_TRUE(text(output) == input);
  EXPECT_FALSE(helper.run({"echo"}, std::vector<uint8_t>(limits.input + 1, 'x'), output, why));
  EXPECT_EQ(why, "was given more than 524288 bytes");
}

TEST(Confined, SeesNoneOfTheProgramsFilesOutputOrEnvironment) {
  testing::TempDir dir;
  const int image = ::open((dir / "image").c_str(), O_RDWR | O_CREAT, 0644); // not close-on-exec
  ASSERT_GE(image, 0);
  ConfinedHelper helper(kHelper, kSmall);
  std::vector<uint8_t> output;
  std::string why;
  const bool done = helper.run({"look"}, {}, output, why);
  ::close(image);
  ASSERT_TRUE(done) << why;
  EXPECT_EQ(text(output), "no files, stderr /dev/null, HOME=/nonexistent");
}

TEST(Confined, AHelperThatWasKilledIsStartedAgain) {
  ConfinedHelper helper(kHelper, kSmall);
  std::vector<uint8_t> output;
  std::string why;
  ASSERT_TRUE(helper.run({"helper"}, {}, output, why)) << why;
  const pid_t first = std::stoi(text(output));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ::usleep(100000); // until it is gone
  ASSERT_TRUE(helper.run({"helper"}, {}, output, why)) << why;
  EXPECT_NE(std::stoi(text(output)), first);
}

TEST(Confined, AHelperNotInstalledIsNotFound) {
  EXPECT_EQ(helperPath("eos-no-such-helper"), "");
  EXPECT_EQ(helperPath("eos-confined-helper"), kHelper);
}

} // namespace
} // namespace eos
