/*
 * Reads optional command arguments, finds the records a filter selects, and writes cursor and
 * write-error parts of replies. Lookup takes a compiled Matcher and one of three routes: index
 * keys for _id, a jump to a ts bound, or a walk from the first record. The reply helpers append
 * straight into the caller's bson_t, so AppendCursor has to run before the batch is filled and
 * FinishCursor after it. No state is kept between calls.
 */
#include "testbed/mongod/crud_util.h"

#include <algorithm>
#include <functional>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/matcher.h"
#include "testbed/mongod/query_shape.h"
#include "testbed/mongod/update.h"

namespace testbed::mongod {

common::BsonDoc Projected(const bson_t* doc, const Projection* projection) {
  if (!projection) return common::BsonDoc::Copy(doc);
  // Projection::Append writes its result as a field of a parent document, so a temporary parent
  // with the single field "d" receives it. The result is copied out because it has to outlive that
  // parent.
  common::BsonDoc wrapper;
  projection->Append(wrapper.get(), "d", 1, doc);
  bson_iter_t it;
  bson_t inner;
  if (bson_iter_init_find(&it, wrapper.get(), "d") && ViewIterDocument(&it, &inner))
    return common::BsonDoc::Copy(&inner);
  return common::BsonDoc();
}

// An optional document argument: absent is fine, another type is not.
Status OptionalDocument(const CommandRequest& req, const char* field, bson_t* out, bool* present) {
  bson_iter_t it;
  *present = false;
  if (!bson_iter_init_find(&it, req.body, field)) return Status::Ok();
  if (BSON_ITER_HOLDS_NULL(&it)) return Status::Ok();
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !ViewIterDocument(&it, out))
    return Status(kTypeMismatch,
                  "BSON field '" + std::string(req.name) + "." + field + "' is the wrong type, expected type 'object'");
  *present = true;
  return Status::Ok();
}

Status OptionalCount(const bson_t* body, std::string_view command, const char* field, int64_t* out, bool* present) {
  bson_iter_t it;
  *present = false;
  if (!bson_iter_init_find(&it, body, field)) return Status::Ok();
  if (!ReadInt64(&it, out))
    return Status(kTypeMismatch,
                  "BSON field '" + std::string(command) + "." + field + "' is the wrong type, expected a number");
  // The value is already stored by now, so on this error *out holds the negative number while
  // *present stays false; 0 is accepted.
  if (*out < 0)
    return Status(51024, "BSON field '" + std::string(field) + "' value must be >= 0, actual value '" +
                             std::to_string(*out) + "'");
  *present = true;
  return Status::Ok();
}

bool Flag(const bson_t* body, const char* field) {
  bson_iter_t it;
  return bson_iter_init_find(&it, body, field) && ReadTruth(&it);
}

// The _id route needs both keys from the matcher and a collection with indexes, while the ts jump
// needs a collection without any. The returned doc pointers are borrowed, so use them before the
// collection changes.
std::vector<MatchedRecord> MatchingRecords(const Collection& c, const Matcher& matcher, size_t max) {
  std::vector<MatchedRecord> out;
  if (max == 0) return out;
  if (const auto* keys = matcher.id_keys(); keys && !c.indexes.empty()) {
    // Each record once, however often the filter lists its key ([1, 1.0]).
    std::vector<const Records::value_type*> records;
    records.reserve(keys->size());
    for (const auto& key : *keys)
      if (auto found = c.by_id.find(key); found != c.by_id.end()) records.push_back(&*found->second);
    // One node per record: the order of the addresses does not matter, the
    // hits are sorted by _id below.
    std::sort(records.begin(), records.end(), std::less<const Records::value_type*>());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    struct Hit {
      MatchedRecord record;
      bson_value_t id;  // read once: the sort compares it O(n log n) times
    };
    std::vector<Hit> hits;
    hits.reserve(records.size());
    for (const Records::value_type* record : records) {
      Hit hit{{record->first, record->second.get()}, {}};
      // A document without _id gets the EOD type, which MatchesIdHit never accepts on the key
      // alone, so the full filter runs for it.
      if (!LookupPath(hit.record.doc, "_id", &hit.id)) hit.id.value_type = BSON_TYPE_EOD;
      if (matcher.MatchesIdHit(hit.record.doc, hit.id)) hits.push_back(hit);
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return CompareValues(a.id, b.id) < 0; });
    // Cutting after the sort keeps the lowest _id values: hits 3, 1, 2 with max 2 give 1, 2.
    if (hits.size() > max) hits.resize(max);
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(h.record);
    return out;
  }
  auto it = c.records.begin();
  uint64_t bound;
  bool inclusive;
  // Relies on records of such a collection being keyed by their ts, packed as in TimestampBits.
  // The bound only skips a prefix; the loop still tests the whole filter on what follows.
  if (matcher.ts_lower_bound(&bound, &inclusive) && c.indexes.empty())
    it = inclusive ? c.records.lower_bound(bound) : c.records.upper_bound(bound);
  for (; it != c.records.end() && out.size() < max; ++it)
    if (matcher.Matches(it->second.get())) out.push_back(MatchedRecord{it->first, it->second.get()});
  return out;
}

