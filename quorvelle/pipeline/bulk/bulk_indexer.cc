#include "quorvelle/pipeline/bulk/bulk_indexer.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "common/backoff.h"
#include "common/bson.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "quorvelle/connections/elastic_retry.h"
#include "quorvelle/pipeline/bulk/bulk_answer.h"
#include "quorvelle/pipeline/bulk/json_writer.h"

namespace quorvelle {

namespace {

// The most a new batch's body reserves ahead; larger limits grow it as it
// fills, so a batch that closes early on its item count or its timer holds
// no more than this for nothing.
constexpr size_t kBodyReserveMost = 1 << 20;

// The largest room of a delivered batch kept for the next one: twice the
// default byte limit. Larger bodies (the copy's, up to its 1 MiB) go back
// to the allocator as before: kept idle, one per sender, they held about
// 6 MiB more at the copy's peak.
constexpr size_t kSpareRoomMost = 2 * static_cast<size_t>(BulkIndexer::kDefaultMaxBytes);

// Empties a prepared action for the next one written into it; its bytes
// keep their room.
void ClearKeepingRoom(BulkIndexer::PreparedAction* action) {
  action->present = false;
  action->bytes.clear();
  action->timestamp = 0;
  action->ns.clear();
  action->id.clear();
  action->is_delete = false;
}

int PositiveOr(int value, int fallback) { return value > 0 ? value : fallback; }

// The statuses of a request Elasticsearch refused as a whole for what one
// of its actions is: unreadable (400) or too large (413). Halves find it.
bool SplitWhenRefused(int status) { return status == 400 || status == 413; }

bool RetryableItemStatus(int64_t status) { return status == 429 || status == 503; }

// An action line's opening, up to its index and type; without a type (a
// typeless engine) the line names none.
void AppendActionHead(std::string_view action, std::string_view index, std::optional<std::string_view> type,
                      std::string* out) {
  out->append("{\"");
  out->append(action);
  out->append("\":{\"_index\":");
  AppendJsonString(index, out);
  if (type) {
    out->append(",\"_type\":");
    AppendJsonString(*type, out);
  }
}

// The rest of an action line after its head: the id and version.
void AppendActionTail(std::string_view id, bool with_id, tailer::MongoTimestamp version, std::string* out) {
  if (with_id) {
    out->append(",\"_id\":");
    AppendJsonString(id, out);
  }
  // Elasticsearch versions only documents with an id, and only from 0 up.
  // An equal version is the same operation sent again (a replay, a retry)
  // and is applied, so a replay re-indexes; only an older one loses.
  if (!id.empty() && version >= 0) {
    out->append(",\"version\":");
    char digits[24];
    out->append(digits, std::to_chars(digits, digits + sizeof digits, version).ptr);
    out->append(",\"version_type\":\"external_gte\"");
  }
  out->append("}}\n");
}

void AppendActionLine(std::string_view action, std::string_view index, std::optional<std::string_view> type,
                      std::string_view id, bool with_id, tailer::MongoTimestamp version, std::string* out) {
  AppendActionHead(action, index, type, out);
  AppendActionTail(id, with_id, version, out);
}

// A document's line. `doc` is a bson_t* or a common::Document.
template <class Doc>
common::Status AppendDocumentLine(const Doc& doc, std::string* out) {
  // A document line never carries Elasticsearch's metadata keys: the id
  // travels in the action line, and the node refuses them in a body.
  common::Status written;
  if constexpr (std::is_pointer_v<Doc>)  // a bson_t*
    written = AppendDocumentJsonWithoutReservedKeys(doc, out);
  else
    written = AppendDocumentJson(doc, out);
  if (!written.ok()) return written;
  out->push_back('\n');
  return common::Status();
}

// An index action: its action line and the document's line.
template <class Doc>
common::Status WriteIndexItem(std::string_view index, std::optional<std::string_view> type, std::string_view id,
                              const Doc& doc, tailer::MongoTimestamp version, std::string* out) {
  AppendActionLine("index", index, type, id, !id.empty(), version, out);
  return AppendDocumentLine(doc, out);
}

}  // namespace

// ---- BatchQueue ----

BulkIndexer::BatchQueue::BatchQueue(size_t capacity, size_t spare_room_most)
    : capacity_(capacity), spare_room_most_(spare_room_most) {
  spares_.reserve(capacity);
  idle_.reserve(capacity);
  for (size_t i = 0; i < capacity; ++i) senders_.push_back(std::make_unique<Sender>());
}

void BulkIndexer::BatchQueue::KeepLocked(Batch* done) {
  if (!done) return;
  // One not kept is freed here, not held by its sender through its wait.
  if (spares_.size() >= capacity_) {
    *done = Batch{};
    return;
  }
  done->body.clear();
  done->timestamps.clear();
  done->ends.clear();
  done->origins.clear();
  spares_.push_back(std::move(*done));
}

void BulkIndexer::BatchQueue::WakeAllIdleLocked() {
  for (size_t sender : idle_) {
    senders_[sender]->woken = true;
    senders_[sender]->wake.notify_one();
  }
  idle_.clear();
}

BulkIndexer::Batch BulkIndexer::BatchQueue::TakeLocked(size_t sender) {
  Batch batch = std::move(batches_.front());
  batches_.pop_front();
  senders_[sender]->returning = true;
  ++returning_;
  return batch;
}

void BulkIndexer::BatchQueue::HandOnLocked(std::unique_lock<std::mutex>& lock) {
  // Batches are left for the senders on their way back only while a
  // waiting one looks at the queue again in case one is held up.
  if (idle_.empty() || batches_.empty() || (batches_.size() <= kLeftPerReturning * returning_ && rechecking_ > 0))
    return;
  const size_t sender = idle_.back();
  idle_.pop_back();
  Sender& woken = *senders_[sender];
  woken.handed = TakeLocked(sender);
  woken.woken = true;
  lock.unlock();
  woken.wake.notify_one();
  // The batch taken made room for a closer waiting on a full queue.
  not_full_.notify_one();
}

bool BulkIndexer::BatchQueue::Push(Batch batch, Batch* spare) {
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [&] { return batches_.size() < capacity_ || finished_ || abandoned_; });
  if (finished_ || abandoned_) return false;
  if (spare && !spares_.empty()) {
    *spare = std::move(spares_.back());
    spares_.pop_back();
  }
  batches_.push_back(std::move(batch));
  HandOnLocked(lock);
  return true;
}

