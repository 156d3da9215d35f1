// Holds back the signals that end a run from the keyboard or the system
// (SIGINT, SIGTERM, SIGHUP) for the length of a scope; one that arrives
// meanwhile takes effect when the scope ends. A directory update is thus never
// cut in two by them.
#pragma once

#include <csignal>

namespace eos {

class SignalHold {
public:
  SignalHold() {
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    sigaddset(&hold, SIGHUP);
    sigprocmask(SIG_BLOCK, &hold, &saved_);
  }
  ~SignalHold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

private:
  sigset_t saved_;
};

} // namespace eos
