#include "tailer/fetch_batch.h"

#include <mongoc/mongoc.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/bson.h"
#include "common/bson_block.h"
#include "common/mongoc_handles.h"

namespace tailer {
namespace {

// One distinct _id among the Ops of a namespace, and the Ops that carry it:
// nearly always one, kept without a list of its own.
struct WantedId {
  const bson_value_t* value;  // the first Op's Id
  size_t key_bytes;           // about the size it takes in a filter
  size_t first_op;
  std::vector<size_t> later_ops;
  std::optional<common::BsonDoc> found;
  size_t last_op() const { return later_ops.empty() ? first_op : later_ops.back(); }
  template <class F>
  void ForEachOp(F&& f) const {
    f(first_op);
    for (size_t op : later_ops) f(op);
  }
};

struct Namespace {
  std::string database, collection;
  std::vector<WantedId> ids;
  // ids[n]'s key is number n.
  IdKeyIndex by_key;
};

// The first "_id" member of a document (a server's answer has it first),
// as bson_iter_init_find would find it.
bool FindFirstId(const bson_t* doc, bson_iter_t* it) {
  if (!bson_iter_init(it, doc)) return false;
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    if (key[0] == '_' && key[1] == 'i' && key[2] == 'd' && key[3] == '\0') return true;
  }
  return false;
}

// Two ObjectIds of the same bytes: the same key, told without building it
// (the _id of nearly every document).
bool SameObjectId(const bson_value_t* a, const bson_value_t* b) {
  return a->value_type == BSON_TYPE_OID && b->value_type == BSON_TYPE_OID &&
         std::memcmp(a->value.v_oid.bytes, b->value.v_oid.bytes, sizeof a->value.v_oid.bytes) == 0;
}

// True when the first member of `doc` is an ObjectId "_id" equal to
// `wanted`, read from the bytes in place: a server's answer puts _id
// first, and an ObjectId's equality is its bytes' (anything else is left
// to FindFirstId).
bool LeadsWithObjectId(const bson_t* doc, const bson_value_t* wanted) {
  // Length, type, "_id" and its NUL, twelve bytes, the final NUL.
  constexpr uint32_t kLeast = 4 + 1 + 4 + 12 + 1;
  if (wanted->value_type != BSON_TYPE_OID || doc->len < kLeast) return false;
  const uint8_t* data = bson_get_data(doc);
  return data[4] == BSON_TYPE_OID && std::memcmp(data + 5, "_id", 4) == 0 &&
         std::memcmp(data + 9, wanted->value.v_oid.bytes, 12) == 0;
}

// One find for ids[first, last) of `ns`; documents land in `found`. When
// the answer holds a document whose _id matches no wanted key (an equality
// this key does not model), `stray` is set: the server matched it to one of
// them, but which cannot be told here.
common::Status FindIds(mongoc_client_t* client, Namespace& ns, size_t first, size_t last,
                       common::BsonBlockWriter& documents, bool* stray) {
  *stray = false;
  if (client == nullptr) return common::Status::Error("no MongoDB client");
  common::BsonDoc filter;
  common::BsonDoc opts;
  bson_t id_clause, in_list;
  bool built = bson_append_document_begin(filter.get(), "_id", 3, &id_clause) &&
               bson_append_array_begin(&id_clause, "$in", 3, &in_list);
  char index_text[16];
  for (size_t i = first; built && i < last; ++i) {
    const char* index_key = nullptr;
    const size_t key_len =
        bson_uint32_to_string(static_cast<uint32_t>(i - first), &index_key, index_text, sizeof index_text);
    built = bson_append_value(&in_list, index_key, static_cast<int>(key_len), ns.ids[i].value);
  }
  built = built && bson_append_array_end(&id_clause, &in_list) && bson_append_document_end(filter.get(), &id_clause);
  // Every document in the first reply when the server allows it.
  built = built && BSON_APPEND_INT64(opts.get(), "batchSize", static_cast<int64_t>(last - first));
  if (!built)
    return common::Status::Error("cannot build the query for " + std::to_string(last - first) + " _id values");

  common::MongoCollection collection(mongoc_client_get_collection(client, ns.database.c_str(), ns.collection.c_str()));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  std::string key;
  // Answers mostly come in the order the Ids were asked (the _id index's
  // order, and Ids written in order): the Id after the last one matched is
  // tried first, by its key alone.
  size_t expected = first;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    WantedId* wanted = nullptr;
    if (last - first == 1) {
      // One value asked: whatever matched is its document.
      wanted = &ns.ids[first];
    } else if (expected < last && LeadsWithObjectId(doc, ns.ids[expected].value)) {
      wanted = &ns.ids[expected];
      ++expected;
    } else {
      bson_iter_t it;
      if (FindFirstId(doc, &it)) {
        const bson_value_t* answered = bson_iter_value(&it);
        size_t found;
        if (expected < last && SameObjectId(answered, ns.ids[expected].value)) {
          found = expected;
        } else {
          key.clear();
          AppendIdMatchKey(answered, &key);
          found = expected < last && ns.by_key.KeyOf(expected) == key ? expected : ns.by_key.Find(key);
        }
        if (found != IdKeyIndex::kNone && found >= first && found < last) {
          wanted = &ns.ids[found];
          expected = found + 1;
        }
      }
    }
    if (wanted == nullptr) {
      *stray = true;
      continue;
    }
    if (!wanted->found) wanted->found = documents.Add(doc);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    for (size_t i = first; i < last; ++i) ns.ids[i].found.reset();
    return MongoError(error);
  }
  return common::Status();
}

