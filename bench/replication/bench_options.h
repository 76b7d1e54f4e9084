// The replication benchmark's command line.
//
//   replication_bench [--docs N] [--doc-size BYTES] [--collections N]
//                     [--resume] [--transform] [--gzip] [--fetch-batch-size N]
//                     [--es-nodes N] [--steady-rate WRITES_PER_S] [--steady-seconds S]
//                     [--limit-seconds S] [--no-compare] [--daemon-prefix CMD]
//                     [--daemon-args ARGS] [--shards N] [--copy-only] [--copy-runs N]
//                     [--daemon-cores N] [--transaction-pairs N] [--transactions-only]
//
// Every value is checked: a flag the benchmark does not know, a missing or
// malformed value, or one out of range is an error naming the flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct BenchOptions {
  int64_t docs = 200000;         // loaded before quorvelle starts
  int64_t doc_size = 1024;       // BSON bytes of each document
  int64_t collections = 4;       // bench.c0, bench.c1, ...
  bool resume = false;           // quorvelle -resume
  bool transform = false;        // a transform on every benchmark collection
  bool gzip = false;             // quorvelle -gzip
  int64_t fetch_batch_size = 0;  // 0: quorvelle's default, flag not given
  // testbed-elasticsearch processes, all named in elasticsearch-hosts;
  // the bulk limit is their aggregate intake.
  int64_t es_nodes = 4;
  double steady_rate = 2000;  // writes per second of the latency phase
  double steady_seconds = 10;
  double limit_seconds = 2;  // time spent on each find limit
  // Also replay with -fetch-batch-size 1 and with -resume, for the targets
  // that compare against them. Only when the main run uses the defaults.
  bool compare = true;
  // Words put before quorvelle's command line, for profiling it:
  // --daemon-prefix "valgrind --tool=callgrind". The figures then include
  // the profiler's cost.
  std::vector<std::string> daemon_prefix;
  // More quorvelle flags, after the others; the run is then no longer one
  // of the defaults, so no comparison replays run.
  std::vector<std::string> daemon_args;
  // Shard mode: after the single replica set's run, the same documents
  // loaded into a sharded cluster of this many shard stand-ins behind a
  // router and replayed through it; 0 leaves it out.
  int64_t shards = 0;
  // Only the stand-ins' limits and the copy: no replay, steady load or
  // comparison; --daemon-args then still apply to the copy.
  bool copy_only = false;
  // Copies of the same documents one after another, each from empty
  // indexes; the report gives each one's figures and their median.
  int64_t copy_runs = 1;
  // The last this many of the cores the benchmark may use are quorvelle's
  // alone; the stand-ins and the benchmark's own clients run on the rest,
  // as when the stores are machines of their own. 0: everything shares
  // every core.
  int64_t daemon_cores = 0;
  // The transactions' comparison replays the plain writes and the
  // transactions this many times each, in alternating pairs, and is judged
  // on the median pair's ratio: one replay lasts about a second, so a
  // single pair reads whatever the machine did in that second.
  int64_t transaction_pairs = 3;
  // Only the loads and the transactions' comparison: no limits, main
  // replay, copy or other comparison; --daemon-args then apply to every
  // replay of it alike.
  bool transactions_only = false;
};

// What the command line asks for: options to run with, the usage text
// (--help), or an error message followed by the usage text.
struct ParsedCommandLine {
  std::optional<BenchOptions> options;
  std::string message;
  int exit_status = 0;
};

ParsedCommandLine ParseBenchOptions(const std::vector<std::string>& args);

// The quorvelle flags the options stand for, beyond the connection flags
// and -replay; the transform's configuration file is passed separately.
std::vector<std::string> QuorvelleFlags(const BenchOptions& options);

}  // namespace bench