std::optional<BulkIndexer::Batch> BulkIndexer::BatchQueue::Pop(size_t sender, Batch* done) {
  // Too large to keep: freed before the lock is taken.
  if (done && done->body.capacity() > spare_room_most_) {
    *done = Batch{};
    done = nullptr;
  }
  std::unique_lock<std::mutex> lock(mu_);
  KeepLocked(done);
  Sender& me = *senders_[sender];
  if (std::exchange(me.returning, false)) --returning_;
  for (;;) {
    if (abandoned_) return std::nullopt;
    if (!batches_.empty()) {
      Batch batch = TakeLocked(sender);
      lock.unlock();
      not_full_.notify_one();
      return batch;
    }
    if (finished_) return std::nullopt;
    idle_.push_back(sender);
    // With a sender on its way back a push may leave its batch for that
    // one, which may be held up: the queue is looked at again now and then.
    const auto woken = [&] { return me.woken; };
    if (returning_ == 0) {
      me.wake.wait(lock, woken);
    } else {
      ++rechecking_;
      if (!me.wake.wait_for(lock, kIdleRecheck, woken)) idle_.erase(std::find(idle_.begin(), idle_.end(), sender));
      --rechecking_;
    }
    if (!std::exchange(me.woken, false)) continue;
    // Woken with a batch, or by Finish or Abandon with none; a batch left
    // for a sender on its way back may still be there after Finish.
    if (std::optional<Batch> handed = std::exchange(me.handed, std::nullopt); handed && !abandoned_) return handed;
  }
}

void BulkIndexer::BatchQueue::Delayed(size_t sender) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!std::exchange(senders_[sender]->returning, false)) return;
  --returning_;
  HandOnLocked(lock);
}

