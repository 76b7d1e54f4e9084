// A sharded cluster of stand-ins for tests and benchmarks: shard replica
// sets (testbed-mongod, set names "sh0", "sh1", ...) and a testbed-mongod
// router in front of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class ShardedCluster {
 public:
  // Starts `shards` shard stand-ins (each with `shard_args`) and the
  // router; false with *error when any fails to come up.
  bool Start(int shards, std::string* error, std::vector<std::string> shard_args = {});

  // A further shard stand-in, not yet known to the router: its id and the
  // "set/host:port" form addShard takes.
  bool StartSpareShard(std::string* id, std::string* seed, std::string* error,
                       std::vector<std::string> shard_args = {});

  // The router's URL (no replicaSet: a mongos is dialled directly).
  std::string RouterUrl() const;
  // The URL of shard `i` as a replica set.
  std::string ShardUrl(size_t i) const;
  std::string ShardId(size_t i) const { return "sh" + std::to_string(i); }
  size_t shard_count() const { return shards_.size(); }
  Server& router() { return *router_; }
  Server& shard(size_t i) { return *shards_[i]; }

 private:
  bool StartShard(std::vector<std::string> args, std::string* error);

  std::vector<std::unique_ptr<Server>> shards_;
  std::unique_ptr<Server> router_;
};

}  // namespace testsupport
