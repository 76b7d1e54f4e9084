/*
 * Reads a running process's CPU time, memory and threads out of /proc and formats thread times for
 * a report. Process figures come from the stat and status files of the given pid itself, while the
 * thread figures first search down the process tree for a command name and then sum over its task
 * directory. Both go through the same stat parser, so their seconds share one unit. Nothing is
 * kept between calls. Processes and threads may end while being read, so a failed read gives an
 * empty result or a skipped entry.
 */
#include "bench/replication/process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// sysconf gives -1 on failure; the fallback of 100 keeps the divisor in ReadStat positive.
double Ticks() {
  const long ticks = sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks > 0 ? ticks : 100);
}

// The name and the user plus system time of a /proc/.../stat file.
std::optional<std::pair<std::string, double>> ReadStat(const std::string& path) {
  std::ifstream stat_file(path);
  std::string stat;
  // A file that could not be opened fails here too, so a process that is gone needs no check of
  // its own.
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after its
  // last ')' are plain.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  // The last test keeps substr below from throwing on a line cut off after the name. In "7 (a b) S
  // 1" open is 2 and close is 6, so the name is "a b" and the fields start at 8 with "S".
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size())
    return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // State is field 3 of the line; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoll(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoll(field.c_str(), nullptr, 10);
  }
  return std::pair{stat.substr(open + 1, close - open - 1), static_cast<double>(utime + stime) / Ticks()};
}

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// `pid` when it is named `comm`, else the first such descendant; 0 if none.
pid_t FindNamed(pid_t pid, const std::string& comm, int depth) {
  // An unreadable comm file reads as an empty line and so cannot match a real name. The kernel
  // cuts comm to 15 characters, so a longer `comm` would not match either.
  if (ReadLine("/proc/" + std::to_string(pid) + "/comm") == comm) return pid;
  // Tested after the name, so a process five levels below the start is still compared, but its
  // children are not searched.
  if (depth > 4) return 0;
  std::error_code error;
  // The kernel lists children under the thread that started them, so each thread's list has to be
  // read. The search goes depth first: a grandchild through an earlier child wins over a later
  // child.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream children(ReadLine(task.path().string() + "/children"));
    for (pid_t child; children >> child;)
      if (pid_t found = FindNamed(child, comm, depth + 1)) return found;
  }
  return 0;
}

// "worker-12" becomes "worker-*", while "worker-", "worker-a1" and "worker" stay as they are.
std::string GroupName(const std::string& name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 == name.size()) return name;
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
  return name.substr(0, dash) + "-*";
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  std::optional<std::pair<std::string, double>> stat = ReadStat(dir + "/stat");
  if (!stat) return std::nullopt;
  stats.cpu_seconds = stat->second;

  std::ifstream status(dir + "/status");
  std::string line;
  // A process that has ended but was not yet waited for still has a stat line, but no Vm lines in
  // status. This flag turns that case into an empty result.
  bool any = false;
  while (std::getline(status, line)) {
    // strtod skips the blanks after the label and stops at the unit: "VmRSS:  20480 kB" gives
    // 20480 / 1024 = 20 MiB.
    const auto kib = [&](const char* name, double* out) {
      if (line.rfind(name, 0) != 0) return;
      *out = std::strtod(line.c_str() + std::string(name).size(), nullptr) / 1024.0;
      any = true;
    };
    kib("VmRSS:", &stats.rss_mib);
    kib("VmHWM:", &stats.peak_rss_mib);
  }
  if (!any) return std::nullopt;
  return stats;
}

std::vector<ThreadCpu> ReadThreadCpu(pid_t pid, const std::string& comm, const std::string& main_name) {
  std::vector<ThreadCpu> out;
  const pid_t daemon = FindNamed(pid, comm, 0);
  if (daemon == 0) return out;
  const std::string tasks = "/proc/" + std::to_string(daemon) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::optional<std::pair<std::string, double>> stat = ReadStat(task.path().string() + "/stat");
    if (!stat) continue;  // ended meanwhile
    // On Linux the main thread's id equals the process id.
    const bool main = task.path().filename() == std::to_string(daemon);
    const std::string name = main ? main_name : GroupName(stat->first);
    auto found = std::find_if(out.begin(), out.end(), [&](const ThreadCpu& t) { return t.name == name; });
    // Inserting may move the elements, so `found` is taken anew from insert before it is used
    // below.
    if (found == out.end()) found = out.insert(out.end(), ThreadCpu{name, 0, 0});
    found->threads += 1;
    found->seconds += stat->second;
  }
  return out;
}

std::string ThreadCpuText(const std::vector<ThreadCpu>& threads) {
  std::vector<ThreadCpu> sorted = threads;
  // Stable, so names with equal times keep the order in which ReadThreadCpu first saw them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ThreadCpu& a, const ThreadCpu& b) { return a.seconds > b.seconds; });
  std::string text;
  for (const ThreadCpu& t : sorted) {
    // Such a time would print as 0.00. When every entry is dropped, the text is "-".
    if (t.seconds < 0.005) continue;
    char part[96];
    // Four threads named "encode-*" with 1.5 s give "encode-*(4) 1.50". The temporary string
    // behind c_str() lives until the whole call ends; a part longer than 95 characters is cut.
    std::snprintf(part, sizeof part, "%s%s%s %.2f", text.empty() ? "" : ", ", t.name.c_str(),
                  t.threads > 1 ? ("(" + std::to_string(t.threads) + ")").c_str() : "", t.seconds);
    text += part;
  }
  return text.empty() ? "-" : text;
}

}  // namespace bench
