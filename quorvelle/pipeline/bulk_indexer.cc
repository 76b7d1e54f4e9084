/*
 * Turns index and delete actions into bulk request text, gathers them into batches and posts these
 * from sender threads. An action passes through items_ to the batcher, which appends it to open_;
 * once closed by size, count, the timer, Flush or the drain, the batch enters closed_, where a
 * sender takes it. batch_mu_ guards the open batch, wait_mu_ the timer's stop flag and the count
 * of running senders. Stop drains this path in order, and abandons what is left when stop_wait
 * runs out.
 */
#include "quorvelle/pipeline/bulk_indexer.h"

#include <utility>

#include "common/bson.h"
#include "common/log.h"
#include "quorvelle/pipeline/json_writer.h"

namespace quorvelle {

namespace {

int PositiveOr(int value, int fallback) { return value > 0 ? value : fallback; }

// The number of items of a bulk answer that carry an "error" object, or
// nothing when the answer does not report errors (including answers that
// are not JSON at all).
std::optional<int> FailedItemCount(std::string_view answer) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const uint8_t*>(answer.data()),
                                      static_cast<ssize_t>(answer.size()), &error);
  if (!parsed) return std::nullopt;
  common::BsonDoc doc(parsed);

  bson_iter_t it;
  // Only a true "errors" counts as a report. When it comes without usable items the count is 0,
  // which Attempt still takes for a failure, because the optional is set.
  if (!bson_iter_init_find(&it, doc.get(), "errors") || !BSON_ITER_HOLDS_BOOL(&it) || !bson_iter_bool(&it))
    return std::nullopt;

  int failed = 0;
  bson_iter_t items, item;
  if (bson_iter_init_find(&items, doc.get(), "items") && BSON_ITER_HOLDS_ARRAY(&items) &&
      bson_iter_recurse(&items, &item)) {
    while (bson_iter_next(&item)) {
      // Each item is {"<action>": {..., "error": {...}}}.
      bson_iter_t action, result;
      if (!BSON_ITER_HOLDS_DOCUMENT(&item) || !bson_iter_recurse(&item, &action) || !bson_iter_next(&action) ||
          !BSON_ITER_HOLDS_DOCUMENT(&action) || !bson_iter_recurse(&action, &result))
        continue;
      if (bson_iter_find(&result, "error")) ++failed;
    }
  }
  return failed;
}

void AppendActionLine(std::string_view action, std::string_view index, std::string_view type,
                      std::string_view id, bool with_id, std::string* out) {
  out->append("{\"");
  out->append(action);
  out->append("\":{\"_index\":");
  AppendJsonString(index, out);
  out->append(",\"_type\":");
  AppendJsonString(type, out);
  if (with_id) {
    out->append(",\"_id\":");
    AppendJsonString(id, out);
  }
  out->append("}}\n");
}

// An index action: its action line and the document's line. `doc` is a
// bson_t* or a common::Document.
template <class Doc>
std::optional<std::string> WriteIndexItem(std::string_view index, std::string_view type, std::string_view id,
                                          const Doc& doc, std::string* out) {
  AppendActionLine("index", index, type, id, !id.empty(), out);
  // On failure the action line is already in `out`, so the text must be discarded; QueueIndex does
  // this by not queueing its item.
  if (std::optional<std::string> error = AppendDocumentJson(doc, out)) return error;
  out->push_back('\n');
  return std::nullopt;
}

}  // namespace

// ---- BatchQueue ----

bool BulkIndexer::BatchQueue::Push(Batch batch) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting for room slows the batcher to the pace of the senders. On a false return the batch is
  // lost.
  not_full_.wait(lock, [&] { return batches_.size() < capacity_ || finished_ || abandoned_; });
  if (finished_ || abandoned_) return false;
  batches_.push_back(std::move(batch));
  not_empty_.notify_one();
  return true;
}

std::optional<BulkIndexer::Batch> BulkIndexer::BatchQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  not_empty_.wait(lock, [&] { return !batches_.empty() || finished_ || abandoned_; });
  // After Finish the batches still queued are handed out before nullopt comes; after Abandon
  // nothing more is handed out.
  if (abandoned_ || batches_.empty()) return std::nullopt;
  Batch batch = std::move(batches_.front());
  batches_.pop_front();
  not_full_.notify_one();
  return batch;
}

void BulkIndexer::BatchQueue::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

void BulkIndexer::BatchQueue::Abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_ = true;
  batches_.clear();
  not_full_.notify_all();
  not_empty_.notify_all();
}

// ---- BulkIndexer ----

BulkIndexer::BulkIndexer(BulkIndexerSettings settings)
    : settings_(std::move(settings)),
      sender_count_(PositiveOr(settings_.senders, 1)),
      max_docs_(PositiveOr(settings_.max_docs, kDefaultMaxDocs)),
      max_bytes_(PositiveOr(settings_.max_bytes, kDefaultMaxBytes)),
      flush_period_(settings_.flush_period.count() > 0 ? settings_.flush_period : kDefaultFlushPeriod),
      closed_(static_cast<size_t>(sender_count_)) {}

