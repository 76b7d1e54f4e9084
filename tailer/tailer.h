// The tailing engine: follows the oplog from a start position for as long as
// it lives and delivers operations in oplog order, with the current document
// of every insert and update, and errors, on two channels.
//
// Contract:
//  - Start runs two tasks, each on a client of its own popped from the pool
//    (and pushed back when the task ends): kClientsHeld in all, never more,
//    since FillEmptyOptions runs on the tailing task's client. The pool
//    must allow them beside what the caller holds, or a task waits for a
//    client for ever, and must outlive the Tailer. A pool that hands out
//    no client (a session closed by a shutdown that came first) ends the
//    tasks at once, quietly.
//  - Each entry goes through an ApplyOpsExpander (tailer/apply_ops.h)
//    before the filter: the filter sees, and the fetch task reads the
//    documents of, every inner operation of applyOps entries and
//    transactions as of plain entries. A transaction still open when a
//    seek is taken is forgotten and read again from the new position. Problems
//    it meets (a transaction whose start was not read) go to Errors(); with
//    LogTransactions each expanded entry is logged on the information log.
//  - The tailing task reads a tailable awaitData cursor from a position
//    `current` (After(...) at start) and advances `current` over every entry
//    it reads, also entries ParseLogEntry rejects and operations the filter
//    drops, so a new cursor never returns to them. Each wait for new entries
//    ends after CursorTimeout (to within a tick of the system clock, a few
//    milliseconds), but never before 100 ms: a timeout of 0, or
//    of anything shorter, waits that long, so an idle oplog is never polled
//    in a tight loop. A cursor that ended or whose wait ran out is replaced
//    by a new one from `current`.
//  - Control checks happen after each entry read and after each wait that ran
//    out: a waiting seek value becomes `current` and a new cursor opens from
//    it; a waiting pause request stops reading until ResumeTail, after which
//    a seek value waiting by then is taken the same way. A pause requested
//    while the oplog is idle thus takes effect at the end of the current wait.
//  - The fetch task reads the current document of each insert and update by
//    _id. It takes an Op and, without waiting, the Ops already queued behind
//    it, up to FetchBatchSize, reads their documents with one find per
//    namespace (tailer/fetch_batch.h) and delivers them in the order they
//    came. Each document is thus read after its oplog entry. "not found"
//    delivers the Op without Data. A failed find is retried, for its own Ops
//    only, with the cursors' back-off (RetryWait doubling to RetryWaitMax,
//    reset when a retry reads some of them); meanwhile its Ops and every Op
//    behind them wait, in order, while those before them are delivered.
//    Errors() gets the failure itself once, then one short "failed again"
//    line per later attempt. So no Op is handed on, and no position can
//    pass it, before its document was read. Only a namespace that cannot
//    exist is not retried: its failure is reported and its Ops dropped.
//    Destroying the tailer ends a retry at once; the Ops not yet handed on
//    are then never delivered. Errors may overtake queued operations, and
//    the tailing task's errors wait while a fetch is retried. Operations in
//    flight: ChannelSize in each queue, at most ChannelSize + 1 in the
//    tailing task's hands (the operations of one entry go on in runs of a
//    queue's worth) and a batch (at most ChannelSize + 1) in the fetch
//    task's.
//  - The oplog is read in replies of about ChannelSize operations (100 at
//    the least), so reading overlaps with fetching and consuming and little
//    of the oplog is held in memory. An entry counts as the operations it
//    carries (an applyOps entry's inner ones), as the recent entries
//    did on average, so entries of large transactions come a few to a
//    reply.
//  - A cursor failure is posted on Errors(); the task then waits
//    (RetryWait, doubling up to RetryWaitMax, reset after a successful read)
//    and opens a new cursor from `current`, so nothing is skipped or
//    repeated. The first failure of an outage is posted as it is, each
//    later one as one short "failed again" line (common/backoff.h). When the oplog has lost `current` (IsLostPosition)
//    the error is posted and tailing ends: reading on would skip entries unseen.
//  - The fatal failures at start (an invalid cursor timeout, an oplog that
//    cannot be found) go to Options::OnFatal with their exact texts; without
//    a handler they are posted on Errors() and tailing ends.
//  - Once tailing has ended nothing reads the control signals; PauseTail,
//    ResumeTail and SeekTail then return at once.
//  - Nothing stops the tailer in the daemon (the process exits). Destroying
//    it stops both tasks and waits for them; a task inside a MongoDB call
//    finishes that call first (at most about a second for a cursor wait).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/backoff.h"
#include "common/channel.h"
#include "common/client_pool.h"
#include "common/status.h"
#include "tailer/apply_ops.h"
#include "tailer/control_slot.h"
#include "tailer/op.h"
#include "tailer/options.h"
#include "tailer/source.h"

