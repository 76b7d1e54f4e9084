// The bulk indexer: gathers index and delete actions into batches and sends
// each batch to Elasticsearch as one "/_bulk" request, several in parallel.
//
// Contract:
//  - QueueIndex / QueueDelete write the item's bytes in the caller's thread
//    and put them on the item queue (100 items); the caller waits while it is
//    full. That wait is the back-pressure that reaches the event loop when
//    every sender is busy and the closed batches have no room left.
//  - One batcher appends items to the open batch in queue order and closes it
//    on the item that reaches the item limit or the byte limit
//    (AppendPrepared does the same on its caller's thread, without the item
//    queue, and its caller meets the back-pressure of the closed batches
//    there). The flush timer closes the open batch one flush period after
//    its first item joined it, whatever closed the batch before: so no item
//    waits in the open batch longer than one period. (A timer on a fixed
//    beat that skips the tick after a size-triggered close would let an item
//    wait nearly two periods, and under a steady load the last one of a
//    burst does.)
//  - Closed batches wait in a queue with one slot per sender. The batcher,
//    AppendPrepared, the timer and Flush hold the batch mutex while they
//    wait for a slot; the senders never take it. QueueBodies, whose caller
//    closes its own batches, waits for a slot on its own thread without
//    that mutex.
//  - Every action line names the document's version: its operation's oplog
//    timestamp with "version_type":"external_gte" (left out without an id,
//    or for a timestamp below 0, which Elasticsearch cannot take). So an
//    action can never overwrite a later state of its document, whatever
//    order batches arrive in, while the same operation sent again (a
//    replay, perhaps through a changed transform) is applied again; an item
//    refused with 409 (a version conflict: a later state is already there)
//    counts as delivered.
//  - Judging an answer, per request: no HTTP answer, or 429, 502, 503 or
//    504, may succeed later and is retried; 400 (a request Elasticsearch
//    cannot read) and 413 (a request larger than it takes) are never the
//    fault of all its actions, so its halves are sent, down to single
//    actions, and only an action refused alone is refused (and reported on
//    its own); any other error status refuses the whole request for good. A success whose "errors" is true is judged
//    per item (matched to the request by position; bulk_answer.h reads them): 429 and 503 items are
//    retried, other items with an error are refused for good. An answer
//    that is not JSON, or has no true "errors", delivers every item; one
//    whose items cannot be matched refuses them all.
//  - Reports: the first failure that will be retried goes on the error queue
//    as a FailedBatch (the error and the body of the items that failed);
//    later failures of the same items only write one short line on the
//    error log. Items refused for good are reported with their own lines
//    ("Bulk Insertion Error. Failed item count [N]", N the items in that
//    body). A full error queue holds the sender at most `report_wait`; the
//    record is then written on the error log directly, so senders can never
//    wait on an event loop that is itself held by back-pressure.
//  - Retries resend only the items still owed, after a back-off that starts
//    at `retry_wait` and doubles up to `retry_wait_max` while attempts
//    settle nothing; an attempt that settles some items starts it over. A
//    sender keeps one batch until every item is settled, so while
//    Elasticsearch is down the senders hold their batches, the closed
//    batches and the item queue fill, and the event loop blocks: memory
//    stays bounded and the tailer stops reading.
//  - batch_done reports settled items by their timestamps: delivered ones
//    with true, refused (and reported) ones with false. Items given up on at
//    shutdown are never reported.
//  - With `refused` set, every item refused for good is also handed to it as
//    a record (refused_action.h: the namespace and id it was queued with,
//    its action, its own error from the answer or else the request's, and
//    its document line), before batch_done reports it.
//  - Stop: new actions are discarded from then on (never queued, never
//    blocking); after a 2 ms pause the items already queued are batched, the
//    open batch is closed, the timer ends and the senders finish every closed
//    batch (retrying as long as needed). Stop returns when that is done or
//    when the stop wait (5 s) has passed, whichever comes first; in the latter case
//    the indexer gives up: batches not yet taken by a sender are dropped and
//    anything waiting on the indexer is released.
//  - Every queued item keeps the oplog timestamp of its operation, and each
//    closed batch carries those timestamps in item order, so delivery can be
//    followed per operation.
//  - The destructor stops the indexer when that was not done, gives up on
//    what is left, and joins its threads: it waits for sends already in
//    flight, which end by the connection's own time limits.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/status.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/metrics/metrics.h"
#include "quorvelle/pipeline/bulk/refused_action.h"
#include "tailer/op.h"

