// Command-line flags of testbed-mongod.
#pragma once

#include <cstdint>
#include <string>

#include "testbed/mongod/version.h"

namespace testbed::mongod {

struct Options {
  int port = 27017;                     // --port (0: pick a free port)
  std::string replset = "rs0";          // --replset
  std::string advertise = "127.0.0.1";  // --advertise-host: the host in hosts/me/primary
  double oplog_size_mb = 192;           // --oplog-size-mb
  double noop_interval_secs = 10;       // --noop-interval-secs
  double ttl_monitor_sleep_secs = 60;   // --ttl-monitor-sleep-secs
  std::string auth_user;                // --auth USER:PASSWORD
  std::string auth_password;
  std::string tls_cert;                               // --tls-cert (PEM, may hold the chain)
  std::string tls_key;                                // --tls-key
  const ServerVersion* version = FindVersion("6.0");  // --version
  // --batched-deletes on|off; unset (-1) follows the version.
  int batched_deletes = -1;
  // --transaction-entry-limit-bytes: a committed transaction whose
  // operations pass this many bytes is written as a chain of entries.
  int64_t transaction_entry_limit_bytes = 16 * 1024 * 1024;
  // --router: answer as a mongos in front of the replica sets of --shards
  // ("id=mongodb://host:port/?replicaSet=name,..."), which are ordinary
  // testbed-mongod processes.
  bool router = false;
  std::string shards;
  bool verbose = false;  // --verbose
  bool help = false;     // --help
};

// Parses argv; false with a message naming the bad flag.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);
// Whether multi-deletes are written as applyOps batches.
bool BatchesDeletes(const Options& options);
std::string Usage();

}  // namespace testbed::mongod
