// The router's connection to one shard: commands sent as OP_MSG over plain
// sockets to the shard's first host, on pooled connections so that
// concurrent clients of the router do not queue behind each other.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/errors.h"

namespace testbed::mongod {

// A command sent on one of a link's connections and not yet answered; a
// call dropped unanswered closes its connection.
class ShardCall {
 public:
  ShardCall() = default;
  ~ShardCall();
  ShardCall(const ShardCall&) = delete;
  ShardCall& operator=(const ShardCall&) = delete;

 private:
  friend class ShardLink;
  int fd_ = -1;
};

class ShardLink {
 public:
  ShardLink(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~ShardLink();
  ShardLink(const ShardLink&) = delete;
  ShardLink& operator=(const ShardLink&) = delete;

  // Sends `command` (without $db, which is added) to database `db` and
  // fills *reply with the shard's answer. A reply with ok 0 is returned as
  // its code and errmsg, *reply holding it whole; a connection that fails
  // is HostUnreachable.
  Status Run(const std::string& db, const bson_t* command, common::BsonDoc* reply);
  // Run in two halves: Send puts the command on a connection of its own,
  // Receive waits for its answer (and gives the connection back), so a
  // caller can have several shards at work at once.
  Status Send(const std::string& db, const bson_t* command, ShardCall* call);
  Status Receive(ShardCall* call, common::BsonDoc* reply);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  int Connect(std::string* error);
  bool ReadReply(int fd, std::string* body);
  std::string Unreachable() const;

  const std::string host_;
  const int port_;
  std::mutex mu_;
  std::vector<int> idle_;  // connections free for the next command
  int32_t next_request_id_ = 0;
};

// "mongodb://host:port[,...]/?..." : the first host and port; false when
// the URL names none.
bool ParseShardUrl(const std::string& url, std::string* host, int* port);

}  // namespace testbed::mongod
