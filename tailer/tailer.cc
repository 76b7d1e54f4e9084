#include "tailer/tailer.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/backoff.h"
#include "common/log.h"
#include "common/mongoc_handles.h"
#include "common/thread_name.h"
#include "tailer/duration.h"
#include "tailer/fetch_batch.h"
#include "tailer/oplog.h"

namespace tailer {
namespace {

using Clock = std::chrono::steady_clock;

// No single getMore waits longer than this, whatever the cursor timeout, so
// the tailing task notices its own destruction within about a second and no
// read ever comes near the client's socket timeout. Longer waits are made of
// several getMores on the same cursor.
constexpr std::chrono::milliseconds kAwaitSlice{1000};

// The shortest wait for new entries, whatever the cursor timeout: below it
// an idle oplog would be polled with a new cursor in a tight loop (a wait
// of 0 does not wait at all), while a pause or a seek still takes effect
// within a tenth of a second.
constexpr std::chrono::milliseconds kMinWait{100};

// Operations per oplog reply at the least, so a small queue does not cost
// a round trip for every few entries.
constexpr int64_t kMinOplogBatch = 100;

// The entries a reply of `operations` holds when each carries
// `per_entry` operations on average.
int64_t EntriesPerReply(int64_t operations, double per_entry) {
  return std::clamp<int64_t>(std::llround(static_cast<double>(operations) / per_entry), 1, operations);
}

std::chrono::nanoseconds MonotonicNow(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The monotonic clock as of the scheduler's last tick (a few milliseconds
// ago at most) instead of now, at a fraction of the cost: it is read after
// every entry. A wait measured from it against the precise clock is never
// shorter than the real one, and at most a tick longer: next to waits of
// 100 ms or more, a wait may thus end up to a tick early, never late.
std::chrono::nanoseconds CoarseNow() { return MonotonicNow(CLOCK_MONOTONIC_COARSE); }
std::chrono::nanoseconds PreciseNow() { return MonotonicNow(CLOCK_MONOTONIC); }

// How long one getMore waits for a cursor timeout of `limit` (none: no end).
uint32_t AwaitSliceMs(std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return static_cast<uint32_t>(kAwaitSlice.count());
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit);
  return static_cast<uint32_t>(std::clamp<int64_t>(ms.count(), 1, kAwaitSlice.count()));
}

}  // namespace

Tailer::~Tailer() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  pause_slot_.Close();
  resume_slot_.Close();
  seek_slot_.Close();
  bool wake = true;
  wake_fetch_.TrySend(wake);
  if (tail_thread_.joinable()) tail_thread_.join();
  if (fetch_thread_.joinable()) fetch_thread_.join();
}

void Tailer::Start(common::ClientPool& pool, Options options, common::ClientPool* fetch_pool) {
  if (options.ChannelSize < 1) options.ChannelSize = kDefaultChannelSize;
  const size_t capacity = static_cast<size_t>(options.ChannelSize);
  in_op_ = std::make_unique<common::Channel<Op>>(capacity);
  out_op_ = std::make_unique<common::Channel<Op>>(capacity);
  in_err_ = std::make_unique<common::Channel<common::Status>>(capacity);
  out_err_ = std::make_unique<common::Channel<common::Status>>(capacity);
  const size_t batch_size =
      static_cast<size_t>(options.FetchBatchSize < 1 ? kDefaultFetchBatchSize : options.FetchBatchSize);
  on_fetch_batch_ = options.OnFetchBatch;
  fetch_thread_ = std::thread(&Tailer::FetchDocuments, this, std::ref(fetch_pool ? *fetch_pool : pool), batch_size,
                              common::Backoff(options.RetryWait, options.RetryWaitMax));
  tail_thread_ = std::thread(&Tailer::TailOps, this, std::ref(pool), std::move(options));
}

std::unique_ptr<Tailer> Tail(common::ClientPool& pool, Options options) {
  auto tailer = std::make_unique<Tailer>();
  tailer->Start(pool, std::move(options));
  return tailer;
}

void Tailer::PauseTail() {
  if (paused_) return;
  paused_ = true;
  pause_slot_.Post(true);
}

void Tailer::ResumeTail() {
  if (!paused_) return;
  paused_ = false;
  resume_slot_.Post(true);
}

void Tailer::SeekTail(MongoTimestamp ts) { seek_slot_.Post(ts); }

bool Tailer::SleepUnlessStopping(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return !stop_cv_.wait_for(lock, period, [&] { return stopping_.load(); });
}

template <class T>
bool Tailer::SendUnlessStopping(common::Channel<T>& channel, T& value) {
  return SendAllUnlessStopping(channel, &value, &value + 1);
}

