// What /proc says of a running process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct ProcessStats {
  double cpu_seconds = 0;   // user and system time so far
  double rss_mib = 0;       // resident now
  double peak_rss_mib = 0;  // the most it was resident (VmHWM)
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats(pid_t pid);

// User and system time of a process's threads, summed by name: a name that
// ends in "-<digits>" (encode-3, bulk-send-0) counts as "<name>-*", and the
// main thread, which carries the process name, as `main_name`.
struct ThreadCpu {
  std::string name;
  int threads = 0;
  double seconds = 0;
};

// The threads of the first process named `comm` among `pid` and its
// descendants (a profiler given as a prefix runs the daemon as its child),
// in the order first seen; empty when there is none.
std::vector<ThreadCpu> ReadThreadCpu(pid_t pid, const std::string& comm, const std::string& main_name);

// "name seconds" pairs, the largest first, for a report line.
std::string ThreadCpuText(const std::vector<ThreadCpu>& threads);

}  // namespace bench
