#include "signals.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace eos {

namespace {

int depth = 0;
sigset_t saved;

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding)
    sigaddset(&set, sig);
  return set;
}

// The marked files, for the handler: fixed room, as it may not allocate.
constexpr int kMarks = 16;
char marked[kMarks][PATH_MAX];
volatile sig_atomic_t inUse[kMarks];
int marks = 0;
bool caught[std::size(kEnding)]; // the signals the handler was put on

// Removes the marked files, then lets the signal end the run as it would
// have.
void removeMarked(int sig) {
  for (int i = 0; i < kMarks; ++i)
    if (inUse[i])
      ::unlink(marked[i]);
  ::signal(sig, SIG_DFL);
  ::raise(sig); // delivered when the handler returns
}

// Marks are changed with the signals held, so the handler sees each whole.
class Held {
public:
  Held() {
    const sigset_t set = ending();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~Held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
  sigset_t old_;
};

} // namespace

void TempFileMark::mark(const std::string& path) {
  clear();
  if (path.size() >= PATH_MAX)
    return;
  Held held;
  for (int i = 0; i < kMarks; ++i) {
    if (inUse[i])
      continue;
    std::memcpy(marked[i], path.c_str(), path.size() + 1);
    inUse[i] = 1;
    slot_ = i;
    // The handler goes on the signals that would end the run at once.
    if (marks++ == 0)
      for (size_t k = 0; k < std::size(kEnding); ++k) {
        struct sigaction now {};
        caught[k] = ::sigaction(kEnding[k], nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
        if (caught[k])
          ::signal(kEnding[k], removeMarked);
      }
    return;
  }
}

void TempFileMark::clear() {
  if (slot_ < 0)
    return;
  Held held;
  inUse[slot_] = 0;
  slot_ = -1;
  if (--marks == 0)
    for (size_t k = 0; k < std::size(kEnding); ++k)
      if (caught[k])
        ::signal(kEnding[k], SIG_DFL);
}

SignalHold::SignalHold() {
  if (depth++ > 0)
    return;
  const sigset_t hold = ending();
  sigprocmask(SIG_BLOCK, &hold, &saved);
}

SignalHold::~SignalHold() {
  if (--depth == 0)
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

} // namespace eos
