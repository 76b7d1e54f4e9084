/*
 * Turns the argument list into either a filled set of options or a message with an exit status,
 * and turns options back into quorvelle's own flags. Parsing walks the arguments once and offers
 * each flag to the tables of switches, integers and numbers, then to the two flags that take a
 * list of words. The first error ends the walk. Table entries point into one local options object,
 * which is copied into the result only after the whole line has parsed, so a caller never receives
 * half-read options.
 */
#include "bench/replication/bench_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace bench {
namespace {

// Shown both for --help and after each error. The defaults here are written by hand and repeat the
// initialisers of BenchOptions, so a change to one needs the same change in the other.
constexpr const char* kUsage =
    "usage: replication_bench [flags]\n"
    "  --docs N               documents loaded before quorvelle starts (default 200000)\n"
    "  --doc-size BYTES       BSON size of each document, at least 256 (default 1024)\n"
    "  --collections N        collections the documents are spread over (default 4)\n"
    "  --resume               run quorvelle with -resume\n"
    "  --transform            give every benchmark collection a JavaScript transform\n"
    "  --gzip                 run quorvelle with -gzip\n"
    "  --fetch-batch-size N   run quorvelle with -fetch-batch-size N (default: its own default)\n"
    "  --es-nodes N           testbed-elasticsearch processes behind elasticsearch-hosts (default 4)\n"
    "  --steady-rate R        writes per second of the latency phase (default 2000)\n"
    "  --steady-seconds S     length of the latency phase (default 10)\n"
    "  --limit-seconds S      time spent measuring each find limit (default 2)\n"
    "  --no-compare           skip the comparison replays (-fetch-batch-size 1, -resume, scraping)\n"
    "  --daemon-prefix CMD    run quorvelle under CMD (words split at blanks), e.g. a profiler\n"
    "  --daemon-args ARGS     more quorvelle flags (words split at blanks)\n"
    "  --shards N             also replay through a router in front of N shards (shard mode)\n"
    "  --copy-only            measure the limits and run the copy only (with --daemon-args if given)\n"
    "  --copy-runs N          copy the documents N times over, one run after the other (default 1)\n"
    "  --daemon-cores N       the last N allowed cores run quorvelle alone, the stand-ins the rest (default 0: shared)\n"
    "  --transaction-pairs N  alternating pairs of plain and transaction replays compared (default 3)\n"
    "  --transactions-only    load both ways and run the transactions' comparison only\n"
    "  --help                 print this text\n";

// Empty text is refused first because strtoll would return 0 with `end` at the terminator, which
// passes for a flag whose minimum is 0. errno is cleared since strtoll sets it on overflow but
// doesn't reset it on success. The check of `end` refuses trailing characters, as in "12x". `out`
// keeps its old value on failure.
bool ParseValue(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// strtod also reads "nan" and "inf". A NaN compares false with both bounds and would slip through
// the range check, hence isfinite.
bool ParseValue(const std::string& text, double min, double max, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < min || value > max) return false;
  *out = value;
  return true;
}

// A flag whose value must lie in [min, max].
template <class T>
struct RangedFlag {
  const char* name;
  T* field;
  T min, max;
};

// Leaves `options` empty, which together with status 2 tells an error from --help, whose status
// stays 0.
ParsedCommandLine Error(const std::string& message) {
  ParsedCommandLine parsed;
  parsed.message = message + "\n" + kUsage;
  parsed.exit_status = 2;
  return parsed;
}

}  // namespace

