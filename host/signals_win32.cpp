#include "signals.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

namespace eos {

namespace {

int depth = 0;
std::atomic<bool> pending{false};

// The marked files; the handler runs on a thread of its own.
std::mutex marksLock;
std::vector<std::string> marked;      // by slot; empty where free
int marks = 0;

void removeMarked() {
  std::lock_guard<std::mutex> held(marksLock);
  for (const std::string& path : marked)
    if (!path.empty())
      DeleteFileA(path.c_str());
}

// Runs on a thread of its own while the run goes on. While a hold lasts the
// event is noted and taken as handled, so that the default handler does not
// end the run; otherwise the marked files go and the default handler ends it.
BOOL WINAPI onEvent(DWORD) {
  if (depth > 0) {
    pending = true;
    return TRUE;
  }
  removeMarked();
  return FALSE;
}

// The handler is in place while a hold lasts or a file is marked.
void handle(bool before, bool after) {
  if (before != after)
    SetConsoleCtrlHandler(onEvent, after ? TRUE : FALSE);
}

} // namespace

SignalHold::SignalHold() {
  handle(depth > 0 || marks > 0, true);
  ++depth;
}

SignalHold::~SignalHold() {
  if (--depth > 0)
    return;
  handle(true, marks > 0);
  // As the default handler would have ended it.
  if (pending) {
    removeMarked();
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
}

void TempFileMark::mark(const std::string& path) {
  clear();
  std::lock_guard<std::mutex> held(marksLock);
  size_t slot = 0;
  while (slot < marked.size() && !marked[slot].empty())
    ++slot;
  if (slot == marked.size())
    marked.emplace_back();
  marked[slot] = path;
  slot_ = static_cast<int>(slot);
  handle(depth > 0 || marks > 0, true);
  ++marks;
}

void TempFileMark::clear() {
  if (slot_ < 0)
    return;
  std::lock_guard<std::mutex> held(marksLock);
  marked[static_cast<size_t>(slot_)].clear();
  slot_ = -1;
  --marks;
  handle(true, depth > 0 || marks > 0);
}

} // namespace eos