template <class T, class It>
bool Tailer::SendAllUnlessStopping(common::Channel<T>& channel, It first, It last) {
  // A full channel means the consumer is behind; waiting in short steps keeps
  // destruction from hanging on a consumer that has gone.
  // The first try is made without waiting (and without reading the
  // clock): the channel nearly always has room.
  if (stopping_) return false;
  first = channel.SendSomeUntil(first, last, Clock::time_point());
  while (first != last) {
    if (stopping_) return false;
    first = channel.SendSomeUntil(first, last, Clock::now() + std::chrono::milliseconds(100));
  }
  return true;
}

void Tailer::EndTailing() {
  tailing_ended_ = true;
  // Nobody will take from the slots any more; posts must not wait for it.
  pause_slot_.Close();
  resume_slot_.Close();
  seek_slot_.Close();
}

void Tailer::Fatal(const Options& options, const std::string& text) {
  if (options.OnFatal) {
    options.OnFatal(text);
    return;
  }
  common::Status error = common::Status::Error(text);
  SendUnlessStopping(*in_err_, error);
}

Tailer::Check Tailer::ControlCheck(MongoTimestamp& current, bool* paused) {
  *paused = false;
  // From a new position every transaction is read again from its start.
  if (auto seek = seek_slot_.TryTake()) {
    current = *seek;
    expander_.Clear();
    return Check::kSeeked;
  }
  if (pause_slot_.TryTake()) {
    *paused = true;
    if (!resume_slot_.WaitTake()) return Check::kStopped;
    if (auto seek = seek_slot_.TryTake()) {
      current = *seek;
      expander_.Clear();
      return Check::kSeeked;
    }
  }
  return stopping_ ? Check::kStopped : Check::kGoOn;
}

Tailer::CursorEnd Tailer::ReadCursor(mongoc_client_t* client, const Options& options,
                                     std::optional<std::chrono::nanoseconds> limit, MongoTimestamp& current,
                                     common::Status* failure) {
  common::MongoCollection oplog(
      mongoc_client_get_collection(client, options.OpLogDatabaseName->c_str(), options.OpLogCollectionName->c_str()));
  OpLogQuery query = GetOpLogQuery(current, AwaitSliceMs(limit));
  // Replies of about a queue's worth of operations: while the next one is
  // on its way the fetch task and the consumer still have the queued
  // operations to work on, so reading the oplog overlaps with the rest
  // instead of stopping it (the server's default of up to 16 MiB per reply
  // leaves both queues empty for the whole wait), and only that much of the
  // oplog sits in memory. The operations the recent entries carried, on
  // average, turn that into entries: a reply of a hundred transactions of
  // a hundred writes each would be a hundred queues' worth.
  const int64_t reply_operations = std::max<int64_t>(options.ChannelSize, kMinOplogBatch);
  int64_t batch_entries = EntriesPerReply(reply_operations, operations_per_entry_);
  BSON_APPEND_INT64(query.opts.get(), "batchSize", batch_entries);
  common::MongoCursor cursor(
      mongoc_collection_find_with_opts(oplog.get(), query.filter.get(), query.opts.get(), nullptr));
  bool read_any = false;
  // When the last entry came, to within a tick of the coarse clock.
  std::chrono::nanoseconds wait_began = CoarseNow();
  const size_t run_limit = in_op_->capacity();
  std::vector<Op> run;
  run.reserve(run_limit + 1);
  Op op;  // reused: the expander sets every member of what it hands out
  for (;;) {
    const bson_t* entry = nullptr;
    if (mongoc_cursor_next(cursor.get(), &entry)) {
      read_any = true;
      const EntryOutcome outcome = expander_.Feed(entry);
      const MongoTimestamp entry_ts = outcome.position;
      const double per_entry =
          operations_per_entry_ +
          (static_cast<double>(std::max<size_t>(outcome.inner, 1)) - operations_per_entry_) / 8;
      // A run of plain entries leaves the average at 1 exactly.
      if (per_entry != operations_per_entry_) {
        operations_per_entry_ = per_entry;
        const int64_t wanted = EntriesPerReply(reply_operations, operations_per_entry_);
        if (wanted != batch_entries) {
          batch_entries = wanted;
          mongoc_cursor_set_batch_size(cursor.get(), static_cast<uint32_t>(batch_entries));
        }
      }
      if (!outcome.problem.empty()) {
        common::Status problem = common::Status::Error(outcome.problem);
        if (!SendUnlessStopping(*in_err_, problem)) return CursorEnd::kStopped;
      }
      if (options.LogTransactions && outcome.kind != EntryOutcome::Kind::kPlain)
        common::infoLog.Print(DescribeOutcome(outcome));
      // The operations of one entry go on in runs of up to a queue's worth
      // under one lock of the queue, not one by one: a transaction's are
      // many, and the fetch task is woken once per run. One is kept back
      // from each run, so the last of the entry that passes is known and
      // left unmarked.
      run.clear();
      while (expander_.Next(op)) {
        if (options.Filter && !options.Filter(op)) continue;
        if (run.size() > run_limit) {
          if (!SendAllUnlessStopping(*in_op_, run.begin(), run.end() - 1)) return CursorEnd::kStopped;
          run.erase(run.begin(), run.end() - 1);
        }
        op.MoreInEntry = true;
        run.push_back(std::move(op));
      }
      const bool passed = !run.empty();
      if (passed) {
        run.back().MoreInEntry = false;
        if (!SendAllUnlessStopping(*in_op_, run.begin(), run.end())) return CursorEnd::kStopped;
      }
      if (!passed && options.MarkProgress && entry_ts > current) {
        Op mark;
        mark.Id.reset();
        mark.Timestamp = entry_ts;
        if (!SendUnlessStopping(*in_op_, mark)) return CursorEnd::kStopped;
      }
      bool paused = false;
      switch (ControlCheck(current, &paused)) {
        case Check::kSeeked: return CursorEnd::kReopen;
        case Check::kStopped: return CursorEnd::kStopped;
        case Check::kGoOn: break;
      }
      // An entry without a usable "ts" must not move the position back.
      current = std::max(current, entry_ts);
      // After a pause of unknown length the server may have dropped this
      // cursor; a new one from `current` reads exactly the same entries.
      if (paused) return CursorEnd::kReopen;
      wait_began = CoarseNow();
      continue;
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) {
      *failure = MongoError(error);
      return CursorEnd::kFailed;
    }
    if (!mongoc_cursor_more(cursor.get())) return read_any ? CursorEnd::kReopen : CursorEnd::kEnded;
    if (stopping_) return CursorEnd::kStopped;
    if (limit && PreciseNow() - wait_began >= *limit) return CursorEnd::kTimedOut;
  }
}

