/*
 * Divides the cores the calling thread may use between quorvelle and the rest, moves a thread to
 * the rest's side, and renders a set as text. Make builds the split in a local object and copies
 * it out only on success.
 */
#include "bench/replication/core_split.h"

#include <vector>

namespace bench {

std::optional<std::string> CoreSplit::Make(int64_t daemon_cores, CoreSplit* out) {
  CoreSplit split;
  if (sched_getaffinity(0, sizeof split.all_, &split.all_) != 0) return "cannot read the cores allowed to the benchmark";
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &split.all_)) cores.push_back(cpu);
  if (daemon_cores > 0) {
    if (daemon_cores >= static_cast<int64_t>(cores.size()))
      return "--daemon-cores " + std::to_string(daemon_cores) + " leaves the stand-ins none of the " +
             std::to_string(cores.size()) + " cores allowed";
    // The list is ascending: with cores 0 to 7 and daemon_cores 2, first_daemon is 6, so 0-5 go to
    // the rest and 6-7 to quorvelle.
    const size_t first_daemon = cores.size() - static_cast<size_t>(daemon_cores);
    for (size_t i = 0; i < cores.size(); ++i) CPU_SET(cores[i], i < first_daemon ? &split.rest_ : &split.daemon_);
    split.split_ = true;
  } else {
    split.daemon_ = split.all_;
    split.rest_ = split.all_;
  }
  *out = split;
  return std::nullopt;
}

void CoreSplit::EnterRest() const {
  if (split_) sched_setaffinity(0, sizeof rest_, &rest_);
}

std::string CoreSplit::Text(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Finds the end of a run of neighbouring cores; `cpu` then jumps there so the run is written
    // once.
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpu);
    if (last > cpu) text += "-" + std::to_string(last);
    cpu = last;
  }
  return text;
}

}  // namespace bench