BulkIndexer::~BulkIndexer() {
  Stop();
  if (!started_) return;
  Abandon();
  // Nothing holds the batcher any more, so it reaches this request even
  // behind a full queue.
  items_.Send(Item{Item::Kind::kQuit, {}, 0});
  batcher_.join();
  timer_.join();
  for (std::thread& sender : senders_) sender.join();
  stop_waiter_.join();
}

void BulkIndexer::Start() {
  // After Stop nothing may start: the threads would wait for a stop request
  // that has already been made.
  if (stop_called_ || started_.exchange(true)) return;
  {
    // The count is set before the senders exist, so the stop waiter cannot see 0 too early and no
    // sender lowers it below zero.
    std::lock_guard<std::mutex> lock(wait_mu_);
    senders_running_ = sender_count_;
  }
  batcher_ = std::thread([this] { RunBatcher(); });
  timer_ = std::thread([this] { RunTimer(); });
  for (int i = 0; i < sender_count_; ++i) senders_.emplace_back([this] { RunSender(); });
  stop_waiter_ = std::thread([this] { RunStopWaiter(); });
}

std::optional<std::string> BulkIndexer::QueueIndex(std::string_view index, std::string_view type,
                                                   std::string_view id, const bson_t* doc,
                                                   tailer::MongoTimestamp timestamp) {
  // The text is made on the caller's thread, so `doc` need only live through this call; on an
  // error nothing is queued.
  Item item{Item::Kind::kAction, {}, timestamp};
  if (std::optional<std::string> error = WriteIndexItem(index, type, id, doc, &item.bytes)) return error;
  Enqueue(std::move(item));
  return std::nullopt;
}

std::optional<std::string> BulkIndexer::QueueIndex(std::string_view index, std::string_view type,
                                                   std::string_view id, const common::Document& doc,
                                                   tailer::MongoTimestamp timestamp) {
  Item item{Item::Kind::kAction, {}, timestamp};
  if (std::optional<std::string> error = WriteIndexItem(index, type, id, doc, &item.bytes)) return error;
  Enqueue(std::move(item));
  return std::nullopt;
}

void BulkIndexer::QueueDelete(std::string_view index, std::string_view type, std::string_view id,
                              tailer::MongoTimestamp timestamp) {
  Item item{Item::Kind::kAction, {}, timestamp};
  AppendActionLine("delete", index, type, id, true, &item.bytes);
  Enqueue(std::move(item));
}

void BulkIndexer::Enqueue(Item item) {
  // Once stop has begun nothing new is sent, and the caller must not wait on
  // a queue that nobody may empty in time.
  if (stopping_) return;
  items_.Send(std::move(item));
}

void BulkIndexer::Flush() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  if (open_count_ > 0) CloseLocked();
}

int BulkIndexer::OpenItemCount() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  return open_count_;
}

// With time_flush_ clear, a tick that finds items only sets it, and the next one closes the batch:
// at a 10 s period, an item added at 9 s leaves at 20 s, not 10 s. A close by size or count clears
// the flag and so renews this grace; a close here leaves it set.
void BulkIndexer::TimerTick() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  if (open_count_ == 0) return;
  if (time_flush_)
    CloseLocked();
  else
    time_flush_ = true;
}

// The caller holds batch_mu_. The limits are tested after the append, so a body can pass
// max_bytes_ by up to one item: with a limit of 100, 90 bytes plus an item of 30 close at 120.
void BulkIndexer::AppendLocked(Item item) {
  if (open_.body.empty())
    open_.body = std::move(item.bytes);
  else
    open_.body.append(item.bytes);
  open_.timestamps.push_back(item.timestamp);
  ++open_count_;
  if (open_.body.size() >= static_cast<size_t>(max_bytes_) || open_count_ >= max_docs_) {
    time_flush_ = false;
    CloseLocked();
  }
}

// The caller holds batch_mu_, and keeps it while Push waits for a slot. Until a sender makes room,
// the batcher, the timer and Flush cannot touch the open batch, so batches enter the queue in the
// order they were filled.
void BulkIndexer::CloseLocked() {
  Batch batch = std::exchange(open_, Batch{});
  open_count_ = 0;
  // A false answer means the indexer is finished or gave up: the batch goes.
  closed_.Push(std::move(batch));
}