namespace common {
class Document;
}

namespace quorvelle {

// A batch that could not be delivered: the error of its last attempt and its
// complete request body.
struct FailedBatch {
  common::Status error;
  std::string body;
};

// Sends one bulk body and answers what Elasticsearch said. Called from
// every sender thread at once.
using BulkSendFunction = std::function<ElasticAnswer(std::string_view body)>;

struct BulkIndexerSettings {
  // The connection bulk requests go through (POST "/_bulk?refresh=false").
  // Unused when `send` is set.
  ElasticConnection* connection = nullptr;
  // Replaces the request through `connection`; tests and benchmarks plug
  // their own sender in here.
  BulkSendFunction send;

  // Requests in flight at most (elasticsearch-max-conns); below 1 means 1.
  int senders = 1;
  // The four limits below keep the indexer's own value when 0 or negative.
  int max_docs = 0;                           // 100 items
  int max_bytes = 0;                          // 16384 bytes
  std::chrono::milliseconds flush_period{0};  // 5 seconds
  // First wait before a retry (elasticsearch-retry-seconds); 0 or less
  // means 1 second. Doubles up to retry_wait_max.
  std::chrono::milliseconds retry_wait{0};
  std::chrono::milliseconds retry_wait_max{60000};
  // How long a sender waits for room on a full error queue.
  std::chrono::milliseconds report_wait{1000};
  // How long Stop waits for the closed batches to be delivered.
  std::chrono::milliseconds stop_wait{5000};
  // Action lines without "_type" (engine_dialect.h): the `type` given to
  // QueueIndex and QueueDelete is then not written.
  bool typeless = false;

  // Called on the caller's thread for every action QueueIndex or QueueDelete
  // accepts, before it is queued; also for actions discarded because the
  // indexer is stopping, which are never settled.
  std::function<void(tailer::MongoTimestamp timestamp)> action_queued;
  // Called on the sender's thread with the timestamps of items just
  // settled, in batch order: delivered (true), or refused for good (false,
  // after their record was reported).
  std::function<void(const std::vector<tailer::MongoTimestamp>& timestamps, bool delivered)> batch_done;
  // Called on the sender's thread with the record of each item refused for
  // good, before batch_done reports it. Only while it is set do queued
  // items keep their namespace and id for it.
  std::function<void(const RefusedAction& refused)> refused;
  // Where requests, their latency and bytes, action outcomes, retries,
  // the current back-off and Elasticsearch's reachability are counted;
  // null counts nothing.
  metrics::Metrics* metrics = nullptr;
};

class BulkIndexer {
 public:
  static constexpr size_t kItemQueueSize = 100;
  static constexpr size_t kErrorQueueSize = 20;
  static constexpr int kDefaultMaxDocs = 100;
  static constexpr int kDefaultMaxBytes = 16384;
  static constexpr std::chrono::milliseconds kDefaultFlushPeriod{5000};
  static constexpr std::chrono::milliseconds kStopPause{2};
  static constexpr std::chrono::milliseconds kDefaultRetryWait{1000};

  explicit BulkIndexer(BulkIndexerSettings settings);
  ~BulkIndexer();
  BulkIndexer(const BulkIndexer&) = delete;
  BulkIndexer& operator=(const BulkIndexer&) = delete;

  // Starts the batcher, the flush timer, the senders and the stop waiter.
  // Calling it again, or after Stop, does nothing.
  void Start();

  // Queues an index action. Fails with the writer's error, with nothing
  // queued, only when the document cannot be written as JSON. An empty `id`
  // leaves "_id" out so that Elasticsearch picks one. `ns`, the operation's
  // namespace, only names the action in the record of a refusal.
  common::Status QueueIndex(std::string_view index, std::string_view type, std::string_view id, const bson_t* doc,
                            tailer::MongoTimestamp timestamp, std::string_view ns = {});
  common::Status QueueIndex(std::string_view index, std::string_view type, std::string_view id,
                            const common::Document& doc, tailer::MongoTimestamp timestamp, std::string_view ns = {});
  // Queues a delete action; "_id" is always written.
  void QueueDelete(std::string_view index, std::string_view type, std::string_view id, tailer::MongoTimestamp timestamp,
                   std::string_view ns = {});

