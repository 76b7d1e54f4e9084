/*
 * Starts the shard processes one after another and then the router, whose --shards argument needs
 * the ports the shards already listen on. A shard's position in shards_ gives its set name, so the
 * vector only grows.
 */
#include "tests/support/sharded.h"

namespace testsupport {

bool ShardedCluster::StartShard(std::vector<std::string> args, std::string* error) {
  // The name comes from the size before the push, so the first shard is sh0 and a failed start
  // leaves its name free for the next try.
  args.insert(args.end(), {"--replset", ShardId(shards_.size())});
  std::unique_ptr<Server> shard = Server::StartMongod(std::move(args), error);
  if (!shard) return false;
  shards_.push_back(std::move(shard));
  return true;
}

bool ShardedCluster::Start(int shards, std::string* error, std::vector<std::string> shard_args) {
  std::string list;
  for (int i = 0; i < shards; ++i) {
    if (!StartShard(shard_args, error)) return false;
    // Two shards give "sh0=URL0,sh1=URL1", with no comma before the first.
    list += (i ? "," : "") + ShardId(i) + "=" + ShardUrl(i);
  }
  router_ = Server::StartMongod({"--router", "--shards", list}, error);
  return router_ != nullptr;
}

bool ShardedCluster::StartSpareShard(std::string* id, std::string* seed, std::string* error,
                                     std::vector<std::string> shard_args) {
  if (!StartShard(std::move(shard_args), error)) return false;
  *id = ShardId(shards_.size() - 1);
  *seed = *id + "/" + shards_.back()->HostPort();
  return true;
}

std::string ShardedCluster::RouterUrl() const { return "mongodb://" + router_->HostPort() + "/"; }

std::string ShardedCluster::ShardUrl(size_t i) const {
  return "mongodb://" + shards_[i]->HostPort() + "/?replicaSet=" + ShardId(i);
}

}  // namespace testsupport
