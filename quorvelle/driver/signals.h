// Delivery of the interrupt and terminate signals as channel values.
//
// BlockTerminationSignals() must run on the main thread before any other
// thread starts, so that every thread inherits the mask and the signals are
// only ever taken by the watcher that StartSignalWatcher() starts. Each
// signal is offered to `sigs` without waiting: while a signal is still
// waiting there, further ones are dropped, so a second signal during the
// shutdown does nothing.
#pragma once

#include <atomic>
#include <thread>

#include "common/channel.h"

namespace quorvelle {

void BlockTerminationSignals();
void StartSignalWatcher(common::Channel<int>& sigs);

// Until the shutdown task exists nothing takes `sigs`, and start-up may wait
// a minute on a store that does not answer. While a guard holds `sigs`, a
// signal ends the process at once: "Start-up interrupted by a signal" on the
// error log, status 1, no clean-up.
class StartupSignalGuard {
 public:
  explicit StartupSignalGuard(common::Channel<int>& sigs);
  StartupSignalGuard(const StartupSignalGuard&) = delete;
  StartupSignalGuard& operator=(const StartupSignalGuard&) = delete;
  ~StartupSignalGuard() { Handover(); }

  // Lets go of `sigs` (a signal taken meanwhile goes back on it) and returns
  // once the guard's thread has ended, so that the shutdown task is the only
  // one to take signals from then on.
  void Handover();

 private:
  common::Channel<int>& sigs_;
  std::atomic<bool> handed_over_{false};
  common::Channel<bool> handover_{1};  // wakes the watcher
  std::thread watcher_;
};

}  // namespace quorvelle
