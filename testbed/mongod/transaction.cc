/*
 * Builds the applyOps array of a log entry from a range of a transaction's operations.
 */
#include "testbed/mongod/transaction.h"

#include "testbed/mongod/store.h"

namespace testbed::mongod {

// Defined here because destroying Created::hidden needs the complete Collection, which
// transaction.h only declares.
Transaction::Transaction() = default;
Transaction::~Transaction() = default;

void AppendApplyOps(bson_t* o, const std::vector<common::BsonDoc>& operations, size_t begin, size_t end) {
  bson_t list;
  bson_append_array_begin(o, "applyOps", 8, &list);
  for (size_t i = begin; i < end; ++i) {
    char buf[16];
    const char* key;
    // Keys restart at "0" in each range: with `begin` 5, operation 7 gets "2".
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i - begin), &key, buf, sizeof buf);
    bson_append_document(&list, key, static_cast<int>(len), operations[i].get());
  }
  bson_append_array_end(o, &list);
}

}  // namespace testbed::mongod