void BulkIndexer::BatchQueue::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  not_full_.notify_all();
  WakeAllIdleLocked();
}

void BulkIndexer::BatchQueue::Abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_ = true;
  batches_.clear();
  not_full_.notify_all();
  WakeAllIdleLocked();
}

// ---- BulkIndexer ----

BulkIndexer::BulkIndexer(BulkIndexerSettings settings)
    : settings_(std::move(settings)),
      sender_count_(PositiveOr(settings_.senders, 1)),
      max_docs_(PositiveOr(settings_.max_docs, kDefaultMaxDocs)),
      max_bytes_(PositiveOr(settings_.max_bytes, kDefaultMaxBytes)),
      flush_period_(settings_.flush_period.count() > 0 ? settings_.flush_period : kDefaultFlushPeriod),
      closed_(static_cast<size_t>(sender_count_), std::min(2 * static_cast<size_t>(max_bytes_), kSpareRoomMost)) {}

BulkIndexer::~BulkIndexer() {
  Stop();
  if (!started_) return;
  Abandon();
  // Nothing holds the batcher any more, so it reaches this request even
  // behind a full queue.
  items_.Send(Item{Item::Kind::kQuit, {}, 0, {}});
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
    std::lock_guard<std::mutex> lock(wait_mu_);
    senders_running_ = sender_count_;
  }
  batcher_ = std::thread([this] {
    common::SetThreadName("bulk-batch");
    RunBatcher();
  });
  timer_ = std::thread([this] {
    common::SetThreadName("bulk-timer");
    RunTimer();
  });
  for (int i = 0; i < sender_count_; ++i) {
    senders_.emplace_back([this, i] {
      common::SetThreadName("bulk-send-" + std::to_string(i));
      RunSender(static_cast<size_t>(i));
    });
  }
  stop_waiter_ = std::thread([this] {
    common::SetThreadName("bulk-stop");
    RunStopWaiter();
  });
}

common::Status BulkIndexer::QueueIndex(std::string_view index, std::string_view type, std::string_view id,
                                       const bson_t* doc, tailer::MongoTimestamp timestamp, std::string_view ns) {
  PreparedAction action;
  if (common::Status error = PrepareIndex(index, type, id, doc, timestamp, ns, &action); !error.ok()) return error;
  QueuePrepared(std::move(action));
  return common::Status();
}

common::Status BulkIndexer::QueueIndex(std::string_view index, std::string_view type, std::string_view id,
                                       const common::Document& doc, tailer::MongoTimestamp timestamp,
                                       std::string_view ns) {
  Item item{Item::Kind::kAction, {}, timestamp, OriginOf(ns, id, false)};
  if (common::Status error = WriteIndexItem(index, TypeWritten(type), id, doc, timestamp, &item.bytes); !error.ok())
    return error;
  if (settings_.action_queued) settings_.action_queued(timestamp);
  Enqueue(std::move(item));
  return common::Status();
}

void BulkIndexer::QueueDelete(std::string_view index, std::string_view type, std::string_view id,
                              tailer::MongoTimestamp timestamp, std::string_view ns) {
  PreparedAction action;
  PrepareDelete(index, type, id, timestamp, ns, &action);
  QueuePrepared(std::move(action));
}

common::Status BulkIndexer::PrepareIndex(std::string_view index, std::string_view type, std::string_view id,
                                         const bson_t* doc, tailer::MongoTimestamp timestamp, std::string_view ns,
                                         PreparedAction* out) const {
  ClearKeepingRoom(out);
  // A run of one index's actions escapes its names once.
  PreparedAction::Head& head = out->index_head;
  if (head.line.empty() || head.index != index || head.type != type) {
    head.line.clear();
    AppendActionHead("index", index, TypeWritten(type), &head.line);
    head.index.assign(index);
    head.type.assign(type);
  }
  out->bytes.append(head.line);
  AppendActionTail(id, !id.empty(), timestamp, &out->bytes);
  if (common::Status error = AppendDocumentLine(doc, &out->bytes); !error.ok()) return error;
  out->present = true;
  out->timestamp = timestamp;
  if (settings_.refused) {
    out->ns = std::string(ns);
    out->id = std::string(id);
  }
  return common::Status();
}