// Plain ids stay usable while the caller replaces or erases records, where document pointers could
// dangle.
std::vector<uint64_t> MatchingIds(const Collection& c, const Matcher& matcher, size_t max) {
  std::vector<MatchedRecord> records = MatchingRecords(c, matcher, max);
  std::vector<uint64_t> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// Both children stay open on return, and libbson allows no append to a parent with an open child:
// until FinishCursor, write only to batch_out.
void AppendCursor(bson_t* reply, const char* batch_name, bson_t* batch_out, bson_t* cursor_out) {
  bson_append_document_begin(reply, "cursor", 6, cursor_out);
  bson_append_array_begin(cursor_out, batch_name, -1, batch_out);
}

// Closes from the inside out: id and ns can be added to the cursor only once its array has ended.
void FinishCursor(bson_t* reply, bson_t* cursor, bson_t* batch, int64_t id, const std::string& ns) {
  bson_append_array_end(cursor, batch);
  bson_append_int64(cursor, "id", 2, id);
  bson_append_utf8(cursor, "ns", 2, ns.data(), static_cast<int>(ns.size()));
  bson_append_document_end(reply, cursor);
}

void AppendWriteError(bson_t* errors, uint32_t* count, int32_t index, const Status& status,
                      const WriteErrorInfo* info) {
  char buf[16];
  const char* key;
  // The running count serves as the array key, so entries become "0", "1" and so on, whatever
  // `index` says. The key may point into buf, which therefore has to live until the entry is
  // begun.
  size_t len = bson_uint32_to_string((*count)++, &key, buf, sizeof buf);
  bson_t e;
  bson_append_document_begin(errors, key, static_cast<int>(len), &e);
  bson_append_int32(&e, "index", 5, index);
  bson_append_int32(&e, "code", 4, status.code());
  if (info && status.code() == kDuplicateKey) {
    bson_append_document(&e, "keyPattern", 10, info->key_pattern.get());
    bson_append_document(&e, "keyValue", 8, info->key_value.get());
  }
  bson_append_utf8(&e, "errmsg", 6, status.message().data(), static_cast<int>(status.message().size()));
  bson_append_document_end(errors, &e);
}

// A missing _id passes, since WithNewId can supply one.
Status CheckId(const bson_t* doc) {
  bson_value_t id;
  if (!LookupPath(doc, "_id", &id)) return Status::Ok();
  if (id.value_type == BSON_TYPE_ARRAY) return Status(53, "The '_id' value cannot be of type array");
  if (id.value_type == BSON_TYPE_REGEX) return Status(53, "can't use a regex for _id");
  if (id.value_type == BSON_TYPE_UNDEFINED) return Status(53, "can't use a undefined for _id");
  return Status::Ok();
}

common::BsonDoc WithNewId(const bson_t* doc) {
  bson_value_t id;
  // An existing _id is kept, even a null one, and is only moved to the front.
  if (LookupPath(doc, "_id", &id)) return WithIdFirst(doc, nullptr);
  bson_value_t oid{};
  oid.value_type = BSON_TYPE_OID;
  bson_oid_init(&oid.value.v_oid, nullptr);
  return WithIdFirst(doc, &oid);
}

}  // namespace testbed::mongod
