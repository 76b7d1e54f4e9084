// The router role: testbed-mongod answering as a mongos in front of shard
// replica sets that are ordinary testbed-mongod processes.
//
// What clients observe, as of a real mongos:
//  - hello answers msg "isdbgrid" and no set name; config.shards lists
//    {_id, host: "set/host:port", state: 1} for each shard;
//  - every sharded collection is split by a hashed _id key: the hash of a
//    value is the first 8 bytes of the MD5 of its index key, as a
//    little-endian int64; each namespace has its own chunk table, taken
//    from the initial even split over the starting shards when first used;
//  - writes and finds naming _id (an equality or $in) go to the owning
//    shards, others to every shard; a find runs on all its shards at once
//    and is answered from a cursor of the router's own; listDatabases/listCollections merge all shards;
//    drops, index and collection commands go to every shard;
//  - addShard/removeShard change the shard list; a removed shard's chunks
//    are migrated to the first remaining shard before it goes;
//  - testbedMoveRange {testbedMoveRange: "db.coll", min, max, to} (int64
//    bounds, max exclusive) migrates the documents of that hash range to
//    shard `to`: inserts on the recipient, then deletes on the donors, all
//    with fromMigrate: true, while writes to the cluster wait.
//
// Cluster time: the router keeps the highest $clusterTime any shard or
// client has shown it and gossips it on every command it sends to a shard;
// a shard moves its clock on to it before writing. So an entry written
// after the router saw another (on any shard) always has the larger ts,
// which is the causal order real cluster time gives.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/commands.h"
#include "testbed/mongod/options.h"
#include "testbed/mongod/router_link.h"

namespace testbed::mongod {

class Router : public CommandRunner {
 public:
  // Reads --shards and asks each shard for its set and hosts; null with
  // *error when the list is malformed or a shard does not answer.
  static std::unique_ptr<Router> Create(const Options& options, std::string* error);

  void Run(ConnectionState& connection, const CommandRequest& request, bson_t* reply) override;

  // The hashed shard key of IndexKey texts of _ids. One hasher serves one
  // thread; it digests through the router's one fetched MD5 and a context
  // of its own, so a find's hundred _ids neither look the digest up again
  // nor allocate for each value.
  class KeyHasher {
   public:
    explicit KeyHasher(const EVP_MD* md5);
    int64_t operator()(const std::string& id_key);

   private:
    struct CtxFree {
      void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    const EVP_MD* md5_;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  };

  struct Shard {
    std::string id;
    std::string host;  // "set/host:port"
    std::unique_ptr<ShardLink> link;
  };

  // Commands (router_commands.cc).
  Status Execute(ConnectionState& connection, const CommandRequest& req, bson_t* reply);

 private:
  Router() = default;
  using ChunkMap = std::map<int64_t, std::string>;  // lower bound -> shard id

  // A shard command with the cluster time gossiped and learnt back; Begin
  // and Finish are its two halves, so several shards work on one at once.
  Status Send(Shard& shard, const std::string& db, const bson_t* command, common::BsonDoc* reply);
  Status Begin(Shard& shard, const std::string& db, const bson_t* command, ShardCall* call);
  Status Finish(Shard& shard, ShardCall* call, common::BsonDoc* reply);
  void Learn(const bson_t* reply);
  Status Connect(const std::string& id, const std::string& url, Shard* out);

  // Locked by mu_.
  Shard* FindShard(const std::string& id);
  ChunkMap& Chunks(const std::string& ns);
  std::string Owner(const std::string& ns, int64_t hash);

  // The shards whose documents may match `filter` in `ns`: the owners of
  // its _id values, or every shard.
  std::vector<Shard*> Targets(const std::string& ns, const bson_t* filter);
  // Every document of a find on one shard, its cursor drained.
  Status FindAll(Shard& shard, const std::string& db, const bson_t* find, std::vector<common::BsonDoc>* out);
  // FindAll's rest once the find's `answer` came: its documents, and those
  // of the getMores its cursor needs.
  Status DrainCursor(Shard& shard, const std::string& db, common::BsonDoc answer, std::vector<common::BsonDoc>* out);
  // FindAll on every target at once (each gets the find before any answer
  // is read), the documents appended in the order of `targets`; the first
  // target's error, in that order, instead.
  Status FindOnEach(const std::vector<Shard*>& targets, const std::string& db, const bson_t* find,
                    std::vector<common::BsonDoc>* out);

  Status Hello(const CommandRequest& req, bool legacy_name, bson_t* reply);
  Status Find(const CommandRequest& req, bson_t* reply);
  Status GetMore(const CommandRequest& req, bson_t* reply);
  Status KillCursors(const CommandRequest& req, bson_t* reply);
  Status Insert(const CommandRequest& req, bson_t* reply);
  Status UpdateOrDelete(const CommandRequest& req, bool update, bson_t* reply);
  Status ListDatabases(const CommandRequest& req, bson_t* reply);
  Status ListCollections(const CommandRequest& req, bson_t* reply);
  Status Broadcast(const CommandRequest& req, bson_t* reply);
  // count: the sum of every shard's.
  Status Count(const CommandRequest& req, bson_t* reply);
  Status AddShard(const CommandRequest& req, bson_t* reply);
  Status RemoveShard(const CommandRequest& req, bson_t* reply);
  Status MoveRange(const CommandRequest& req, bson_t* reply);
  // Moves the documents of `ns` hashed into [min, max) to shard `to` and
  // gives it the range; the caller holds migration_ exclusively.
  Status Migrate(const std::string& ns, int64_t min, int64_t max, const std::string& to, int64_t* moved);

  struct RouterCursor {
    std::string ns;
    std::vector<common::BsonDoc> docs;
    size_t next = 0;
  };
  // Answers the documents from `docs` in a first batch of `batch_size`
  // (-1: all), keeping the rest in a cursor of the router's.
  void AnswerCursor(const std::string& ns, std::vector<common::BsonDoc> docs, int64_t batch_size, bson_t* reply);

  struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  std::unique_ptr<EVP_MD, MdFree> md5_;
  Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // by mu_; a Shard lives as long as the router
  std::vector<std::unique_ptr<Shard>> removed_;
  ChunkMap initial_;                         // by mu_
  std::map<std::string, ChunkMap> chunks_;   // by mu_
  std::map<int64_t, RouterCursor> cursors_;  // by mu_
  int64_t next_cursor_ = 0;
  // Writes and finds hold it shared, a migration exclusively.
  std::shared_mutex migration_;
  std::atomic<uint64_t> cluster_time_{0};
};

}  // namespace testbed::mongod