namespace tailer {

inline constexpr int kDefaultChannelSize = 20;

class Tailer : public Source {
 public:
  // One for each task.
  static constexpr int kClientsHeld = 2;

  // The controls work from construction on, so a pause can be requested
  // before Start and waits in its slot for the tailing task.
  Tailer() = default;
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;
  ~Tailer() override;

  // Starts both tasks and returns at once. Call once. A ChannelSize below 1
  // becomes kDefaultChannelSize, a FetchBatchSize below 1
  // kDefaultFetchBatchSize.
  // With `fetch_pool`, the fetch task's client comes from it instead (a
  // sharded cluster's router, where a document is found wherever it has
  // moved since its entry was written).
  void Start(common::ClientPool& pool, Options options, common::ClientPool* fetch_pool = nullptr);

  // outOp and outErr; valid after Start. The caller must keep taking from
  // both. The caller may post its own errors on Errors() as well.
  common::Channel<Op>& Ops() override { return *out_op_; }
  common::Channel<common::Status>& Errors() override { return *out_err_; }

  // Called from one thread only (the caller's). A second PauseTail without
  // ResumeTail posts nothing, as does ResumeTail without a pause. A post
  // into a slot that still holds a value waits until the tailing task has
  // taken it, unless tailing has ended.
  void PauseTail() override;
  void ResumeTail() override;
  void SeekTail(MongoTimestamp ts) override;

  // True once the tailing task has ended for good (lost position, fatal
  // failure, or destruction).
  bool TailingEnded() const override { return tailing_ended_.load(); }
  // True from a failed document read until its batch has been handed on:
  // no operation arrives meanwhile, so whoever waits for one at shutdown
  // can stop waiting.
  bool FetchRetrying() const override { return fetch_retrying_.load(); }

 private:
  enum class CursorEnd { kReopen, kTimedOut, kEnded, kFailed, kStopped };
  enum class Check { kGoOn, kSeeked, kStopped };

  void TailOps(common::ClientPool& pool, Options options);
  void FetchDocuments(common::ClientPool& pool, size_t batch_size, common::Backoff backoff);
  // Reads the documents of one batch, retrying failed finds with `backoff`,
  // and hands on what it delivers.
  void DeliverBatch(mongoc_client_t* client, std::vector<Op>& batch, common::Backoff backoff);

  // Reads one cursor from `current` until it must be left.
  CursorEnd ReadCursor(mongoc_client_t* client, const Options& options, std::optional<std::chrono::nanoseconds> limit,
                       MongoTimestamp& current, common::Status* failure);
  // The control check; `paused` reports whether a pause was taken.
  Check ControlCheck(MongoTimestamp& current, bool* paused);
  void Fatal(const Options& options, const std::string& text);
  void EndTailing();

  // Waits `period` unless the tailer is being destroyed; false then.
  bool SleepUnlessStopping(std::chrono::milliseconds period);
  template <class T>
  bool SendUnlessStopping(common::Channel<T>& channel, T& value);
  // Sends [first, last) in order, several at a time; false when stopping.
  template <class T, class It>
  bool SendAllUnlessStopping(common::Channel<T>& channel, It first, It last);

  // The tailing task's alone.
  ApplyOpsExpander expander_;
  // The operations each recent entry carried, on average (1 for a plain
  // entry): how many entries make an oplog reply of a queue's worth.
  double operations_per_entry_ = 1;
  // The fetch task's alone, set before it starts.
  std::function<void(size_t)> on_fetch_batch_;

  std::unique_ptr<common::Channel<Op>> in_op_, out_op_;
  std::unique_ptr<common::Channel<common::Status>> in_err_, out_err_;

  bool paused_ = false;  // the caller's thread only
  ControlSlot<bool> pause_slot_, resume_slot_;
  ControlSlot<MongoTimestamp> seek_slot_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> tailing_ended_{false};
  std::atomic<bool> fetch_retrying_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  common::Channel<bool> wake_fetch_{1};

  std::thread tail_thread_, fetch_thread_;
};

// Makes a Tailer and starts it.
std::unique_ptr<Tailer> Tail(common::ClientPool& pool, Options options = {});

}  // namespace tailer
