#include "quorvelle/driver/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "common/log.h"
#include "quorvelle/driver/startup_failure.h"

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

StartupSignalGuard::StartupSignalGuard(common::Channel<int>& sigs) : sigs_(sigs) {
  // The watcher sleeps until a signal or the hand-over, not in rounds:
  // the hand-over waits for it to end, and every daemon start with it.
  watcher_ = std::thread([this] {
    common::Select()
        .OnReceive(sigs_,
                   [this](int sig) {
                     if (handed_over_.load()) {
                       sigs_.TrySend(sig);
                       return;
                     }
                     common::errorLog.Print("Start-up interrupted by a signal");
                     ExitProcess(1);
                   })
        .OnReceive(handover_, [](bool) {})
        .Wait();
  });
}

void StartupSignalGuard::Handover() {
  if (handed_over_.exchange(true)) return;
  bool wake = true;
  handover_.TrySend(wake);
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace quorvelle
