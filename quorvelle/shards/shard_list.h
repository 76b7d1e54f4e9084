// What a sharded cluster's router tells about its shards: whether the
// server dialled is a router at all (hello answers msg "isdbgrid"), the
// shard list (config.shards: _id and "set/host:port,..."), and the URL that
// reaches one shard's replica set with the credentials and options of the
// router's URL.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "common/status.h"

namespace quorvelle {

struct ShardInfo {
  std::string id;
  std::string set;    // the replica set's name
  std::string hosts;  // "host:port,host:port"
  bool operator==(const ShardInfo& o) const { return id == o.id && set == o.set && hosts == o.hosts; }
};

// Whether `client`'s server is a router; an error when hello fails.
common::Result<bool> IsRouter(mongoc_client_t* client);

// config.shards in _id order; an entry whose host is not "set/hosts" is an
// error naming it (a shard that is not a replica set has no oplog of its
// own to follow).
common::Result<std::vector<ShardInfo>> ReadShards(mongoc_client_t* client);

// `router_url` with its hosts replaced by the shard's and replicaSet set to
// the shard's set; user, password, database and every other option kept. A
// mongodb+srv URL becomes a mongodb URL with tls=true, which SRV implied.
std::string ShardUrl(const std::string& router_url, const ShardInfo& shard);

}  // namespace quorvelle
