// A helper program for the tests of confined.h: each piece of work it is
// given does what its first argument says, well or badly.
#include "confined.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Under AddressSanitizer a crash stays a crash, as it is in a plain build.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0"; }

namespace {

int say(const std::string& text) { return eos::handBack(text.data(), text.size()) ? 0 : 1; }

int work(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
  const std::string what = args.empty() ? "" : args[0];
  if (what == "echo") // its input back
    return say(std::string(input.begin(), input.end()));
  if (what == "helper") // the helper's process, to be killed
    return say(std::to_string(::getppid()));
  if (what == "fail")
    return say("half") == 0 ? 3 : 1;
  if (what == "crash")
    std::raise(SIGSEGV);
  if (what == "loop")
    for (volatile unsigned n = 0;;)
      n = n + 1;
  if (what == "sleep")
    ::pause();
  if (what == "chatter") // more than it may hand back
    return say(std::string(5000, 'x'));
  if (what == "grow" && args.size() == 2) { // a file without end
    const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    return 0;
  }
  if (what == "map") { // memory past its limit is refused, as on a full machine
    void* lots = ::mmap(nullptr, 256 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return say(lots == MAP_FAILED ? "refused" : "mapped");
  }
  if (what == "look") { // what it was given besides its standard files
    std::string seen;
    for (int fd = 3; fd < 64; ++fd)
      if (::fcntl(fd, F_GETFD) != -1)
        seen += std::to_string(fd) + " ";
    struct stat err {}, null {};
    const bool quiet = ::fstat(2, &err) == 0 && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev;
    std::string environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
      environment += std::string(", ") + *variable;
    return say((seen.empty() ? "no files" : "files " + seen) + (quiet ? ", stderr /dev/null" : ", stderr open") +
               environment);
  }
  return 2;
}

} // namespace

int main(int argc, char* argv[]) { return eos::serveConfined(argc, argv, work); }
