// Follows every shard of a sharded cluster: one tailer (tailer/tailer.h)
// per shard, reading that shard's replica set, and one merged stream of
// operations for the daemon, as from a single tailer.
//
// Contract:
//  - Each shard's tailer reads its shard's oplog over a session of its own
//    (the shard's URL from ShardUrl) and reads documents through the
//    router's session, since a document may have moved to another shard
//    since its entry was written. Migration writes (fromMigrate) never
//    arrive (tailer/apply_ops.h skips them).
//  - The merged stream is in timestamp order: an operation is handed on only
//    once every other shard has shown an operation or a progress mark
//    (tailer::Options::MarkProgress) at or past its timestamp. Cluster time
//    makes timestamps causal across shards, so changes to one document
//    arrive in the order they were made, also when it moved between shards.
//    An idle shard holds the stream back until its periodic no-op (10 s on a
//    real server), as a real router's change streams wait. Meanwhile at most
//    4096 operations of each other shard wait in the merge; past that a
//    shard's tailer is held by its own full channel, so memory stays
//    bounded. The merge waits on the shards' channels when nothing can
//    move (it never polls), and hands operations on in bursts. Operations of
//    several shards at one timestamp are handed on as those of one entry
//    (MoreInEntry on all but the last), so no position is saved between
//    them.
//  - A shard added while running (Update) is read from the start of its
//    oplog; what it wrote before the merge reached it is handed on at
//    once, late. A removed shard is read until it has caught up with the
//    merge, then its tailer ends.
//  - A drop appears on every shard that held the namespace: it is handed on
//    once, and again only after a write to that namespace was handed on.
//  - Errors of a shard's tailer arrive on Errors() prefixed "shard <id>: ".
//  - Positions: Positions(settled) answers, for each shard, where its next
//    run starts so that nothing after `settled` (the daemon's settled
//    position in the merged stream) is lost: the later of `settled` and the
//    shard's start, or, for a shard added while running whose late entries
//    may not yet all be settled, its start.
//  - ReadEachShard runs a read on a client of each shard's own session
//    (one more than the tailer holds is kept for it), outside the merge's
//    lock, so a slow shard never holds the merge back. A shard removed
//    meanwhile keeps its session until the read ends.
//  - The controls act on every shard's tailer; SeekTail moves each to the
//    position `seek_positions` gives it (the saved ones) or to the value
//    given. Called from the daemon's thread only, like Update.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/status.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/shards/shard_list.h"
#include "tailer/source.h"
#include "tailer/tailer.h"

namespace quorvelle {

struct ShardedSettings {
  std::string router_url;  // mongo-url
  std::string pem_file;    // mongo-pem-file
  // Every shard's tailer gets a copy; After is replaced per shard.
  tailer::Options options;
  // The start of a shard followed from start-up; a shard added while
  // running starts at 0.
  std::function<tailer::MongoTimestamp(const std::string& shard_id, mongoc_client_t* client,
                                       const tailer::Options& options)>
      start;
  // The saved position of each shard, for SeekTail.
  std::function<std::map<std::string, tailer::MongoTimestamp>()> seek_positions;
};

class ShardedTailer : public tailer::Source {
 public:
  // `router` reads the documents; it must outlive the tailer.
  ShardedTailer(ShardedSettings settings, common::ClientPool& router);
  ~ShardedTailer() override;
  ShardedTailer(const ShardedTailer&) = delete;
  ShardedTailer& operator=(const ShardedTailer&) = delete;

  // Dials every shard and starts its tailer, then the merge; an error names
  // the shard that could not be dialled.
  common::Status Start(const std::vector<ShardInfo>& shards);

  // The shard list as read again: a tailer for each new shard, removal for
  // each one gone. Answers one line per change; a new shard that cannot be
  // dialled goes to *errors instead and is tried again at the next Update.
  std::vector<std::string> Update(const std::vector<ShardInfo>& shards, std::vector<std::string>* errors);

  std::map<std::string, tailer::MongoTimestamp> Positions(tailer::MongoTimestamp settled);

  // `read`'s answer for each shard, by id; the first error, prefixed
  // "shard <id>: ", instead. Thread-safe.
  using ShardRead = std::function<common::Result<tailer::MongoTimestamp>(mongoc_client_t* client)>;
  common::Result<std::map<std::string, tailer::MongoTimestamp>> ReadEachShard(const ShardRead& read);

  common::Channel<tailer::Op>& Ops() override { return out_op_; }
  common::Channel<common::Status>& Errors() override { return out_err_; }
  void PauseTail() override;
  void ResumeTail() override;
  void SeekTail(tailer::MongoTimestamp ts) override;
  bool TailingEnded() const override;
  bool FetchRetrying() const override;

 private:
  struct Shard {
    ShardInfo info;
    std::shared_ptr<MongoSession> session;  // shared with ReadEachShard
    std::unique_ptr<tailer::Tailer> tail;
    std::deque<tailer::Op> pending;  // received, in order, not yet handed on
    tailer::MongoTimestamp start = 0;
    tailer::MongoTimestamp progress = 0;  // the newest timestamp received
    // The merge position when a shard added while running had caught up;
    // absent until then. Shards of the start have the lowest value.
    std::optional<tailer::MongoTimestamp> joined;
    bool removing = false;
  };

  common::Status Open(const ShardInfo& info, tailer::MongoTimestamp start, Shard* out);
  void MergeLoop();
  // Under mu_. Takes what the tailers delivered (errors into *errors);
  // true when anything came.
  bool Gather(std::vector<common::Status>* errors);
  // Under mu_. Releases the next operation in timestamp order, into *batch
  // unless it is a progress mark; false when none may go.
  bool ReleaseOne(std::vector<tailer::Op>* batch);
  // A drop already handed on for its namespace since its last write.
  bool RepeatedDrop(const tailer::Op& op);

  ShardedSettings settings_;
  common::ClientPool& router_;
  common::Channel<tailer::Op> out_op_;
  common::Channel<common::Status> out_err_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;                     // by mu_
  tailer::MongoTimestamp released_ = 0;                            // by mu_: the merge position
  std::set<std::string> dropped_collections_, dropped_databases_;  // merge thread only
  std::vector<tailer::Op> gathered_;                               // merge thread only
  bool paused_ = false;
  std::atomic<bool> stopping_{false};
  std::thread merge_thread_;
};

// The oldest of the shards' newest oplog entries (any kind), each read on
// its shard's session: every change written after the read, on any shard,
// is later than it. The error names a shard that could not be read.
common::Result<tailer::MongoTimestamp> OldestOfShardsNewest(ShardedTailer& shards, const tailer::Options& oplog);

}  // namespace quorvelle
