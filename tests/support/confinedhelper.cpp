// A helper program for the tests of confined.h: run by runConfined, it
// takes on its limits and then does what its argument says, well or
// badly.
#include "confined.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Under AddressSanitizer a crash stays a crash, as it is in a plain build.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0"; }

namespace {

bool say(const std::string& text) { return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

} // namespace

int main(int argc, char* argv[]) {
  const int first = eos::confineSelf(argc, argv);
  if (first == 0 || first + 1 > argc)
    return 2;
  const std::string what = argv[first];
  if (what == "echo") { // its input back
    std::vector<char> all;
    char chunk[4096];
    for (ssize_t n; (n = ::read(0, chunk, sizeof chunk)) > 0;)
      all.insert(all.end(), chunk, chunk + n);
    return say(std::string(all.begin(), all.end())) ? 0 : 1;
  }
  if (what == "fail")
    return say("half") ? 3 : 1;
  if (what == "crash")
    std::raise(SIGSEGV);
  if (what == "loop")
    for (volatile unsigned n = 0;;)
      n = n + 1;
  if (what == "sleep")
    ::pause();
  if (what == "chatter") // more than it may hand back
    return say(std::string(5000, 'x')) ? 0 : 1;
  if (what == "grow") { // a file without end
    const int fd = ::open(argv[first + 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    return 0;
  }
  if (what == "map") { // memory past its limit is refused, as on a full machine
    void* lots = ::mmap(nullptr, 256 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return say(lots == MAP_FAILED ? "refused" : "mapped") ? 0 : 1;
  }
  if (what == "look") { // what it was given besides its standard files
    std::string seen;
    for (int fd = 3; fd < 64; ++fd)
      if (::fcntl(fd, F_GETFD) != -1)
        seen += std::to_string(fd) + " ";
    struct stat err {}, null {};
    const bool quiet = ::fstat(2, &err) == 0 && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev;
    extern char** environ;
    return say((seen.empty() ? "no files" : "files " + seen) + (quiet ? ", stderr /dev/null" : ", stderr open") +
               (environ[0] == nullptr ? ", no environment" : ", an environment"))
               ? 0
               : 1;
  }
  return 2;
}
