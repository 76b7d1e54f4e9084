/*
 * Passes service state to systemd as text messages; the constructor settles whether anyone
 * listens, and Send drops messages when nobody does.
 */
#include "quorvelle/systemd/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace quorvelle::systemd {

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket && *socket;
  if (!enabled_) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_period_ = std::chrono::microseconds(usec / 2);
}

void Notifier::Send(const std::string& text) {
  // The 0 leaves NOTIFY_SOCKET in the environment, which later calls need.
  if (enabled_) (void)sd_notify(0, text.c_str());
}

void Notifier::Ready() { Send("READY=1"); }

void Notifier::Status(const std::string& state) {
  if (!enabled_) return;
  // Comparing and sending under one lock keeps last_status_ equal to the state sent last.
  std::lock_guard<std::mutex> lock(mu_);
  if (state == last_status_) return;
  last_status_ = state;
  Send("STATUS=" + state);
}

void Notifier::Watchdog() { Send("WATCHDOG=1"); }

void Notifier::Stopping() { Send("STOPPING=1"); }

}  // namespace quorvelle::systemd
