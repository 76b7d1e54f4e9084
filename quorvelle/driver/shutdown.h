// The shutdown task: waits for a signal, lets the event loop catch up with
// the oplog and closes its dispatch gate, releases this member's cluster
// record, closes the MongoDB session and stops the bulk indexer (which makes
// the final flush within its own time limit), then posts on `done`.
#pragma once

#include <atomic>

#include "common/channel.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/driver/event_loop.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tailer/options.h"
#include "tailer/tailer.h"

namespace quorvelle {

// How far the tailer has read and the loop has taken, for the shutdown's
// catch-up. The loop's pieces are published through `ready` once it is
// about to run; a signal before that has nothing to catch up with.
struct ShutdownCatchUp {
  std::atomic<bool> ready{false};
  tailer::Options oplog;                 // the oplog names the tailer was given
  const tailer::Tailer* tail = nullptr;
  DispatchGate* gate = nullptr;
  const std::atomic<bool>* enabled = nullptr;
  // The newest entry the tailing task turned into an operation (its start
  // position until then), and the newest of those it let through.
  std::atomic<tailer::MongoTimestamp> read{0};
  std::atomic<tailer::MongoTimestamp> passed{0};
};

void StartShutdownTask(common::Channel<int>& sigs, common::Channel<bool>& done, MongoSession& session,
                       BulkIndexer& indexer, const configOptions& configuration, ShutdownCatchUp& progress);

}  // namespace quorvelle
