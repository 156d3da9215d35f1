#include "console.h"

#include <csignal>
#include <cstdio>

namespace eos {

namespace {

volatile std::sig_atomic_t pipeClosed = 0;

// A write to a closed pipe then fails with EPIPE instead of killing the run
// part-way through its work.
void notePipeClosed(int) { pipeClosed = 1; }

} // namespace

void prepareConsole() {
  std::signal(SIGPIPE, notePipeClosed);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

bool outputPipeClosed() { return pipeClosed != 0; }

} // namespace eos
