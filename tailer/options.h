// The settings of one tailer.
//
// Every optional field left absent is filled when tailing starts
// (FillEmptyOptions in tailer/oplog.h); the tailer works on its own copy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tailer/op.h"
#include "tailer/op_filter.h"

namespace tailer {

struct Options;

inline constexpr int kDefaultFetchBatchSize = 100;

// The position after which tailing starts, computed once on the tailing
// thread with that thread's client. It cannot fail: a position that cannot be
// found is some fixed answer (LastOpTimestamp answers 0).
using TimestampGenerator = std::function<MongoTimestamp(mongoc_client_t* client, const Options& options)>;

// Called on the tailing thread with the exact text of a failure that makes
// tailing impossible (an invalid cursor timeout, an oplog that cannot be
// found). The daemon aborts the process there; it need not return.
using FatalHandler = std::function<void(const std::string& text)>;

struct Options {
  // Absent: LastOpTimestamp, so only entries written after the start arrive.
  TimestampGenerator After;
  // Absent: every operation ParseLogEntry includes is delivered.
  OpFilter Filter;
  // Absent: "local".
  std::optional<std::string> OpLogDatabaseName;
  // Absent: the first collection of OpLogDatabaseName, in name order, whose
  // name starts with "oplog.".
  std::optional<std::string> OpLogCollectionName;
  // A duration text (tailer/duration.h) bounding each wait for new entries;
  // negative waits without limit, and anything below 100 ms ("0" included)
  // waits 100 ms. Absent: "100s".
  std::optional<std::string> CursorTimeout;
  // Capacity of each of the tailer's four channels; below 1 means 20.
  int ChannelSize = 0;
  // The most operations whose documents one round of the fetch task reads
  // together, one find per namespace. Only operations already waiting are
  // taken, never waiting for more; 1 reads each document with a find of its
  // own. Below 1 means kDefaultFetchBatchSize.
  int FetchBatchSize = 0;

  // An entry that lets no operation through (a no-op, a command, a
  // migration's write, an operation the filter drops) is followed by a
  // progress mark: an Op with an empty Operation, no Id and the entry's
  // Timestamp, delivered in order like the others. Whoever merges several
  // tailers learns from it how far an idle or filtered oplog has been read.
  bool MarkProgress = false;

  // Writes one information line per applyOps entry and transaction end.
  bool LogTransactions = false;

  // Absent: a fatal text is posted on the error channel and tailing ends,
  // while the rest of the tailer keeps running.
  FatalHandler OnFatal;
  // After a cursor or a document fetch fails, the wait before the next
  // attempt: RetryWait first, doubling up to RetryWaitMax while failures
  // continue, back to RetryWait after a successful read.
  std::chrono::milliseconds RetryWait{1000};
  std::chrono::milliseconds RetryWaitMax{30000};
  // Called by the fetch task with the size of every batch it takes, before
  // reading its documents; for the daemon's metrics.
  std::function<void(size_t operations)> OnFetchBatch;
};

}  // namespace tailer
