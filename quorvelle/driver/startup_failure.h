// The three ways start-up can fail, and the clean-up that runs before an
// abort.
//
//  - LogAndAbort: the message on the error log, the registered clean-up steps
//    (newest first), then the message again as the fatal report on standard
//    error; exit status 2.
//  - Abort: the clean-up steps and the fatal report only; exit status 2.
//  - LogAndExit: the message on the error log and exit status 1, no clean-up.
//
// Used only by the driver's thread during start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvelle {

class StartupFailures {
 public:
  // Steps run newest first before an abort: stopping the bulk indexer once it
  // was started, closing the MongoDB session once it was opened.
  void AddCleanup(std::function<void()> step) { cleanup_.push_back(std::move(step)); }

  [[noreturn]] void LogAndAbort(const std::string& message);
  [[noreturn]] void Abort(const std::string& message);
  [[noreturn]] static void LogAndExit(const std::string& message);

 private:
  [[noreturn]] void RunCleanupAndDie(const std::string& message);
  std::vector<std::function<void()>> cleanup_;
};

// Ends the process at once with `status`, without running static
// destructors under threads that may still use them.
[[noreturn]] void ExitProcess(int status);

}  // namespace quorvelle