ParsedCommandLine ParseBenchOptions(const std::vector<std::string>& args) {
  BenchOptions options;
  // Bounds are inclusive. --fetch-batch-size starts at 1, so the field's 0 can only mean that the
  // flag was not given.
  const RangedFlag<int64_t> integers[] = {
      {"--docs", &options.docs, 1, 100000000},
      {"--doc-size", &options.doc_size, 256, 8 << 20},
      {"--collections", &options.collections, 1, 100000},
      {"--fetch-batch-size", &options.fetch_batch_size, 1, 2147483647},
      {"--es-nodes", &options.es_nodes, 1, 64},
      {"--shards", &options.shards, 1, 64},
      {"--copy-runs", &options.copy_runs, 1, 100},
      {"--daemon-cores", &options.daemon_cores, 0, 4096},
      {"--transaction-pairs", &options.transaction_pairs, 1, 100},
  };
  const RangedFlag<double> numbers[] = {
      {"--steady-rate", &options.steady_rate, 1, 1e6},
      {"--steady-seconds", &options.steady_seconds, 0, 3600},
      {"--limit-seconds", &options.limit_seconds, 0.1, 600},
  };
  struct SwitchFlag {
    const char* name;
    bool* field;
    bool value;
  };
  // --no-compare is the one switch that stores false, as its field starts out true.
  const SwitchFlag switches[] = {
      {"--resume", &options.resume, true},
      {"--transform", &options.transform, true},
      {"--gzip", &options.gzip, true},
      {"--no-compare", &options.compare, false},
      {"--copy-only", &options.copy_only, true},
      {"--transactions-only", &options.transactions_only, true},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // Splits at the first "=" only, so "--daemon-args=-x=1" keeps "-x=1" as its value. "--docs="
    // yields an empty value, which is then refused instead of the next argument being taken.
    if (const size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Arguments before --help have already been checked; those after it are not looked at.
    if (flag == "--help" || flag == "-h") {
      ParsedCommandLine parsed;
      parsed.message = kUsage;
      return parsed;
    }
    bool known = false;
    for (const SwitchFlag& s : switches) {
      if (flag != s.name) continue;
      if (value) return Error(flag + " takes no value");
      *s.field = s.value;
      known = true;
    }
    // Advances `i` past a separate value, so it must run only once the flag's name has matched.
    // The next argument is taken even if it begins with a dash, which lets "--daemon-args -gzip"
    // work.
    const auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // A flag of `flags` named `flag` takes the next value, which must lie in
    // its range; what is wrong with it, if anything.
    const auto take_ranged = [&](const auto& flags, const char* kind) -> std::optional<std::string> {
      for (const auto& f : flags) {
        if (flag != f.name) continue;
        known = true;
        std::optional<std::string> text = take_value();
        if (!text) return flag + " needs a value";
        // The type of the table's bounds picks the integer or the floating-point ParseValue.
        if (!ParseValue(*text, f.min, f.max, f.field))
          return "invalid value \"" + *text + "\" for " + flag + ": " + kind + " from " + std::to_string(f.min) +
                 " to " + std::to_string(f.max);
      }
      return std::nullopt;
    };
    if (auto error = take_ranged(integers, "an integer")) return Error(*error);
    if (auto error = take_ranged(numbers, "a number")) return Error(*error);
    if (flag == "--daemon-prefix" || flag == "--daemon-args") {
      known = true;
      std::optional<std::string> text = take_value();
      if (!text) return Error(flag + " needs a value");
      std::vector<std::string>& list = flag == "--daemon-prefix" ? options.daemon_prefix : options.daemon_args;
      // A repeated flag replaces the earlier list instead of adding to it.
      list.clear();
      std::istringstream words(*text);
      // Splits at whitespace alone and gives quotes no meaning, so a single word cannot contain a
      // blank.
      for (std::string word; words >> word;) list.push_back(word);
      if (list.empty()) return Error(flag + " needs at least one word");
    }
    // An unknown flag has consumed no value, so args[i] is still the argument as typed, with any
    // "=value".
    if (!known) return Error("unknown flag " + args[i]);
  }
  ParsedCommandLine parsed;
  parsed.options = options;
  return parsed;
}

std::vector<std::string> QuorvelleFlags(const BenchOptions& options) {
  std::vector<std::string> flags;
  if (options.resume) flags.push_back("-resume");
  if (options.gzip) flags.push_back("-gzip");
  // A size of 50 gives the two words "-fetch-batch-size" and "50"; 0 adds nothing.
  if (options.fetch_batch_size > 0) {
    flags.push_back("-fetch-batch-size");
    flags.push_back(std::to_string(options.fetch_batch_size));
  }
  flags.insert(flags.end(), options.daemon_args.begin(), options.daemon_args.end());
  return flags;
}

}  // namespace bench
