// Runs against one image at the same time: writers never interleave a
// directory update, and readers never see one half done.
#include "imagebuilder.h"
#include "listing.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <thread>

namespace eos {
namespace {

using fixtures::ImageBuilder;
using testing::expectConsistent;
using testing::RunResult;
using testing::runTool;
using testing::TempDir;

// Starts several tool runs on one disk image at once and checks that each does its work. The first
// test stows eight files during sixteen catalogue runs, then fetches them and compares; hostData
// makes the same bytes again from the file's number, so nothing has to be kept. The second holds a
// lock on the image itself and checks how a waiting run behaves.
std::string hostData(int i) {
  std::string s(500 + 700 * static_cast<size_t>(i), 0);
  for (size_t k = 0; k < s.size(); ++k)
    s[k] = static_cast<char>(i * 31 + k * 7);
  return s;
}

TEST(Concurrency, EightStowsAtOnceThenEveryFileIsThere) {
  TempDir dir;
  ImageBuilder::volume("BUSY").save(dir / "disk.dsk");
  const std::map<std::string, std::string> env{{"EOS_DRIVE", dir / "disk.dsk"}};
  for (int i = 1; i <= 8; ++i) {
    const std::string data = hostData(i);
    fixtures::writeFile(dir / ("F" + std::to_string(i) + ".TXT"), {data.begin(), data.end()});
  }

  // Sized before a thread starts, so each thread writes its own element and no vector moves under
  // it; the results are read only after the joins.
  std::vector<RunResult> writers(8), readers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { writers[i] = runTool("STOW", {dir / ("F" + std::to_string(i + 1) + ".TXT")}, env); });
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { readers[i] = runTool("CATALOG", {}, env); });
  for (auto& t : threads)
    t.join();

  for (const auto& w : writers) {
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("[OK]\n"), std::string::npos) << w.out;
  }
  for (const auto& r : readers)
    expectConsistent(r);

  TempDir out;
  const RunResult fetch = runTool("FETCH", {"*"}, env, out.path());
  EXPECT_EQ(fetch.status, 0) << fetch.out;
  std::map<std::string, std::string> expected;
  for (int i = 1; i <= 8; ++i)
    expected["F" + std::to_string(i) + ".TXT"] = hostData(i);
  EXPECT_EQ(testing::readDir(out.path()), expected);
  expectConsistent(runTool("CATALOG", {}, env));
}

// A run that must wait for another's lock says so once, when the wait passes
// a second, and then does its work as usual.
TEST(Concurrency, ARunThatWaitsForTheLockSaysSoOnce) {
  TempDir dir;
  ImageBuilder::volume("BUSY").save(dir / "disk.dsk");
  const int fd = ::open((dir / "disk.dsk").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Zero-filled: a length of 0 locks to the end of the file, and open-file-description locks
  // require a pid of 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  // 1.6 s lies past the one-second mark. The close ends the lock.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ::close(fd);
  });
  const RunResult r = runTool("CATALOG", {}, {{"EOS_DRIVE", dir / "disk.dsk"}});
  release.join();
  expectConsistent(r);
  // Comparing the whole of stderr also catches a notice given twice.
  EXPECT_EQ(r.err, "CATALOG: waiting for another program using " + (dir / "disk.dsk") + "\n");
}

} // namespace
} // namespace eos
