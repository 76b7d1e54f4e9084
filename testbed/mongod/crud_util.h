// Pieces shared by the read and write commands: batch building, argument
// readers, matching by filter, and write-error reporting.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/commands.h"
#include "testbed/mongod/errors.h"
#include "testbed/mongod/query_shape.h"
#include "testbed/mongod/store.h"

namespace testbed::mongod {

class Matcher;

constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;
constexpr int64_t kDefaultFirstBatch = 101;

// Appends documents to a reply's batch array until its count or the 16 MiB
// limit is reached (a batch always takes at least one document).
class BatchWriter {
 public:
  BatchWriter(bson_t* array, int64_t max_docs) : array_(array), max_docs_(max_docs) {}

  bool Full(const bson_t* next) const {
    if (max_docs_ >= 0 && count_ >= max_docs_) return true;
    return count_ > 0 && bytes_ + next->len > kMaxBatchBytes;
  }

  void Add(const bson_t* doc, const Projection* projection) {
    char buf[16];
    const char* key;
    size_t key_len = bson_uint32_to_string(static_cast<uint32_t>(count_), &key, buf, sizeof buf);
    if (projection) {
      projection->Append(array_, key, static_cast<uint32_t>(key_len), doc);
    } else {
      bson_append_document(array_, key, static_cast<int>(key_len), doc);
    }
    ++count_;
    bytes_ += doc->len;
  }
  int64_t count() const { return count_; }

 private:
  bson_t* array_;
  int64_t max_docs_;  // -1: no count limit
  int64_t count_ = 0;
  size_t bytes_ = 0;
};

// A copy of `doc` shaped by `projection` (whole when null).
common::BsonDoc Projected(const bson_t* doc, const Projection* projection);

// An optional document argument: absent or null is fine (*present false),
// another type is TypeMismatch.
Status OptionalDocument(const CommandRequest& req, const char* field, bson_t* out, bool* present);
// An optional non-negative number argument.
Status OptionalCount(const bson_t* body, std::string_view command, const char* field, int64_t* out, bool* present);
// A flag argument; absent is false.
bool Flag(const bson_t* body, const char* field);

struct MatchedRecord {
  uint64_t id;
  const bson_t* doc;  // owned by the collection
};

// The records `matcher` selects, in $natural order, or in _id order when the
// _id index answered (each record once, however often its key is listed);
// at most `max` of them.
std::vector<MatchedRecord> MatchingRecords(const Collection& c, const Matcher& matcher, size_t max);
// The same, record ids only.
std::vector<uint64_t> MatchingIds(const Collection& c, const Matcher& matcher, size_t max);

// Opens reply.cursor and its batch array named `batch_name`; FinishCursor
// closes both and adds id and ns.
void AppendCursor(bson_t* reply, const char* batch_name, bson_t* batch_out, bson_t* cursor_out);
void FinishCursor(bson_t* reply, bson_t* cursor, bson_t* batch, int64_t id, const std::string& ns);

// Appends {index, code, keyPattern?, keyValue?, errmsg} to a writeErrors array.
void AppendWriteError(bson_t* errors, uint32_t* count, int32_t index, const Status& status, const WriteErrorInfo* info);

// InvalidIdField for _id values the server refuses (arrays, regexes).
Status CheckId(const bson_t* doc);
// `doc` with its _id first, a new ObjectId when it had none.
common::BsonDoc WithNewId(const bson_t* doc);

}  // namespace testbed::mongod
