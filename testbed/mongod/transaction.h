// The state of one multi-document transaction inside the store.
//
// A transaction's writes go to the collections while its own commands run
// and are taken out again before anyone else's command runs, so the other
// sessions see only committed data. To do that it keeps, for every
// document it wrote, the committed image from before its first write and
// its own latest image; collections it created are held aside while it is
// not shown. Its operations are the inner entries of the applyOps oplog
// entries written at commit (or prepare).
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bson.h"

namespace testbed::mongod {

struct Collection;

// One version of a document: absent, or a record id and its contents.
struct DocumentImage {
  bool exists = false;
  uint64_t record_id = 0;
  common::BsonDoc doc;
};

struct TouchedDocument {
  std::string db;
  std::string name;
  std::string uuid;    // the collection's 16 bytes
  std::string id_key;  // IndexKey of the document's _id
  DocumentImage before;
  DocumentImage after;
};

enum class TransactionState { kInProgress, kPrepared, kCommitted, kAborted };

struct Transaction {
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  common::BsonDoc lsid;  // {id: UUID}
  int64_t txn_number = 0;
  TransactionState state = TransactionState::kInProgress;
  // A write outside any transaction took one of its documents (that write
  // wins): the transaction is aborted when its session next uses it.
  bool doomed = false;
  std::vector<common::BsonDoc> operations;  // {op, ns, ui, o, o2}, in order
  std::vector<TouchedDocument> touched;
  std::unordered_map<std::string, size_t> touched_at;  // uuid + id_key -> index
  struct Created {
    std::string db;
    std::string name;
    std::unique_ptr<Collection> hidden;  // set while the transaction is not shown
  };
  std::vector<Created> created;
  uint64_t prepare_ts = 0;  // the entry that ended the prepare
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Appends {applyOps: [operations[begin, end)]} to `o`.
void AppendApplyOps(bson_t* o, const std::vector<common::BsonDoc>& operations, size_t begin, size_t end);

}  // namespace testbed::mongod
