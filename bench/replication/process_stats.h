// What /proc says of a running process.
#pragma once

#include <sys/types.h>

#include <optional>

namespace bench {

struct ProcessStats {
  double cpu_seconds = 0;   // user and system time so far
  double rss_mib = 0;       // resident now
  double peak_rss_mib = 0;  // the most it was resident (VmHWM)
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats(pid_t pid);

}  // namespace bench
