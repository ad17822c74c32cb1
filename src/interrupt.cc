/*
 * Keeps the first caught signal in one flag, set by the handler and read by ordinary code, until
 * the process ends itself by that same signal.
 */
#include "interrupt.h"

#include <signal.h>

namespace tovalin {
namespace {

volatile sig_atomic_t noted = 0;

void note(int sig) {
  if (noted == 0) noted = sig;
}

}  // namespace

void catchStops(bool pipe) {
  struct sigaction sa {};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must see the signal
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (pipe) ::sigaction(SIGPIPE, &sa, nullptr);
}

int stopSignal() { return noted; }

void endByStopSignal() {
  int sig = noted;
  if (sig == 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // While blocked, a raised signal would only stay pending, and the process would run on.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace tovalin
