/*
 * Counts nested holds so that only the outermost blocks the three signals, and only its end
 * restores the mask saved then.
 */
#include "signals.h"

#include <csignal>

namespace eos {

namespace {

int depth = 0;
sigset_t saved;

} // namespace

SignalHold::SignalHold() {
  if (depth++ > 0)
    return;
  sigset_t hold;
  sigemptyset(&hold);
  sigaddset(&hold, SIGINT);
  sigaddset(&hold, SIGTERM);
  sigaddset(&hold, SIGHUP);
  sigprocmask(SIG_BLOCK, &hold, &saved);
}

SignalHold::~SignalHold() {
  if (--depth == 0)
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

} // namespace eos
