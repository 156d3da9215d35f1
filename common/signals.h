// Holds back what ends a run from the keyboard or the system for the length
// of a scope (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break and
// the console closing); one that arrives meanwhile takes effect when the
// outermost hold ends. A directory update is thus never cut in two by them.
#pragma once

namespace eos {

class SignalHold {
public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

} // namespace eos