void BulkIndexer::PrepareDelete(std::string_view index, std::string_view type, std::string_view id,
                                tailer::MongoTimestamp timestamp, std::string_view ns, PreparedAction* out) const {
  ClearKeepingRoom(out);
  AppendActionLine("delete", index, TypeWritten(type), id, true, timestamp, &out->bytes);
  out->present = true;
  out->timestamp = timestamp;
  out->is_delete = true;
  if (settings_.refused) {
    out->ns = std::string(ns);
    out->id = std::string(id);
  }
}

BulkIndexer::Item BulkIndexer::Accept(PreparedAction& action) {
  Item item{Item::Kind::kAction, std::move(action.bytes), action.timestamp,
            Origin{std::move(action.ns), std::move(action.id), action.is_delete}};
  if (settings_.action_queued) settings_.action_queued(action.timestamp);
  return item;
}

void BulkIndexer::QueuePrepared(PreparedAction action) {
  if (!action.present) return;
  Enqueue(Accept(action));
}

void BulkIndexer::QueueBodies(std::vector<PreparedAction>& actions) {
  size_t remaining = 0;
  for (const PreparedAction& action : actions) remaining += action.present ? action.bytes.size() : 0;
  Batch batch;
  int count = 0;
  for (PreparedAction& action : actions) {
    if (!action.present) continue;
    remaining -= action.bytes.size();
    if (settings_.action_queued) settings_.action_queued(action.timestamp);
    if (stopping_) continue;
    // Reserved once for what the body will hold: at most its byte limit
    // and the action that reaches it.
    if (count == 0) batch.body.reserve(std::min(remaining, static_cast<size_t>(max_bytes_)) + action.bytes.size());
    batch.body.append(action.bytes);
    batch.timestamps.push_back(action.timestamp);
    batch.ends.push_back(batch.body.size());
    if (settings_.refused) batch.origins.push_back(Origin{std::move(action.ns), std::move(action.id), action.is_delete});
    if (++count >= max_docs_ || batch.body.size() >= static_cast<size_t>(max_bytes_)) {
      // A false answer means the indexer is finished or gave up: the batch
      // goes. The next one starts in a delivered one's room when one is kept.
      closed_.Push(std::exchange(batch, Batch{}), &batch);
      count = 0;
    }
  }
  if (count > 0) closed_.Push(std::move(batch));
  actions.clear();
}

void BulkIndexer::AppendPrepared(std::span<PreparedAction* const> actions) {
  std::lock_guard<std::mutex> lock(batch_mu_);
  for (PreparedAction* action : actions) {
    // Checked under the batch mutex: the stop's drain closes the open batch
    // under it too, so nothing joins the batch after that.
    if (action->present && !stopping_)
      AppendLocked(action->bytes, action->timestamp, Origin{std::move(action->ns), std::move(action->id), action->is_delete});
    ClearKeepingRoom(action);
  }
}

std::optional<std::string_view> BulkIndexer::TypeWritten(std::string_view type) const {
  if (settings_.typeless) return std::nullopt;
  return type;
}

BulkIndexer::Origin BulkIndexer::OriginOf(std::string_view ns, std::string_view id, bool is_delete) const {
  if (!settings_.refused) return Origin{};
  return Origin{std::string(ns), std::string(id), is_delete};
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

void BulkIndexer::FlushQueued() { Enqueue(Item{Item::Kind::kFlush, {}, 0, {}}); }

int BulkIndexer::OpenItemCount() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  return open_count_;
}

void BulkIndexer::TimerTick() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  if (open_count_ > 0) CloseLocked();
}

