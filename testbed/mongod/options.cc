/*
 * Turns the command line into an Options value in one pass and puts the reason for a refusal into
 * one error string. ParseOptions takes each flag from net::FlagReader and uses small local lambdas
 * to fetch, check and store values, so a branch can return their result directly. Values go
 * straight into the caller's Options: a failed parse leaves earlier flags applied, and a repeated
 * flag keeps its last value. Conditions spanning two flags wait until the loop ends, so --shards
 * may come before or after --router.
 */
#include "testbed/mongod/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "testbed/net/flags.h"

namespace testbed::mongod {

namespace {

bool ParseNumber(const std::string& text, double min, double* out) {
  // On empty text strtod leaves end at the terminator, so the test below would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // The whole text has to be a number: "10s" stops at the s and fails, while "1e3" gives 1000.
  // strtod takes "inf" and "nan" without setting errno, hence isfinite; nan would also slip past v
  // < min. On failure *out keeps its value.
  if (errno || *end || !std::isfinite(v) || v < min) return false;
  *out = v;
  return true;
}

}  // namespace

// The defaults are typed by hand here, so a default changed in Options has to be changed in this
// text too.
std::string Usage() {
  return "usage: testbed-mongod [flags]\n"
         "  --port N                    listen on 127.0.0.1:N (0 picks a free port; default 27017)\n"
         "  --replset NAME              replica set name (default rs0)\n"
         "  --advertise-host HOST       host named in hosts/me/primary (default 127.0.0.1)\n"
         "  --oplog-size-mb N           cap of local.oplog.rs in MiB, fractions allowed (default 192)\n"
         "  --noop-interval-secs N      periodic no-op oplog entry while idle (default 10; 0 disables)\n"
         "  --ttl-monitor-sleep-secs N  TTL monitor period (default 60)\n"
         "  --auth USER:PASSWORD        require SCRAM-SHA-256 / SCRAM-SHA-1 authentication\n"
         "  --tls-cert FILE             serve TLS only, with this PEM certificate (chain)\n"
         "  --tls-key FILE              private key of --tls-cert\n"
         "  --version 6.0|7.0|8.0       the MongoDB release to present (default 6.0)\n"
         "  --batched-deletes on|off    multi-deletes as applyOps batches (default off for 6.0, on from 7.0)\n"
         "  --transaction-entry-limit-bytes N\n"
         "                              operation bytes per transaction oplog entry (default 16 MiB)\n"
         "  --router                    answer as a mongos routing to --shards\n"
         "  --shards ID=URL,...         the router's shards (URL: mongodb://host:port/?replicaSet=NAME)\n"
         "  --verbose                   log requests to standard error\n";
}

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  net::FlagReader flags(argc, argv);
  while (flags.Next()) {
    const std::string& flag = flags.name();
    auto need_value = [&](std::string* v) {
      if (flags.TakeValue(v)) return true;
      *error = "flag " + flag + " needs a value";
      return false;
    };
    auto bad = [&](const std::string& v) {
      *error = "bad value for " + flag + ": \"" + v + "\"";
      return false;
    };
    // A number of at least 0, or above 0 when `positive`.
    auto number = [&](double* target, bool positive) {
      std::string v;
      if (!need_value(&v)) return false;
      // ParseNumber's minimum is inclusive, so zero needs its own test. By then target already
      // holds it: a refused "--oplog-size-mb 0" has overwritten the default.
      if (!ParseNumber(v, 0, target) || (positive && *target <= 0)) return bad(v);
      return true;
    };
    // A string that must not be empty.
    auto non_empty = [&](std::string* target) {
      if (!need_value(target)) return false;
      if (target->empty()) return bad(*target);
      return true;
    };
    if (flag == "--help" || flag == "-h") {
      out->help = true;
    } else if (flag == "--verbose" || flag == "-v") {
      out->verbose = true;
    } else if (flag == "--router") {
      out->router = true;
    } else if (flag == "--shards") {
      if (!non_empty(&out->shards)) return false;
    } else if (flag == "--port") {
      std::string v;
      double n;
      if (!need_value(&v)) return false;
      // "8e3" passes as 8000, while "80.5" and "65536" are refused, so the cast to int loses
      // nothing.
      if (!ParseNumber(v, 0, &n) || n > 65535 || n != std::floor(n)) return bad(v);
      out->port = static_cast<int>(n);
    } else if (flag == "--replset") {
      if (!non_empty(&out->replset)) return false;
    } else if (flag == "--advertise-host") {
      if (!non_empty(&out->advertise)) return false;
    } else if (flag == "--oplog-size-mb") {
      if (!number(&out->oplog_size_mb, true)) return false;
    } else if (flag == "--noop-interval-secs") {
      if (!number(&out->noop_interval_secs, false)) return false;
    } else if (flag == "--ttl-monitor-sleep-secs") {
      if (!number(&out->ttl_monitor_sleep_secs, true)) return false;
    } else if (flag == "--auth") {
      std::string v;
      if (!need_value(&v)) return false;
      // The first colon splits: "app:a:b" is user app with password a:b.
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) {
        *error = "--auth needs USER:PASSWORD";
        return false;
      }
      out->auth_user = v.substr(0, colon);
      out->auth_password = v.substr(colon + 1);
    } else if (flag == "--version") {
      std::string v;
      if (!need_value(&v)) return false;
      // The lookup result is stored before it is tested, so a refused version leaves a null
      // pointer, which BatchesDeletes would dereference.
      if (!(out->version = FindVersion(v))) {
        *error = "bad value for --version: \"" + v + "\" (known: " + VersionNames() + ")";
        return false;
      }
    } else if (flag == "--batched-deletes") {
      std::string v;
      if (!need_value(&v)) return false;
      if (v != "on" && v != "off") return bad(v);
      out->batched_deletes = v == "on";
    } else if (flag == "--transaction-entry-limit-bytes") {
      double n;
      if (!number(&n, true)) return false;
      // The cap of 1e15 lies below 2^53, where a double holds every whole number exactly, and far
      // inside int64_t, so the cast is exact. The message shows the parsed number, not the text:
      // "0.5" is reported as 0.500000.
      if (n != std::floor(n) || n > 1e15) return bad(std::to_string(n));
      out->transaction_entry_limit_bytes = static_cast<int64_t>(n);
    } else if (flag == "--tls-cert") {
      if (!need_value(&out->tls_cert)) return false;
    } else if (flag == "--tls-key") {
      if (!need_value(&out->tls_key)) return false;
    } else {
      *error = "unknown flag " + flag;
      return false;
    }
  }
  if (out->router && out->shards.empty()) {
    *error = "--router needs --shards";
    return false;
  }
  return net::CheckTlsFlagsPaired(out->tls_cert, out->tls_key, error);
}

bool BatchesDeletes(const Options& options) {
  return options.batched_deletes < 0 ? options.version->batches_deletes : options.batched_deletes == 1;
}

}  // namespace testbed::mongod