  // An action written but not yet queued: PrepareIndex and PrepareDelete
  // write it (on any thread, as QueueIndex and QueueDelete would), and
  // QueuePrepared queues it later, as they would. So several threads can
  // write actions while one queues them in the order it chooses.
  struct PreparedAction {
    bool present = false;  // false: nothing to queue
    std::string bytes;
    tailer::MongoTimestamp timestamp = 0;
    std::string ns, id;
    bool is_delete = false;
    // The opening of the index action line PrepareIndex wrote here last,
    // and the index and type it names: kept across the actions written
    // into this one (clearing leaves it), so the next action of the same
    // index and type copies it rather than escaping the names again.
    struct Head {
      std::string line, index, type;
    } index_head;
  };
  common::Status PrepareIndex(std::string_view index, std::string_view type, std::string_view id, const bson_t* doc,
                              tailer::MongoTimestamp timestamp, std::string_view ns, PreparedAction* out) const;
  void PrepareDelete(std::string_view index, std::string_view type, std::string_view id,
                     tailer::MongoTimestamp timestamp, std::string_view ns, PreparedAction* out) const;
  // Queues a prepared action (none when not present); one thread at a time.
  void QueuePrepared(PreparedAction action);
  // Appends prepared actions straight to the open batch, in their order,
  // under one hold of the batch mutex, closing it on the action that
  // reaches a limit as the batcher would, and waiting for a slot among the
  // closed batches the same way: a caller with a run of actions at hand
  // spares each of them the item queue and the batcher's hand-over. For a
  // caller whose actions all come this way (FlushQueued still works): one
  // queued through the item queue before them would be overtaken.
  // action_queued is not called: the caller has counted the actions
  // already, so that nothing of them can be settled before. Once stop has
  // begun they are discarded. Actions not present are skipped. Each action
  // is left cleared with its room kept, so the next one written into it
  // allocates nothing.
  void AppendPrepared(std::span<PreparedAction* const> actions);
  // Closes prepared actions into batches itself, in their order, each on
  // the action that reaches the item or the byte limit and the last with
  // what is left, and waits for a slot among the closed batches for each,
  // as the batcher would; the item queue, the batcher and the open batch
  // are not involved, so a caller that has a body's worth at hand saves
  // their hand-over and the copy of every action into the open batch. For
  // a caller that queues nothing else on this indexer: its batches would
  // otherwise overtake what waits in the item queue or the open batch.
  // action_queued runs for each present action before it joins a batch;
  // once stop has begun the actions are discarded. Leaves `actions` empty.
  void QueueBodies(std::vector<PreparedAction>& actions);

  // Closes the open batch now when it holds any item; waits for a slot among
  // the closed batches like the batcher does. That wait has no bound while
  // Elasticsearch does not answer, so shutdown relies on Stop, which makes
  // the final flush itself within its time limit.
  void Flush();

  // Has the batcher close the open batch once every action queued before
  // this call has joined it. Waits like QueueDelete does for room in the
  // item queue, and not at all once stop has begun.
  void FlushQueued();

  // See the contract above. Safe to call more than once and from any thread;
  // later calls return at once.
  void Stop();

  // True once Stop has returned (or was called before Start): nothing that
  // is still owed will be settled any more.
  bool Stopped() const { return stopped_flag_.load(); }

  // What the flush timer does when the open batch's period is up: closes it
  // when it holds any item. Tests call it directly with a period long
  // enough never to fire.
  void TimerTick();

  // Items in the open batch (appended by the batcher, not yet closed).
  int OpenItemCount();
  // Actions waiting in the item queue for the batcher.
  size_t QueuedItems() const { return items_.size(); }

  // Failed batches, for the event loop to select on.
  common::Channel<FailedBatch>& Errors() { return errors_; }

  // The limits in force after defaults were applied.
  int max_docs() const { return max_docs_; }
  int max_bytes() const { return max_bytes_; }
  std::chrono::milliseconds flush_period() const { return flush_period_; }
  int sender_count() const { return sender_count_; }

 private:
  // One entry of the item queue: an action's body lines with the oplog
  // position of its operation, or a request to the batcher. Requests travel
  // behind the actions queued before them, which is what stop relies on.
  // What names an action in the record of its refusal; kept only while
  // settings_.refused is set.
  struct Origin {
    std::string ns;
    std::string id;
    bool is_delete = false;
  };

  struct Item {
    enum class Kind { kAction, kFlush, kDrain, kQuit };
    Kind kind = Kind::kAction;
    std::string bytes;
    tailer::MongoTimestamp timestamp = 0;
    Origin origin;
  };

