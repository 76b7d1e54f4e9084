/*
 * Ends the process when start-up fails, either with status 1 straight after logging or with status
 * 2 after the registered clean-up steps and a fatal report.
 */
#include "quorvelle/driver/startup_failure.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace quorvelle {

void ExitProcess(int status) {
  // _exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void StartupFailures::LogAndAbort(const std::string& message) {
  common::errorLog.Print(message);
  RunCleanupAndDie(message);
}

void StartupFailures::Abort(const std::string& message) { RunCleanupAndDie(message); }

void StartupFailures::LogAndExit(const std::string& message) {
  common::errorLog.Print(message);
  ExitProcess(1);
}

void StartupFailures::RunCleanupAndDie(const std::string& message) {
  // Newest first, so a step can still use what was set up before it.
  for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) (*it)();
  cleanup_.clear();
  std::string report = "fatal: " + message;
  if (report.back() != '\n') report += '\n';
  ssize_t ignored = write(2, report.data(), report.size());
  (void)ignored;
  ExitProcess(2);
}

}  // namespace quorvelle