void Tailer::TailOps(common::ClientPool& pool, Options options) {
  common::SetThreadName("tail");
  common::PooledClient client(pool);
  if (!client) {
    // The session closed before tailing began: the process is stopping.
    EndTailing();
    return;
  }
  {
    // A name FillEmptyOptions finds was just listed; only a configured one
    // may name nothing.
    const bool configured_name = options.OpLogCollectionName.has_value();
    common::Status error = FillEmptyOptions(client.get(), options);
    if (error.ok() && configured_name) error = CheckOpLogCollectionExists(client.get(), options);
    if (!error.ok()) {
      Fatal(options, error.message());
      EndTailing();
      return;
    }
  }
  std::optional<std::chrono::nanoseconds> timeout = ParseDuration(*options.CursorTimeout);
  if (!timeout) {
    Fatal(options, kInvalidCursorTimeout);
    EndTailing();
    return;
  }
  // A negative timeout waits without limit.
  std::optional<std::chrono::nanoseconds> limit;
  if (timeout->count() >= 0) limit = std::max<std::chrono::nanoseconds>(*timeout, kMinWait);

  MongoTimestamp current = options.After(client.get(), options);
  common::Backoff backoff(options.RetryWait, options.RetryWaitMax);
  for (;;) {
    common::Status failure;
    CursorEnd end = ReadCursor(client.get(), options, limit, current, &failure);
    if (end == CursorEnd::kStopped) break;
    if (end == CursorEnd::kFailed) {
      const bool lost = IsLostPosition(failure);
      if (lost) {
        // The one failure that stops replication for good: say so, since
        // the server's text alone reads like a passing fault.
        failure = common::Status::Error(
            failure.message() + common::Sprintf("; tailing has stopped: the oplog no longer holds position %u:%u",
                                                TimestampSeconds(current), TimestampOrdinal(current)),
            failure.code());
      }
      const std::chrono::milliseconds wait = backoff.Failed();
      if (!lost && !backoff.FirstOfOutage())
        failure = common::Status::Error(backoff.AgainLine("Reading the oplog", failure.message()), failure.code());
      if (!SendUnlessStopping(*in_err_, failure)) break;
      if (lost) break;
      if (!SleepUnlessStopping(wait)) break;
    } else {
      backoff.Succeeded();
    }
    if (end == CursorEnd::kEnded) {
      // A cursor that ended without an entry (an empty oplog, say) would be
      // reopened at once, over and over; wait as long as one read would.
      if (!SleepUnlessStopping(std::chrono::milliseconds(AwaitSliceMs(limit)))) break;
    }
    if (end == CursorEnd::kTimedOut || end == CursorEnd::kEnded || end == CursorEnd::kFailed) {
      bool paused = false;
      if (ControlCheck(current, &paused) == Check::kStopped) break;
    }
  }
  EndTailing();
}

