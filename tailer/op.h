// One oplog operation as the tailer hands it on, and how an oplog entry
// becomes one.
//
// Contract:
//  - A fresh Op has Id = the empty text (present), empty Operation and
//    Namespace, no Data and Timestamp 0.
//  - ParseLogEntry first resets the Op to its fresh state, then sets
//    Operation ("op"), Namespace ("ns") and Timestamp ("ts") from every
//    entry that carries them with the right types (text, text, timestamp),
//    whatever it answers, so the tailer can advance over entries it does not
//    deliver; a member missing or of another type stays empty / 0. It
//    answers true for inserts, updates and deletes (Id from "o", or "o2" for
//    updates; absent when that document has no "_id"; Data stays absent)
//    and for drop and renameCollection commands (Data = the command
//    document, Id the empty text). It answers false for every other command, no-op entries, and
//    entries that are corrupt, lack "op", "ts" or "ns", lack the "o" (or
//    "o2") document, or name a dropped collection with anything but text.
//    A member given twice counts with its later value.
//  - ParseInnerOperation does the same for one operation of an applyOps
//    array, which carries no "ts": Timestamp is the given position (the
//    enclosing entry's) whatever the operation holds.
//  - Both tell, through `from_migrate` when given, whether the entry is
//    intact and its first "fromMigrate" member reads as true (as
//    bson_iter_as_bool reads it), so the caller need not look again.
//  - OpenTxnStart is 0 unless a transaction was still being held back when
//    the tailer handed the Op on: then the position of that transaction's
//    first entry (the oldest, when several were open). A position saved
//    for the Op must stay below it, so a restart reads the transaction
//    again from its start.
//  - MoreInEntry is true when the tailer hands on further operations of
//    the same oplog entry (and so of the same Timestamp) after this one:
//    the entry's position is reached only with its last operation.
//  - An Op belongs to one thread at a time; it is passed on by moving it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bson.h"
#include "common/status.h"

typedef struct _mongoc_client_t mongoc_client_t;

namespace tailer {

// The BSON timestamp as one signed 64-bit number: seconds since the epoch in
// the high 32 bits, the ordinal within that second in the low 32.
using MongoTimestamp = int64_t;

inline MongoTimestamp MakeTimestamp(uint32_t seconds, uint32_t ordinal) {
  return static_cast<MongoTimestamp>((static_cast<uint64_t>(seconds) << 32) | ordinal);
}
inline uint32_t TimestampSeconds(MongoTimestamp ts) { return static_cast<uint32_t>(static_cast<uint64_t>(ts) >> 32); }
inline uint32_t TimestampOrdinal(MongoTimestamp ts) { return static_cast<uint32_t>(static_cast<uint64_t>(ts)); }

struct Op {
  std::optional<common::BsonValue> Id = common::BsonValue::Utf8("");
  std::string Operation;
  std::string Namespace;
  std::optional<common::BsonDoc> Data;
  MongoTimestamp Timestamp = 0;
  MongoTimestamp OpenTxnStart = 0;
  bool MoreInEntry = false;

  Op() = default;
  Op(Op&&) = default;
  Op& operator=(Op&&) = default;

  bool ParseLogEntry(const bson_t* entry, bool* from_migrate = nullptr);
  bool ParseInnerOperation(const bson_t* inner, MongoTimestamp position, bool* from_migrate = nullptr);

  bool IsInsert() const { return Operation == "i"; }
  bool IsUpdate() const { return Operation == "u"; }
  bool IsDelete() const { return Operation == "d"; }
  bool IsCommand() const { return Operation == "c"; }

  // (database, true) for a dropDatabase command, else ("", false).
  std::pair<std::string, bool> IsDropDatabase() const;
  // (collection, true) for a drop command, else ("", false).
  std::pair<std::string, bool> IsDropCollection() const;
  bool IsDrop() const;

  // A renameCollection command: the source and target namespaces, and
  // whether it replaced an existing target (dropTarget a uuid).
  struct Rename {
    std::string from, to;
    bool dropped_target = false;
  };
  std::optional<Rename> IsRename() const;

  // Namespace split at its first '.', into at most two pieces.
  std::vector<std::string> ParseNamespace() const;
  std::string GetDatabase() const;
  // Empty for a dropped database, the dropped collection for a drop, else
  // everything after the first '.' (empty when there is none).
  std::string GetCollection() const;

  // Reads the current document of an insert or update by _id (a find with
  // limit 1) into Data. Every other operation does nothing and succeeds. A
  // missing document, or an Op without Id, is reported as kNotFound and
  // leaves Data as it was; a failed find reports MongoError's status. The
  // client is used by this thread alone for the call.
  common::Status FetchData(mongoc_client_t* client);

 private:
  // `position` replaces the entry's "ts" when given.
  bool Parse(const bson_t* entry, const MongoTimestamp* position, bool* from_migrate);
};

// The status of a failed libmongoc call: the client's message, with the
// server's code when the server answered with an error (for example 136
// CappedPositionLost), else 0.
common::Status MongoError(const bson_error_t& error);

// The message FetchData reports when no document has the Op's _id.
inline constexpr const char* kNotFound = "not found";

}  // namespace tailer
