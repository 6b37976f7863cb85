// Holding back the ending signals on Linux: the process's signal mask.
#include "host/signals.h"

#include <signal.h>

#include <initializer_list>

namespace {

sigset_t Before;

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, s);
  return set;
}

}  // namespace

void HoldEndingSignals() {
  const sigset_t ending = EndingSignals();
  sigprocmask(SIG_BLOCK, &ending, &Before);
}

void ReleaseEndingSignals() { sigprocmask(SIG_SETMASK, &Before, nullptr); }
