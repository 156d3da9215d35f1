// Holds back what ends a run from the keyboard or the system for the length
// of a scope (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break and
// the console closing); one that arrives meanwhile takes effect when the
// outermost hold ends. A directory update is thus never cut in two by them.
#pragma once

#include <string>

namespace eos {

class SignalHold {
public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

// A file the run makes and renames or removes before it ends (a new image,
// a copy beside the image, a host file under its temporary name): while it
// is marked, the same signals remove it before they end the run, so that
// only SIGKILL or a power cut can leave it behind. Where the program
// handles a signal itself (eosfs ends its mount on them) it is left to the
// program, which removes its files as it ends.
class TempFileMark {
public:
  TempFileMark() = default;
  ~TempFileMark() { clear(); }
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;
  void mark(const std::string& path);
  // The file was renamed or removed.
  void clear();

private:
  int slot_ = -1;
};

} // namespace eos