// The loop goes on receiving after the drain, so an action whose caller passed the stopping_ test
// just before it was set is still taken off items_. It ends once both drain and quit have come, in
// either order.
void BulkIndexer::RunBatcher() {
  bool drained = false, quit = false;
  for (;;) {
    Item item = items_.Receive();
    switch (item.kind) {
      case Item::Kind::kAction:
        if (!drained) {
          std::lock_guard<std::mutex> lock(batch_mu_);
          AppendLocked(std::move(item));
        }
        break;
      case Item::Kind::kDrain:
        // Everything queued before stop is batched by now; the open batch
        // goes too, and whatever still arrives is dropped.
        {
          std::lock_guard<std::mutex> lock(batch_mu_);
          if (open_count_ > 0) CloseLocked();
        }
        drained = true;
        drained_.Send(true);
        if (quit) return;
        break;
      case Item::Kind::kQuit:
        // The stop waiter's drain request may still be on its way; it must
        // be answered before the batcher can end.
        if (drained) return;
        quit = true;
        break;
    }
  }
}

void BulkIndexer::RunTimer() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + flush_period_;
  std::unique_lock<std::mutex> lock(wait_mu_);
  for (;;) {
    if (wait_cv_.wait_until(lock, next, [&] { return timer_stop_; })) return;
    // The tick may wait in Push for a slot. Were wait_mu_ held meanwhile, Abandon would block on
    // it and never reach closed_.Abandon, which ends that wait.
    lock.unlock();
    TimerTick();
    lock.lock();
    next += flush_period_;
    // A tick that waited long for a slot does not cause a burst of ticks.
    Clock::time_point now = Clock::now();
    // With a 5 s period, a tick due at 5 s that lasts until 12 s moves next to 10 s, already past,
    // so the following tick is set for 17 s.
    if (next < now) next = now + flush_period_;
  }
}

std::optional<std::string> BulkIndexer::Attempt(std::string_view body) {
  ElasticAnswer answer;
  if (settings_.send) {
    answer = settings_.send(body);
  } else if (settings_.connection) {
    answer = settings_.connection->Request("POST", "/_bulk", {{"refresh", "false"}}, body);
  } else {
    return std::string("no Elasticsearch connection for bulk requests");
  }
  if (answer.error) return answer.error;
  if (!answer.answered) return std::string("no answer from Elasticsearch");
  if (std::optional<int> failed = FailedItemCount(answer.body))
    return common::Sprintf("Bulk Insertion Error. Failed item count [%d]", *failed);
  return std::nullopt;
}

void BulkIndexer::RunSender() {
  while (std::optional<Batch> batch = closed_.Pop()) {
    std::optional<std::string> error = Attempt(batch->body);
    // There is one retry at most, and none when retry_wait is zero or giving up cuts the sleep
    // short. It sends the whole body again, accepted items included.
    if (error && settings_.retry_wait.count() > 0 && SleepUnlessAbandoned(settings_.retry_wait))
      error = Attempt(batch->body);
    const bool delivered = !error;
    if (error) Report(FailedBatch{std::move(*error), std::move(batch->body)});
    if (settings_.batch_done) settings_.batch_done(batch->timestamps, delivered);
  }
  std::lock_guard<std::mutex> lock(wait_mu_);
  --senders_running_;
  wait_cv_.notify_all();
}

// Abandon signals wait_cv_ and closed_ but not errors_, so the wait is cut into slices of 50 ms to
// look at abandoned_ in between.
void BulkIndexer::Report(FailedBatch failed) {
  // Waits while the event loop catches up, but not past giving up.
  while (!errors_.SendUntil(failed, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    if (abandoned_) return;
  }
}

bool BulkIndexer::SleepUnlessAbandoned(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(wait_mu_);
  return !wait_cv_.wait_for(lock, wait, [&] { return abandoned_.load(); });
}

// The order of steps matters. The drain is answered only after the last open batch has gone to
// closed_; with Finish before that, Push would refuse the batch. The senders then empty the queue,
// and the last to end brings senders_running_ to 0.
void BulkIndexer::RunStopWaiter() {
  stop_request_.Receive();
  std::this_thread::sleep_for(kStopPause);
  items_.Send(Item{Item::Kind::kDrain, {}, 0});
  drained_.Receive();
  {
    std::unique_lock<std::mutex> lock(wait_mu_);
    timer_stop_ = true;
    wait_cv_.notify_all();
  }
  closed_.Finish();
  {
    std::unique_lock<std::mutex> lock(wait_mu_);
    wait_cv_.wait(lock, [&] { return senders_running_ == 0; });
  }
  stopped_.Send(true);
}

void BulkIndexer::Stop() {
  if (stop_called_.exchange(true)) return;
  stopping_ = true;
  if (!started_) return;
  stop_request_.Send(true);
  if (!stopped_.ReceiveFor(settings_.stop_wait)) Abandon();
}

// Runs again harmlessly when both Stop and the destructor call it. The flags change under
// wait_mu_, so a thread about to sleep on wait_cv_ cannot miss the signal.
void BulkIndexer::Abandon() {
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    abandoned_ = true;
    timer_stop_ = true;
    wait_cv_.notify_all();
  }
  closed_.Abandon();
}

}  // namespace quorvelle
