/*
 * Turns SIGINT and SIGTERM into values on a channel. The signals are blocked in the threads, a
 * detached watcher collects them with sigwait, and during start-up a guard thread takes them from
 * the channel and ends the process until Handover.
 */
#include "quorvelle/driver/signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <optional>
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
  // The wait is cut into 20 ms slices so that the thread notices a handover even when no signal
  // comes.
  watcher_ = std::thread([this] {
    while (!handed_over_.load()) {
      std::optional<int> sig = sigs_.ReceiveFor(std::chrono::milliseconds(20));
      if (!sig) continue;
      // Handover may have begun during the wait; the signal then belongs to the next receiver.
      if (handed_over_.load()) {
        sigs_.TrySend(*sig);
        return;
      }
      common::errorLog.Print("Start-up interrupted by a signal");
      ExitProcess(1);
    }
  });
}

void StartupSignalGuard::Handover() {
  handed_over_.store(true);
  // The destructor calls Handover again after an explicit call, when the thread is already joined.
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace quorvelle