  // A closed batch: the concatenated items, their timestamps in order and
  // where each item ends in the body; their origins in order while
  // settings_.refused is set, else none.
  struct Batch {
    std::string body;
    std::vector<tailer::MongoTimestamp> timestamps;
    std::vector<size_t> ends;
    std::vector<Origin> origins;
  };

  // What one attempt's answer says of the items sent.
  // kRefusedReported: refused for good, and reported on its own already.
  // kConflict: delivered, with a later state of the document already there.
  enum class ItemFate { kDelivered, kConflict, kRetry, kRefused, kRefusedReported };
  struct Judgement {
    common::Status error;         // ok: every item delivered
    std::vector<ItemFate> fates;  // one per item
    // One per item: its own error, when the answer (or its lone request)
    // gave one; empty otherwise. None at all when no item has its own.
    std::vector<std::string> reasons;
    int whole_status = 0;  // the HTTP status that refused the whole request
  };

  // The queue of closed batches, one slot per sender. Its own lock, so that
  // senders never touch the batch mutex; Finish and Abandon wake every
  // waiter so that stop and destruction cannot hang on it.
  //
  // A sender that has taken a batch is on its way back until it returns to
  // Pop or goes into a retry's back-off (Delayed): one on its way back takes
  // the next queued batch without being woken. So a push wakes a waiting
  // sender only when the queue holds more than kLeftPerReturning batches for
  // each sender on its way back. A batch closed while one is busy then waits a request's
  // time or two (well under a millisecond on a working node) instead of
  // paying for a sleeping sender's wake-up, which costs its waker and itself
  // a switch that a returning sender does not; encoders close batches in
  // bursts, and with one batch for each the queue still woke every other
  // sender. A sender on its way back can be held up (a connection that
  // hangs until its time limit), so a sender that starts to wait while one
  // is on its way back looks at the queue again every kIdleRecheck, and a
  // batch is left only while such a sender waits: no batch waits longer
  // than that for a sender while one waits for a batch.
  //
  // The sender woken is the one that went idle last, woken on its own
  // condition after the lock is let go: the sender woken is the one whose
  // handle, connection and buffers are still warm, a run of batches keeps to
  // a few busy senders, and no woken sender then contends for the lock with
  // its waker. Senders hand their delivered batches back through Pop, and a
  // push takes one back as the next open batch, so a body's room is reused
  // by the closer instead of being freed on one thread and allocated again
  // on another; at most one spare per sender is kept, each no larger than
  // `spare_room_most` (so memory stays bounded by what the small bodies of
  // the oplog path need).
  class BatchQueue {
   public:
    static constexpr std::chrono::milliseconds kIdleRecheck{20};
    // Batches left for each sender on its way back before one is woken.
    static constexpr size_t kLeftPerReturning = 2;

    BatchQueue(size_t capacity, size_t spare_room_most);
    // Waits for a slot; false (batch dropped) once finished or abandoned.
    // With `spare` set, a kept batch (emptied, its room kept) is moved
    // there when there is one.
    bool Push(Batch batch, Batch* spare = nullptr);
    // Waits for a batch, for sender `sender` (below the capacity); none once
    // finished and empty, or abandoned. `done`, when set, is the batch the
    // sender has finished with, kept as a spare when there is room.
    std::optional<Batch> Pop(size_t sender, Batch* done = nullptr);
    // Sender `sender` will not be back soon (it waits before a retry): a
    // batch that was left for it goes to a waiting sender.
    void Delayed(size_t sender);
    void Finish();
    void Abandon();

   private:
    // A sender's state: its wake-up while it waits (a condition, not a
    // semaphore, whose wait would spin and yield the core before it
    // sleeps), and whether it is on its way back.
    struct Sender {
      std::condition_variable wake;
      bool woken = false;           // by mu_
      std::optional<Batch> handed;  // by mu_
      bool returning = false;       // by mu_
    };
    void KeepLocked(Batch* done);
    // The front batch, taken by `sender`, which is then on its way back.
    Batch TakeLocked(size_t sender);
    // Wakes the sender that went idle last with the front batch when the
    // queue holds more than the senders on their way back will take; the
    // lock is let go first when it does.
    void HandOnLocked(std::unique_lock<std::mutex>& lock);
    // Finish and Abandon: every waiting sender goes, with no batch.
    void WakeAllIdleLocked();