// MongoDB's InvalidNamespace: the server refuses the name itself.
constexpr int kInvalidNamespaceCode = 73;

bool ValidNamespacePart(const std::string& part) { return !part.empty() && part.find('\0') == std::string::npos; }

}  // namespace

FetchOutcome FetchBatch(mongoc_client_t* client, std::vector<Op>& ops, size_t max_filter_bytes) {
  FetchOutcome outcome;
  outcome.fate.assign(ops.size(), FetchOutcome::kDeliver);

  // Namespaces in the order of their first Op; Ids in the order of theirs.
  std::vector<Namespace> namespaces;
  std::unordered_map<std::string_view, size_t> namespace_index;
  // Runs of one namespace are the rule: the last one is tried first.
  std::string_view last_namespace;
  size_t last_index = 0;
  std::string key;  // reused for every Id
  // The documents found are copied out of the cursors' replies into shared
  // blocks: one allocation for many documents, freed with the last of them.
  common::BsonBlockWriter documents;
  for (size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    if (!op.IsInsert() && !op.IsUpdate()) continue;
    // No stored document matches an Op without an _id.
    if (!op.Id || op.Id->type() == BSON_TYPE_EOD) continue;
    if (namespaces.empty() || op.Namespace != last_namespace) {
      auto [entry, added] = namespace_index.try_emplace(op.Namespace, namespaces.size());
      if (added) {
        Namespace& ns = namespaces.emplace_back();
        ns.database = op.GetDatabase();
        ns.collection = op.GetCollection();
        // Most batches are of one namespace: the first gets room for every
        // Op at once instead of growing as its ids arrive.
        if (namespaces.size() == 1) {
          ns.by_key.Reserve(ops.size() - i);
          ns.ids.reserve(ops.size() - i);
        }
      }
      last_namespace = op.Namespace;
      last_index = entry->second;
    }
    Namespace& ns = namespaces[last_index];
    key.clear();
    AppendIdMatchKey(op.Id->get(), &key);
    const auto [number, new_id] = ns.by_key.Add(key);
    if (new_id)
      ns.ids.push_back(WantedId{op.Id->get(), key.size(), i, {}, std::nullopt});
    else
      ns.ids[number].later_ops.push_back(i);
  }

  // A namespace MongoDB cannot hold has no document to read, however often
  // it is asked; every other failure may pass.
  const auto drop = [&](const Namespace& ns, size_t first, size_t last, common::Status error) {
    const int failure = static_cast<int>(outcome.errors.size());
    outcome.retryable.push_back(error.code() != kInvalidNamespaceCode);
    outcome.errors.push_back(std::move(error));
    for (size_t i = first; i < last; ++i) ns.ids[i].ForEachOp([&](size_t op) { outcome.fate[op] = failure; });
  };

  for (size_t n = 0; n < namespaces.size(); ++n) {
    Namespace& ns = namespaces[n];
    if (!ValidNamespacePart(ns.database) || !ValidNamespacePart(ns.collection)) {
      drop(ns, 0, ns.ids.size(),
           common::Status::Error("invalid namespace \"" + ops[ns.ids[0].first_op].Namespace + "\""));
      outcome.retryable.back() = false;
      continue;
    }
    for (size_t first = 0; first < ns.ids.size();) {
      size_t last = first;
      size_t bytes = 0;
      do {
        bytes += ns.ids[last].key_bytes;
        ++last;
      } while (last < ns.ids.size() && bytes + ns.ids[last].key_bytes <= max_filter_bytes);
      bool stray = false;
      if (common::Status error = FindIds(client, ns, first, last, documents, &stray); !error.ok()) {
        drop(ns, first, last, std::move(error));
      } else if (stray) {
        // The server matched a document this key does not tell apart; the
        // Ids still without one are asked for one by one, where any answer
        // is the document of the one value asked.
        for (size_t i = first; i < last; ++i) {
          if (ns.ids[i].found) continue;
          bool ignored = false;
          if (common::Status single = FindIds(client, ns, i, i + 1, documents, &ignored); !single.ok())
            drop(ns, i, i + 1, std::move(single));
        }
      }
      first = last;
    }

    for (WantedId& wanted : ns.ids) {
      if (!wanted.found) continue;
      // Every Op of an Id gets the document; the last one takes it over.
      const size_t last_op = wanted.last_op();
      wanted.ForEachOp([&](size_t op) {
        if (op != last_op) ops[op].Data = wanted.found->Share();
      });
      ops[last_op].Data = std::move(*wanted.found);
    }
  }
  return outcome;
}

}  // namespace tailer