void BulkIndexer::AppendLocked(std::string_view bytes, tailer::MongoTimestamp timestamp, Origin&& origin) {
  if (open_.body.empty()) {
    // The body is reserved once for what it will likely hold when it closes
    // (its limits, guessed from its first item, and one item more): grown
    // by doubling, every body was copied over several times as it filled.
    const size_t item_size = bytes.size();
    const size_t likely = std::min({static_cast<size_t>(max_bytes_), static_cast<size_t>(max_docs_) * item_size,
                                    kBodyReserveMost});
    open_.body.reserve(likely + item_size);
  }
  open_.body.append(bytes);
  open_.timestamps.push_back(timestamp);
  open_.ends.push_back(open_.body.size());
  if (settings_.refused) open_.origins.push_back(std::move(origin));
  if (++open_count_ == 1) {
    opened_at_ = std::chrono::steady_clock::now();
    if (timer_idle_) batch_opened_.notify_one();
  }
  if (open_.body.size() >= static_cast<size_t>(max_bytes_) || open_count_ >= max_docs_) CloseLocked();
}

void BulkIndexer::CloseLocked() {
  Batch batch = std::exchange(open_, Batch{});
  open_count_ = 0;
  // A false answer means the indexer is finished or gave up: the batch goes.
  // The next open batch starts in a delivered one's room when one is kept.
  closed_.Push(std::move(batch), &open_);
}

