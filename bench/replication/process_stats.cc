/*
 * Samples a running process from two /proc files: CPU time from stat, then resident sizes from
 * status. A sample is whole or absent, so callers can also use it to tell whether the process
 * still runs.
 */
#include "bench/replication/process_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

std::optional<ProcessStats> ReadProcessStats(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  std::ifstream stat_file(dir + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name may hold blanks; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The last ')' ends the name even if the name holds one itself; skipping it and the blank puts
  // field 3 first.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // State is field 3 of the line; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoll(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoll(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // 250 ticks at 100 per second give 2.5 s.
  stats.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);

  std::ifstream status(dir + "/status");
  std::string line;
  bool any = false;
  while (std::getline(status, line)) {
    const auto kib = [&](const char* name, double* out) {
      if (line.rfind(name, 0) != 0) return;
      *out = std::strtod(line.c_str() + std::string(name).size(), nullptr) / 1024.0;
      any = true;
    };
    kib("VmRSS:", &stats.rss_mib);
    kib("VmHWM:", &stats.peak_rss_mib);
  }
  // A zombie still has a stat line but no Vm lines, so it counts as gone.
  if (!any) return std::nullopt;
  return stats;
}

}  // namespace bench
