// How oplog entries become operations when MongoDB writes several writes as
// one entry: transactions, batched deletes and TTL batches (applyOps), and
// transactions whose entries must be held until they end.
//
// Contract:
//  - Feed takes every oplog entry, in oplog order; Next then hands out the
//    operations it released, in order, one at a time. The caller runs its
//    filters on each (they see every inner operation as they see a plain
//    entry's) and reads documents as for plain entries.
//  - A plain entry releases what ParseLogEntry makes of it, when it
//    answers true.
//  - An applyOps entry ({op: "c", o: {applyOps: [...]}}) releases its inner
//    operations in array order, each parsed as a plain entry would be, with
//    the inner "ns" and the entry's "ts" as Timestamp. An inner applyOps is
//    expanded the same way, in its place (up to kMaxNesting deep; deeper is
//    reported and skipped). Inner commands count as their plain forms: a
//    drop is released, a create is not.
//  - Entries and inner operations with fromMigrate: true are skipped: a
//    chunk migration moves documents, it does not change them.
//  - Chains: an applyOps entry with partialTxn: true is held, keyed by
//    lsid.id and txnNumber, with the entries after it of the same key, and
//    released, in order, at the entry of that key without partialTxn. Every
//    released operation takes that last entry's "ts": that is when the
//    transaction's writes became visible.
//  - Prepared transactions: an applyOps entry with prepare: true (alone or
//    ending a chain) is held until the commitTransaction entry that names
//    it in prevOpTime (or carries its lsid and txnNumber), then released
//    with the commit's "ts"; an abortTransaction entry discards it.
//  - What is held keeps, per operation, its kind, namespace and _id (a
//    command its command document): never a document, since the current
//    one is read by _id on release anyway.
//  - OldestOpenStart is the "ts" of the first entry of the oldest
//    transaction held now, or 0. Next stamps it on each Op as
//    OpenTxnStart, so no position saved for that Op passes a transaction
//    that has not ended.
//  - A transaction end whose start was never read (tailing began in its
//    middle) releases what it has and reports, in the outcome, what was
//    missed. Feed never fails and never throws on malformed input.
//  - Clear forgets everything held and not yet handed out (after a seek:
//    the entries are read again).
//  - One thread uses an expander at a time.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tailer/op.h"

namespace tailer {

// What Feed made of one entry, for the verbose log and error reports.
struct EntryOutcome {
  enum class Kind { kPlain, kExpanded, kHeld, kReleased, kDiscarded };
  Kind kind = Kind::kPlain;
  // The entry's "ts" (0 when it has none).
  MongoTimestamp position = 0;
  // The inner operations the entry itself carried (kExpanded, kHeld,
  // kReleased).
  size_t inner = 0;
  // The operations released now (kExpanded, kReleased) or discarded.
  size_t released = 0;
  // The entries of the transaction released or discarded (kReleased,
  // kDiscarded); 1 for an entry expanded on its own.
  size_t entries = 0;
  // Non-empty when something could not be handled as written.
  std::string problem;
};

// The line the verbose log writes for an outcome other than kPlain.
std::string DescribeOutcome(const EntryOutcome& outcome);

class ApplyOpsExpander {
 public:
  static constexpr int kMaxNesting = 16;

  EntryOutcome Feed(const bson_t* entry);
  bool Next(Op& op);
  MongoTimestamp OldestOpenStart() const;
  void Clear();

  // The operations held in open transactions (chains and prepared).
  size_t HeldOperations() const;

 private:
  // One held operation; its payload, at [offset, offset + length) of the
  // transaction's bytes, is {_id: value} (nothing when the operation has
  // no _id) or a command document.
  struct HeldOp {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t ns = 0;
    char kind = 0;
  };
  struct Held {
    MongoTimestamp first = 0;
    size_t entries = 0;
    std::string key;  // lsid.id and txnNumber
    std::vector<HeldOp> ops;
    std::string bytes;
    std::vector<std::string> namespaces;
    std::map<std::string, uint32_t, std::less<>> ns_index;
    void Add(const Op& op);
  };

  // Adds the inner operations of `array` (an applyOps array) to `into`;
  // returns how many elements it had.
  size_t Expand(const bson_iter_t& array, MongoTimestamp position, int depth, Held& into, std::string* problem);
  void StartRelease(Held held, MongoTimestamp position);

  std::map<std::string, Held> chains_;
  std::map<MongoTimestamp, Held> prepared_;

  // What Next hands out: a plain entry's Op, or a released transaction.
  Op plain_;  // each entry is parsed here
  bool plain_ready_ = false;
  Held releasing_;
  size_t next_ = 0;
  MongoTimestamp release_position_ = 0;
};

}  // namespace tailer
