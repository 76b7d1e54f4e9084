#include "testbed/mongod/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace testbed::mongod {

namespace {

bool ParseNumber(const std::string& text, double min, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (errno || *end || !std::isfinite(v) || v < min) return false;
  *out = v;
  return true;
}

}  // namespace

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
         "  --verbose                   log requests to standard error\n";
}

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool has_inline = false;
    if (flag.rfind("--", 0) == 0) {
      size_t eq = flag.find('=');
      if (eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag = flag.substr(0, eq);
        has_inline = true;
      }
    }
    auto need_value = [&](std::string* v) {
      if (has_inline) {
        *v = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = "flag " + flag + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    auto bad = [&](const std::string& v) {
      *error = "bad value for " + flag + ": \"" + v + "\"";
      return false;
    };
    if (flag == "--help" || flag == "-h") {
      out->help = true;
    } else if (flag == "--verbose" || flag == "-v") {
      out->verbose = true;
    } else if (flag == "--port") {
      std::string v;
      double n;
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, 0, &n) || n > 65535 || n != std::floor(n)) return bad(v);
      out->port = static_cast<int>(n);
    } else if (flag == "--replset") {
      if (!need_value(&out->replset)) return false;
      if (out->replset.empty()) return bad(out->replset);
    } else if (flag == "--advertise-host") {
      if (!need_value(&out->advertise)) return false;
      if (out->advertise.empty()) return bad(out->advertise);
    } else if (flag == "--oplog-size-mb") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, 0, &out->oplog_size_mb) || out->oplog_size_mb <= 0) return bad(v);
    } else if (flag == "--noop-interval-secs") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, 0, &out->noop_interval_secs)) return bad(v);
    } else if (flag == "--ttl-monitor-sleep-secs") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, 0, &out->ttl_monitor_sleep_secs) || out->ttl_monitor_sleep_secs <= 0) return bad(v);
    } else if (flag == "--auth") {
      std::string v;
      if (!need_value(&v)) return false;
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) {
        *error = "--auth needs USER:PASSWORD";
        return false;
      }
      out->auth_user = v.substr(0, colon);
      out->auth_password = v.substr(colon + 1);
    } else if (flag == "--tls-cert") {
      if (!need_value(&out->tls_cert)) return false;
    } else if (flag == "--tls-key") {
      if (!need_value(&out->tls_key)) return false;
    } else {
      *error = "unknown flag " + flag;
      return false;
    }
  }
  if (out->tls_cert.empty() != out->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  return true;
}

}  // namespace testbed::mongod
