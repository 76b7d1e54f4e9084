// Tells systemd how the service stands, through sd_notify: READY=1 once
// the daemon tails (or stands by), STATUS=<state> when the state changes,
// WATCHDOG=1 on every tick of the event loop and STOPPING=1 at shutdown.
//
// Contract:
//  - Without NOTIFY_SOCKET every call does nothing, cheaply.
//  - The watchdog is on when systemd asked for it (WATCHDOG_USEC, and
//    WATCHDOG_PID naming this process when set); the tick period is then
//    half of it, so one late tick never gets the service killed.
//  - Status sends only a state that differs from the last one sent. Every
//    call may come from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::systemd {

class Notifier {
 public:
  // Reads the environment once.
  Notifier();

  bool enabled() const { return enabled_; }
  // Half of WATCHDOG_USEC while the watchdog is on.
  std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_period_; }

  void Ready();
  void Status(const std::string& state);
  void Watchdog();
  void Stopping();

 private:
  void Send(const std::string& text);

  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_period_;
  std::mutex mu_;
  std::string last_status_;
};

}  // namespace quorvelle::systemd
