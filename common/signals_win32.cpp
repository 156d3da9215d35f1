#include "signals.h"

#include <atomic>
#include <windows.h>

namespace eos {

namespace {

int depth = 0;
std::atomic<bool> pending{false};

// Runs on a thread of its own while the run goes on: the event is noted,
// and taken as handled so that the default handler does not end the run.
BOOL WINAPI noteEvent(DWORD) {
  pending = true;
  return TRUE;
}

} // namespace

SignalHold::SignalHold() {
  if (depth++ == 0)
    SetConsoleCtrlHandler(noteEvent, TRUE);
}

SignalHold::~SignalHold() {
  if (--depth > 0)
    return;
  SetConsoleCtrlHandler(noteEvent, FALSE);
  // As the default handler would have ended it.
  if (pending)
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace eos