    const size_t capacity_;
    const size_t spare_room_most_;
    std::mutex mu_;
    std::condition_variable not_full_;
    std::deque<Batch> batches_;
    std::vector<Batch> spares_;
    // One per sender; the senders waiting, the last one to wait on top.
    std::vector<std::unique_ptr<Sender>> senders_;
    std::vector<size_t> idle_;
    size_t returning_ = 0;   // senders on their way back
    size_t rechecking_ = 0;  // waiting senders that look again in a while
    bool finished_ = false;
    bool abandoned_ = false;
  };

  // The type an action line names: none when typeless.
  std::optional<std::string_view> TypeWritten(std::string_view type) const;
  // The origin an item keeps: empty unless settings_.refused is set.
  Origin OriginOf(std::string_view ns, std::string_view id, bool is_delete) const;
  void Enqueue(Item item);
  // The item for a prepared action, with action_queued run for it.
  Item Accept(PreparedAction& action);
  void RunBatcher();
  void RunTimer();
  // Ends the timer's wait; it returns without closing anything more.
  void StopTimer();
  void RunSender(size_t sender);
  void RunStopWaiter();
  // Adds one item to the open batch and closes it on a limit.
  void AppendLocked(std::string_view bytes, tailer::MongoTimestamp timestamp, Origin&& origin);
  // Closes the open batch and waits for a slot; batch mutex held.
  void CloseLocked();
  // One bulk request for `items` items and the judgement of its answer.
  Judgement Attempt(std::string_view body, size_t items);
  // Sends the halves of `items`, whose request was refused with 400 as a
  // whole, down to single actions; reports each action refused alone.
  Judgement Bisect(const Batch& batch, const std::vector<size_t>& items);
  // Sender `sender` sends the batch until every item is settled or the
  // indexer gives up.
  void Deliver(size_t sender, const Batch& batch);
  // The body of some items of the batch (indexes in batch order).
  static std::string BodyOf(const Batch& batch, const std::vector<size_t>& items);
  // The outcome counters for one attempt's settled and retried items:
  // `delivered` of them delivered, `deletes` of those deletes.
  void CountOutcomes(size_t delivered, size_t deletes, size_t conflicts, size_t conflicting_deletes, size_t refused,
                     size_t retried);
  // The usual answer to a whole batch: every item delivered, with no
  // conflict. Counts and settles it without lists of items, and answers
  // whether it was that.
  bool SettledWhole(const Batch& batch, const Judgement& judged);
  static bool IsDeleteItem(const Batch& batch, size_t i);
  // batch_done for these items of the batch.
  void Settle(const Batch& batch, const std::vector<size_t>& items, bool delivered);
  // settings_.refused for these items of the batch, refused for good;
  // `reasons` and `error` as in the Judgement of the items owed, `owed`.
  void RecordRefused(const Batch& batch, const std::vector<size_t>& owed, const Judgement& judged);
  void Report(FailedBatch failed);
  // Sleeps for `wait`; false when the indexer gave up meanwhile.
  bool SleepUnlessAbandoned(std::chrono::milliseconds wait);
  void Abandon();

  const BulkIndexerSettings settings_;
  const int sender_count_;
  const int max_docs_;
  const int max_bytes_;
  const std::chrono::milliseconds flush_period_;

  common::Channel<Item> items_{kItemQueueSize};
  common::Channel<FailedBatch> errors_{kErrorQueueSize};
  BatchQueue closed_;

  // The open batch, its item count, when its first item joined it, and the
  // flush timer's wake-up and end (the timer waits on batch_mu_).
  std::mutex batch_mu_;
  Batch open_;
  int open_count_ = 0;
  std::chrono::steady_clock::time_point opened_at_;
  std::condition_variable batch_opened_;
  // By batch_mu_: the timer waits for a batch to open, rather than for the
  // deadline of one. Only then does an opening batch wake it: a batch
  // opened while it waits for a deadline is due later than that deadline.
  bool timer_idle_ = false;
  bool timer_quit_ = false;

  // The batcher's answer to a drain request.
  common::Channel<bool> drained_{1};
  common::Channel<bool> stop_request_{1};
  common::Channel<bool> stopped_{1};

  // Guards the senders' sleeps so Stop and Abandon can cut them short.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  int senders_running_ = 0;

  std::atomic<bool> stopping_{false};   // new actions are discarded
  std::atomic<bool> abandoned_{false};  // give up on everything left
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_called_{false};
  std::atomic<bool> stopped_flag_{false};

  std::thread batcher_;
  std::thread timer_;
  std::vector<std::thread> senders_;
  std::thread stop_waiter_;
};

}  // namespace quorvelle