void BulkIndexer::RunBatcher() {
  bool drained = false, quit = false;
  for (;;) {
    // One item at a time: the items it holds count against the queue's
    // bound, and a close may hold it while the closed batches are full.
    // Producers are woken once room for a share of the queue was made
    // (Channel::SendSomeUntil), not for every item taken.
    Item item = items_.Receive();
    switch (item.kind) {
      case Item::Kind::kAction:
        if (!drained) {
          std::lock_guard<std::mutex> lock(batch_mu_);
          AppendLocked(item.bytes, item.timestamp, std::move(item.origin));
        }
        break;
      case Item::Kind::kFlush:
        if (!drained) {
          std::lock_guard<std::mutex> lock(batch_mu_);
          if (open_count_ > 0) CloseLocked();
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
  std::unique_lock<std::mutex> lock(batch_mu_);
  while (!timer_quit_) {
    if (open_count_ == 0) {
      timer_idle_ = true;
      batch_opened_.wait(lock);
      timer_idle_ = false;
      continue;
    }
    // The batch open now may be a later one than the timer last saw; its
    // own first item sets its deadline.
    const Clock::time_point due = opened_at_ + flush_period_;
    if (Clock::now() < due) {
      batch_opened_.wait_until(lock, due);
      continue;
    }
    CloseLocked();
  }
}

void BulkIndexer::StopTimer() {
  std::lock_guard<std::mutex> lock(batch_mu_);
  timer_quit_ = true;
  batch_opened_.notify_all();
}

BulkIndexer::Judgement BulkIndexer::Attempt(std::string_view body, size_t items) {
  ElasticAnswer answer;
  const auto sent_at = std::chrono::steady_clock::now();
  if (settings_.send) {
    answer = settings_.send(body);
  } else if (settings_.connection) {
    static const QueryParams kBulkQuery{{"refresh", "false"}};
    answer = settings_.connection->Request("POST", "/_bulk", kBulkQuery, body);
  } else {
    return {common::Status::Error("no Elasticsearch connection for bulk requests"),
            std::vector<ItemFate>(items, ItemFate::kRefused), std::vector<std::string>(items)};
  }
  if (metrics::Metrics* m = settings_.metrics) {
    const auto answered_at = std::chrono::steady_clock::now();
    m->bulk_requests.Add();
    m->bytes_sent.Add(body.size());
    m->bulk_latency.Observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(answered_at - sent_at).count()));
    // An answer that is not a gateway's or an overloaded node's shows
    // Elasticsearch is there, whatever it says of the request.
    if (!answer.answered || (answer.status >= 502 && answer.status <= 504))
      metrics::MarkFailing(m->elastic_failing_since, sent_at);
    else
      metrics::MarkReachable(m->elastic_failing_since);
  }

  Judgement judged;
  auto all = [&](ItemFate fate, common::Status error) {
    judged.error = std::move(error);
    judged.fates.assign(items, fate);
    return judged;
  };
  if (!answer.answered)
    return all(ItemFate::kRetry,
               answer.error.ok() ? common::Status::Error("no answer from Elasticsearch") : answer.error);
  if (!answer.error.ok()) {
    judged.whole_status = answer.status;
    return all(RetryableStatus(answer.status) ? ItemFate::kRetry : ItemFate::kRefused, answer.error);
  }

  std::optional<BulkItemErrors> item_errors = ReadBulkItemErrors(answer.body);
  if (!item_errors) return all(ItemFate::kDelivered, common::Status());
  judged.fates.assign(items, ItemFate::kDelivered);
  judged.reasons.assign(items, std::string());
  if (item_errors->statuses.size() != items) {
    // Items that cannot be matched to what was sent: none can be trusted.
    return all(ItemFate::kRefused, common::Status::Error(common::Sprintf("Bulk Insertion Error. Failed item count [%d]",
                                                                         item_errors->with_error)));
  }
  for (size_t i = 0; i < items; ++i) {
    const int64_t status = item_errors->statuses[i];
    if (status == 0) continue;
    // 409: a later version of the document is already there.
    if (status == 409) {
      judged.fates[i] = ItemFate::kConflict;
      continue;
    }
    judged.fates[i] = RetryableItemStatus(status) ? ItemFate::kRetry : ItemFate::kRefused;
    judged.reasons[i] = std::move(item_errors->reasons[i]);
  }
  return judged;
}

BulkIndexer::Judgement BulkIndexer::Bisect(const Batch& batch, const std::vector<size_t>& items) {
  Judgement judged;
  judged.fates.reserve(items.size());
  const auto middle = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
  for (const std::vector<size_t>& part :
       {std::vector<size_t>(items.begin(), middle), std::vector<size_t>(middle, items.end())}) {
    const std::string body = BodyOf(batch, part);
    Judgement answered = Attempt(body, part.size());
    if (SplitWhenRefused(answered.whole_status)) {
      if (part.size() > 1) {
        answered = Bisect(batch, part);
      } else {
        Report(FailedBatch{answered.error, body});
        answered.fates.assign(1, ItemFate::kRefusedReported);
        answered.reasons.assign(1, answered.error.message());
        answered.error = common::Status();
      }
    }
    if (judged.error.ok()) judged.error = answered.error;
    // A half's items keep their places among the reasons even when it
    // gave none.
    answered.reasons.resize(answered.fates.size());
    judged.fates.insert(judged.fates.end(), answered.fates.begin(), answered.fates.end());
    judged.reasons.insert(judged.reasons.end(), answered.reasons.begin(), answered.reasons.end());
  }
  return judged;
}

std::string BulkIndexer::BodyOf(const Batch& batch, const std::vector<size_t>& items) {
  std::string body;
  for (size_t i : items) {
    const size_t begin = i == 0 ? 0 : batch.ends[i - 1];
    body.append(batch.body, begin, batch.ends[i] - begin);
  }
  return body;
}

bool BulkIndexer::IsDeleteItem(const Batch& batch, size_t i) {
  // Every item begins with its action line: {"index":... or {"delete":...
  const size_t begin = i == 0 ? 0 : batch.ends[i - 1];
  return batch.body.compare(begin, 9, "{\"delete\"") == 0;
}

void BulkIndexer::CountOutcomes(size_t delivered, size_t deletes, size_t conflicts, size_t conflicting_deletes,
                                size_t refused, size_t retried) {
  metrics::Metrics* m = settings_.metrics;
  if (!m) return;
  // A conflict counts as a conflict only, so the outcomes add up to the
  // actions settled.
  auto count = [m](metrics::Outcome outcome, size_t n) { m->actions[static_cast<size_t>(outcome)].Add(n); };
  count(metrics::Outcome::kConflict, conflicts);
  count(metrics::Outcome::kDeleted, deletes - conflicting_deletes);
  count(metrics::Outcome::kIndexed, delivered - deletes - (conflicts - conflicting_deletes));
  count(metrics::Outcome::kRefused, refused);
  count(metrics::Outcome::kRetried, retried);
}

bool BulkIndexer::SettledWhole(const Batch& batch, const Judgement& judged) {
  if (!judged.error.ok() ||
      std::any_of(judged.fates.begin(), judged.fates.end(), [](ItemFate fate) { return fate != ItemFate::kDelivered; }))
    return false;
  const size_t items = batch.timestamps.size();
  if (settings_.metrics) {
    size_t deletes = 0;
    for (size_t i = 0; i < items; ++i) deletes += IsDeleteItem(batch, i) ? 1 : 0;
    CountOutcomes(items, deletes, 0, 0, 0, 0);
  }
  if (settings_.batch_done) settings_.batch_done(batch.timestamps, true);
  return true;
}

void BulkIndexer::Settle(const Batch& batch, const std::vector<size_t>& items, bool delivered) {
  if (items.empty() || !settings_.batch_done) return;
  // Items are in batch order, so as many as the batch holds are all of it:
  // the usual case, a whole batch delivered, needs no list of its own.
  if (items.size() == batch.timestamps.size()) {
    settings_.batch_done(batch.timestamps, delivered);
    return;
  }
  std::vector<tailer::MongoTimestamp> timestamps;
  timestamps.reserve(items.size());
  for (size_t i : items) timestamps.push_back(batch.timestamps[i]);
  settings_.batch_done(timestamps, delivered);
}

void BulkIndexer::RecordRefused(const Batch& batch, const std::vector<size_t>& owed, const Judgement& judged) {
  for (size_t k = 0; k < owed.size(); ++k) {
    if (judged.fates[k] != ItemFate::kRefused && judged.fates[k] != ItemFate::kRefusedReported) continue;
    const size_t i = owed[k];
    const Origin& origin = batch.origins[i];
    RefusedAction record;
    record.timestamp = batch.timestamps[i];
    record.ns = origin.ns;
    record.id = origin.id;
    record.action = origin.is_delete ? "delete" : "index";
    const bool own_reason = k < judged.reasons.size() && !judged.reasons[k].empty();
    record.error = own_reason ? judged.reasons[k] : judged.error.message();
    if (!origin.is_delete) {
      // The item is the action line and the document line, each ending in
      // a line feed.
      const size_t begin = i == 0 ? 0 : batch.ends[i - 1];
      const std::string_view item = std::string_view(batch.body).substr(begin, batch.ends[i] - begin);
      const size_t document = item.find('\n') + 1;
      record.body_kind = RefusedAction::Body::kJson;
      record.body = std::string(item.substr(document, item.size() - document - 1));
    }
    settings_.refused(record);
  }
}

void BulkIndexer::Deliver(size_t sender, const Batch& batch) {
  common::Backoff backoff(settings_.retry_wait.count() > 0 ? settings_.retry_wait : kDefaultRetryWait,
                          settings_.retry_wait_max);

  // The items still owed, listed only once a request leaves some of them
  // unsettled (empty until then): the usual request settles the whole
  // batch and needs no list.
  std::vector<size_t> owed;
  std::string body_of_owed;
  for (;;) {
    const bool reported = backoff.attempt() > 0;  // the items still owed were reported already
    const bool whole = owed.empty() || owed.size() == batch.timestamps.size();
    if (!whole) body_of_owed = BodyOf(batch, owed);
    const std::string_view body = whole ? std::string_view(batch.body) : std::string_view(body_of_owed);
    Judgement judged = Attempt(body, whole ? batch.timestamps.size() : owed.size());
    if (whole && SettledWhole(batch, judged)) {
      if (settings_.metrics && backoff.attempt() > 0) settings_.metrics->backoff_millis.Set(0);
      return;
    }
    if (owed.empty()) {
      owed.resize(batch.timestamps.size());
      for (size_t i = 0; i < owed.size(); ++i) owed[i] = i;
    }
    // A request refused as unreadable is never the fault of all its actions:
    // halves find the one that is, and the rest is delivered.
    if (SplitWhenRefused(judged.whole_status) && owed.size() > 1) judged = Bisect(batch, owed);

    std::vector<size_t> delivered, retry, refused, shown;
    delivered.reserve(owed.size());
    size_t conflicts = 0, conflicting_deletes = 0;
    for (size_t k = 0; k < owed.size(); ++k) {
      switch (judged.fates[k]) {
        case ItemFate::kDelivered: delivered.push_back(owed[k]); break;
        case ItemFate::kConflict:
          delivered.push_back(owed[k]);
          ++conflicts;
          if (IsDeleteItem(batch, owed[k])) ++conflicting_deletes;
          break;
        case ItemFate::kRetry:
          retry.push_back(owed[k]);
          if (!reported) shown.push_back(owed[k]);
          break;
        case ItemFate::kRefused:
          refused.push_back(owed[k]);
          shown.push_back(owed[k]);
          break;
        case ItemFate::kRefusedReported: refused.push_back(owed[k]); break;
      }
    }
    if (!shown.empty()) {
      common::Status error =
          !judged.error.ok()
              ? judged.error
              : common::Status::Error(common::Sprintf("Bulk Insertion Error. Failed item count [%zu]", shown.size()));
      Report(FailedBatch{std::move(error), shown.size() == owed.size() ? std::string(body) : BodyOf(batch, shown)});
      if (abandoned_) return;
    }
    size_t deletes = 0;
    if (settings_.metrics)
      for (size_t i : delivered) deletes += IsDeleteItem(batch, i) ? 1 : 0;
    CountOutcomes(delivered.size(), deletes, conflicts, conflicting_deletes, refused.size(), retry.size());
    Settle(batch, delivered, true);
    if (settings_.refused && !refused.empty()) RecordRefused(batch, owed, judged);
    Settle(batch, refused, false);
    if (retry.empty()) {
      if (settings_.metrics && backoff.attempt() > 0) settings_.metrics->backoff_millis.Set(0);
      return;
    }

    // Settling anything shows Elasticsearch is working again: the rest goes
    // after the shortest wait.
    if (retry.size() < owed.size()) backoff.Progressed();
    const std::chrono::milliseconds wait = backoff.Failed();
    if (!backoff.FirstOfOutage()) {
      const std::string error = !judged.error.ok()
                                    ? judged.error.message()
                                    : common::Sprintf("Bulk Insertion Error. Failed item count [%zu]", retry.size());
      common::errorLog.Print(backoff.AgainLine(common::Sprintf("Bulk request of %zu items", retry.size()), error));
    }
    if (settings_.metrics) {
      settings_.metrics->retries.Add();
      settings_.metrics->backoff_millis.Set(wait.count());
    }
    owed = std::move(retry);
    closed_.Delayed(sender);
    if (!SleepUnlessAbandoned(wait)) return;
  }
}

void BulkIndexer::RunSender(size_t sender) {
  std::optional<Batch> batch = closed_.Pop(sender);
  while (batch) {
    Deliver(sender, *batch);
    batch = closed_.Pop(sender, &*batch);
  }
  std::lock_guard<std::mutex> lock(wait_mu_);
  --senders_running_;
  wait_cv_.notify_all();
}

void BulkIndexer::Report(FailedBatch failed) {
  // Waits while the event loop catches up, but not for ever: the loop may
  // itself be held by back-pressure that only this sender can release.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + settings_.report_wait;
  for (;;) {
    const Clock::time_point slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    if (errors_.SendUntil(failed, slice)) return;
    if (abandoned_) return;
    if (Clock::now() >= deadline) break;
  }
  common::errorLog.Print(failed.body.empty() ? failed.error.message()
                                             : failed.error.message() + ". Failed Request Body : " + failed.body);
}

bool BulkIndexer::SleepUnlessAbandoned(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(wait_mu_);
  return !wait_cv_.wait_for(lock, wait, [&] { return abandoned_.load(); });
}

void BulkIndexer::RunStopWaiter() {
  stop_request_.Receive();
  std::this_thread::sleep_for(kStopPause);
  items_.Send(Item{Item::Kind::kDrain, {}, 0, {}});
  drained_.Receive();
  StopTimer();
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
  if (started_) {
    stop_request_.Send(true);
    if (!stopped_.ReceiveFor(settings_.stop_wait)) Abandon();
  }
  stopped_flag_ = true;
}

void BulkIndexer::Abandon() {
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    abandoned_ = true;
    wait_cv_.notify_all();
  }
  // Whoever holds the batch mutex while it waits for a slot is released
  // first.
  closed_.Abandon();
  StopTimer();
}

}  // namespace quorvelle
