// Which cores quorvelle runs on and which the rest of the benchmark runs on.
//
// A process started from a thread inherits that thread's cores, so the
// benchmark keeps its own thread on the stand-ins' side (every stand-in,
// client and limit measurement it starts runs there) and moves to
// quorvelle's side only while it starts quorvelle.
#pragma once

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

class CoreSplit {
 public:
  // The last `daemon_cores` of the cores the calling thread may use are
  // quorvelle's, the others the rest's; 0 shares every core. An error
  // when either side would have none.
  static std::optional<std::string> Make(int64_t daemon_cores, CoreSplit* out);

  bool split() const { return split_; }
  int all_count() const { return CPU_COUNT(&all_); }
  // "2-5,9", for the report.
  std::string DaemonCoresText() const { return Text(daemon_); }
  std::string RestCoresText() const { return Text(rest_); }

  // Moves the calling thread to the rest's cores.
  void EnterRest() const;
  // Runs `start` on quorvelle's cores, then returns to the rest's.
  template <class F>
  auto OnDaemonCores(F start) const {
    if (split_) sched_setaffinity(0, sizeof daemon_, &daemon_);
    struct Back {
      const CoreSplit* split;
      ~Back() { split->EnterRest(); }
    } back{this};
    return start();
  }

 private:
  static std::string Text(const cpu_set_t& set);

  cpu_set_t all_{}, daemon_{}, rest_{};
  bool split_ = false;
};

}  // namespace bench
