#include "quorvelle/driver/shutdown.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/mongoc_handles.h"
#include "quorvelle/resume/cluster.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

constexpr std::chrono::seconds kCatchUpLimit{10};
constexpr std::chrono::seconds kCloseGateLimit{5};

// The "ts" of the newest oplog entry the tailer makes an operation of
// (an insert, update, delete or drop); 0 when none can be found.
tailer::MongoTimestamp NewestOperationTimestamp(mongoc_client_t* client, tailer::Options oplog) {
  if (!tailer::FillEmptyOptions(client, oplog).ok()) return 0;
  common::MongoCollection coll(
      mongoc_client_get_collection(client, oplog.OpLogDatabaseName->c_str(), oplog.OpLogCollectionName->c_str()));
  common::BsonDoc filter(BCON_NEW("$or", "[", "{", "op", "{", "$in", "[", "i", "u", "d", "]", "}", "}", "{",
                                  "o.drop", "{", "$exists", BCON_BOOL(true), "}", "}", "{", "o.dropDatabase", "{",
                                  "$exists", BCON_BOOL(true), "}", "}", "]"));
  common::BsonDoc opts(BCON_NEW("sort", "{", "$natural", BCON_INT32(-1), "}", "limit", BCON_INT64(1), "singleBatch",
                                BCON_BOOL(true), "maxTimeMS", BCON_INT64(2000)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* entry = nullptr;
  bson_iter_t it;
  if (!mongoc_cursor_next(cursor.get(), &entry) || !bson_iter_init_find(&it, entry, "ts") ||
      !BSON_ITER_HOLDS_TIMESTAMP(&it))
    return 0;
  uint32_t seconds = 0, ordinal = 0;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  return tailer::MakeTimestamp(seconds, ordinal);
}

// Lets the loop take every operation the oplog held when the signal came
// before the indexer is flushed, so writes made just before a stop are not
// lost. Bounded: a tailer far behind is left where it stands, and with
// resume on the next run goes on from the saved position.
void CatchUpWithOplog(MongoSession& session, const ShutdownCatchUp& progress) {
  if (!progress.ready.load() || !progress.enabled->load() || progress.tail->TailingEnded()) return;
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpLimit;
  // An unreachable MongoDB would hold the query for the client's whole
  // server-selection time: the query runs aside and the shutdown goes on
  // without catching up when it has no answer by the deadline.
  auto answer = std::make_shared<common::Channel<tailer::MongoTimestamp>>(1);
  std::thread([&session, oplog = progress.oplog, answer] {
    PooledMongoClient client = session.Pop();
    tailer::MongoTimestamp newest = client ? NewestOperationTimestamp(client.get(), oplog) : 0;
    answer->TrySend(newest);
  }).detach();
  std::optional<tailer::MongoTimestamp> newest = answer->ReceiveUntil(deadline);
  if (!newest) return;
  const tailer::MongoTimestamp target = *newest;
  auto wait_for = [&](const std::function<bool()>& reached) {
    while (!reached()) {
      if (std::chrono::steady_clock::now() >= deadline || !progress.enabled->load() ||
          progress.tail->TailingEnded())
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  if (!wait_for([&] { return progress.read.load() >= target; })) return;
  const tailer::MongoTimestamp passed = progress.passed.load();
  wait_for([&] { return progress.gate->LastTaken() >= passed; });
}

}  // namespace

void StartShutdownTask(common::Channel<int>& sigs, common::Channel<bool>& done, MongoSession& session,
                       BulkIndexer& indexer, const configOptions& configuration, ShutdownCatchUp& progress) {
  std::thread([&sigs, &done, &session, &indexer, &configuration, &progress] {
    sigs.Receive();
    CatchUpWithOplog(session, progress);
    // From here on nothing is queued or saved: what the loop handled is in
    // the indexer, and the position of anything later stays unsaved.
    if (progress.ready.load()) progress.gate->Close(kCloseGateLimit);
    if (!configuration.ClusterName.empty()) {
      PooledMongoClient client = session.Pop();
      if (client) (void)ResetClusterState(client.get(), configuration.ResumeName);
    }
    session.Close();
    // Stop makes the final flush itself, within its time limit; a Flush of
    // its own could wait for ever on an Elasticsearch that does not answer.
    indexer.Stop();
    done.Send(true);
  }).detach();
}

}  // namespace quorvelle
