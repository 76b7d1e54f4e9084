#include "quorvelle/driver/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quorvelle {

static sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed peer must surface as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void StartSignalWatcher(common::Channel<int>& sigs) {
  std::thread([&sigs] {
    sigset_t set = TerminationSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      sigs.TrySend(sig);
    }
  }).detach();
}

}  // namespace quorvelle