void Tailer::FetchDocuments(common::ClientPool& pool, size_t batch_size, common::Backoff backoff) {
  common::SetThreadName("fetch");
  common::PooledClient client(pool);
  if (!client) return;  // the session closed before tailing began
  std::vector<Op> batch;
  // A batch never outgrows what the queue holds, and the batch size alone
  // may be far larger than memory allows.
  batch.reserve(std::min(batch_size, in_op_->capacity() + 1));
  while (!stopping_) {
    common::Select()
        .OnReceive(*in_err_, [&](common::Status error) { SendUnlessStopping(*out_err_, error); })
        .OnReceive(*in_op_,
                   [&](Op op) {
                     batch.clear();
                     batch.push_back(std::move(op));
                     // Only what already waits joins: waiting for more would
                     // hold back the first Op on a quiet oplog, and what
                     // arrives meanwhile would let a batch outgrow the queue.
                     in_op_->TryReceiveMany(batch, batch_size - 1);
                     if (on_fetch_batch_) on_fetch_batch_(batch.size());
                     DeliverBatch(client.get(), batch, backoff);
                     fetch_retrying_ = false;
                   })
        .OnReceive(wake_fetch_, [](bool) {})
        .Wait();
  }
}

void Tailer::DeliverBatch(mongoc_client_t* client, std::vector<Op>& batch, common::Backoff backoff) {
  // Per Op: still to be read, read (or "not found"), or dropped for good.
  enum class State : char { kUnread, kRead, kDropped };
  std::vector<State> state(batch.size(), State::kUnread);
  std::vector<size_t> unread(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) unread[i] = i;
  std::vector<Op> retry;
  size_t next = 0;  // the first Op not yet handed on
  for (;;) {
    // Only the Ops still unread are asked for; the others keep what they
    // have. The first round asks for all, in place: moving every Op out
    // and back would cost more than the rest of its round.
    const bool whole = unread.size() == batch.size();
    if (!whole) {
      retry.clear();
      for (size_t i : unread) retry.push_back(std::move(batch[i]));
    }
    std::vector<Op>& asked = whole ? batch : retry;
    FetchOutcome outcome = FetchBatch(client, asked);
    std::vector<size_t> still_unread;
    const common::Status* again = nullptr;  // the first failure to retry
    std::vector<bool> reported(outcome.errors.size(), false);
    for (size_t k = 0; k < asked.size(); ++k) {
      const size_t i = unread[k];
      if (!whole) batch[i] = std::move(retry[k]);
      const int failure = outcome.fate[k];
      if (failure == FetchOutcome::kDeliver) {
        state[i] = State::kRead;
        continue;
      }
      if (outcome.retryable[failure]) {
        still_unread.push_back(i);
        if (!again) again = &outcome.errors[failure];
      } else {
        state[i] = State::kDropped;
      }
      // The first failures of an outage, and every failure that ends it
      // for good, are told in full and once.
      if (!reported[failure] && (!outcome.retryable[failure] || backoff.attempt() == 0)) {
        reported[failure] = true;
        if (!SendUnlessStopping(*out_err_, outcome.errors[failure])) return;
      }
    }
    // Everything before the first unread Op goes on; the rest waits behind
    // it, in order.
    while (next < batch.size() && state[next] != State::kUnread) {
      if (state[next] == State::kDropped) {
        ++next;
        continue;
      }
      size_t end = next + 1;
      while (end < batch.size() && state[end] == State::kRead) ++end;
      if (!SendAllUnlessStopping(*out_op_, batch.begin() + static_cast<std::ptrdiff_t>(next),
                                 batch.begin() + static_cast<std::ptrdiff_t>(end)))
        return;
      next = end;
    }
    if (still_unread.empty()) return;
    fetch_retrying_ = true;

    if (still_unread.size() < unread.size()) backoff.Progressed();
    const std::chrono::milliseconds wait = backoff.Failed();
    if (!backoff.FirstOfOutage()) {
      common::Status line = common::Status::Error(
          backoff.AgainLine(common::Sprintf("Reading the documents of %zu operations", still_unread.size()),
                            again->message()),
          again->code());
      if (!SendUnlessStopping(*out_err_, line)) return;
    }
    unread = std::move(still_unread);
    // Stopping meanwhile leaves the unread Ops, and all behind them,
    // undelivered.
    if (!SleepUnlessStopping(wait)) return;
  }
}

}  // namespace tailer
