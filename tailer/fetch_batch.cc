#include "tailer/fetch_batch.h"

#include <mongoc/mongoc.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace tailer {
namespace {

// Deeper _id documents than this are keyed by their raw bytes; MongoDB
// itself refuses documents nested beyond 100 levels.
constexpr int kMaxKeyDepth = 100;

void AppendRaw(std::string* out, const void* data, size_t len) { out->append(static_cast<const char*>(data), len); }

void AppendLength(std::string* out, uint32_t len) { AppendRaw(out, &len, sizeof len); }

void AppendInteger(std::string* out, int64_t n) {
  out->push_back('N');
  AppendRaw(out, &n, sizeof n);
}

void AppendDouble(std::string* out, double d) {
  if (std::isnan(d)) {
    out->push_back('n');
    return;
  }
  // An integral double is the same _id as the integer it equals.
  if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    AppendInteger(out, static_cast<int64_t>(d));
    return;
  }
  out->push_back('D');
  AppendRaw(out, &d, sizeof d);
}

// Decimal128 through its text: integral values within 64 bits join the
// other numbers; the rest are keyed by their normalised coefficient and
// exponent, so 2.50 and 2.5 agree.
void AppendDecimal(std::string* out, const bson_decimal128_t& value) {
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, text);
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "NaN") {
    out->push_back('n');
    return;
  }
  if (s == "Infinity") {
    AppendDouble(out, negative ? -HUGE_VAL : HUGE_VAL);
    return;
  }
  std::string digits;
  int64_t exponent = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'E' && s[i] != 'e'; ++i) {
    if (s[i] == '.') continue;
    digits.push_back(s[i]);
  }
  if (const size_t dot = s.find('.'); dot != std::string_view::npos && dot < i)
    exponent -= static_cast<int64_t>(i - dot - 1);
  if (i < s.size()) exponent += std::strtoll(std::string(s.substr(i + 1)).c_str(), nullptr, 10);
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    AppendInteger(out, 0);
    return;
  }
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent >= 0 && digits.size() + static_cast<size_t>(exponent) <= 19) {
    __int128 n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    for (int64_t e = 0; e < exponent; ++e) n *= 10;
    if (negative) n = -n;
    if (n >= INT64_MIN && n <= INT64_MAX) {
      AppendInteger(out, static_cast<int64_t>(n));
      return;
    }
  }
  out->push_back('M');
  out->push_back(negative ? '-' : '+');
  AppendLength(out, static_cast<uint32_t>(digits.size()));
  out->append(digits);
  AppendRaw(out, &exponent, sizeof exponent);
}

bool AppendValueKey(const bson_value_t* v, int depth, std::string* out);

// Members in order, each as its name and its value's key. False when the
// bytes cannot be read through.
bool AppendDocumentKey(const uint8_t* data, uint32_t len, int depth, std::string* out) {
  if (depth > kMaxKeyDepth) return false;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return false;
  while (bson_iter_next(&it)) {
    out->push_back('m');
    const char* key = bson_iter_key(&it);
    out->append(key, bson_iter_key_len(&it));
    out->push_back('\0');
    if (!AppendValueKey(bson_iter_value(&it), depth + 1, out)) return false;
  }
  if (it.err_off != 0) return false;
  out->push_back('e');
  return true;
}

bool AppendValueKey(const bson_value_t* v, int depth, std::string* out) {
  switch (v->value_type) {
    case BSON_TYPE_INT32: AppendInteger(out, v->value.v_int32); return true;
    case BSON_TYPE_INT64: AppendInteger(out, v->value.v_int64); return true;
    case BSON_TYPE_DOUBLE: AppendDouble(out, v->value.v_double); return true;
    case BSON_TYPE_DECIMAL128: AppendDecimal(out, v->value.v_decimal128); return true;
    case BSON_TYPE_UTF8:
      out->push_back('S');
      AppendLength(out, v->value.v_utf8.len);
      AppendRaw(out, v->value.v_utf8.str, v->value.v_utf8.len);
      return true;
    case BSON_TYPE_SYMBOL:
      out->push_back('S');
      AppendLength(out, v->value.v_symbol.len);
      AppendRaw(out, v->value.v_symbol.symbol, v->value.v_symbol.len);
      return true;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      out->push_back(v->value_type == BSON_TYPE_DOCUMENT ? 'O' : 'A');
      return AppendDocumentKey(v->value.v_doc.data, v->value.v_doc.data_len, depth, out);
    case BSON_TYPE_BINARY:
      out->push_back('B');
      out->push_back(static_cast<char>(v->value.v_binary.subtype));
      AppendLength(out, v->value.v_binary.data_len);
      AppendRaw(out, v->value.v_binary.data, v->value.v_binary.data_len);
      return true;
    case BSON_TYPE_OID:
      out->push_back('I');
      AppendRaw(out, v->value.v_oid.bytes, sizeof v->value.v_oid.bytes);
      return true;
    case BSON_TYPE_BOOL: out->push_back(v->value.v_bool ? 'T' : 'F'); return true;
    case BSON_TYPE_DATE_TIME:
      out->push_back('d');
      AppendRaw(out, &v->value.v_datetime, sizeof v->value.v_datetime);
      return true;
    case BSON_TYPE_TIMESTAMP:
      out->push_back('t');
      AppendRaw(out, &v->value.v_timestamp.timestamp, sizeof v->value.v_timestamp.timestamp);
      AppendRaw(out, &v->value.v_timestamp.increment, sizeof v->value.v_timestamp.increment);
      return true;
    case BSON_TYPE_REGEX: {
      out->push_back('r');
      const char* regex = v->value.v_regex.regex ? v->value.v_regex.regex : "";
      const char* options = v->value.v_regex.options ? v->value.v_regex.options : "";
      out->append(regex).push_back('\0');
      out->append(options).push_back('\0');
      return true;
    }
    case BSON_TYPE_DBPOINTER:
      out->push_back('p');
      AppendLength(out, v->value.v_dbpointer.collection_len);
      AppendRaw(out, v->value.v_dbpointer.collection, v->value.v_dbpointer.collection_len);
      AppendRaw(out, v->value.v_dbpointer.oid.bytes, sizeof v->value.v_dbpointer.oid.bytes);
      return true;
    case BSON_TYPE_CODE:
      out->push_back('c');
      AppendLength(out, v->value.v_code.code_len);
      AppendRaw(out, v->value.v_code.code, v->value.v_code.code_len);
      return true;
    case BSON_TYPE_CODEWSCOPE:
      out->push_back('w');
      AppendLength(out, v->value.v_codewscope.code_len);
      AppendRaw(out, v->value.v_codewscope.code, v->value.v_codewscope.code_len);
      AppendLength(out, v->value.v_codewscope.scope_len);
      AppendRaw(out, v->value.v_codewscope.scope_data, v->value.v_codewscope.scope_len);
      return true;
    case BSON_TYPE_NULL: out->push_back('0'); return true;
    case BSON_TYPE_UNDEFINED: out->push_back('u'); return true;
    case BSON_TYPE_MINKEY: out->push_back('<'); return true;
    case BSON_TYPE_MAXKEY: out->push_back('>'); return true;
    case BSON_TYPE_EOD: break;
  }
  out->push_back('?');
  AppendRaw(out, &v->value_type, sizeof v->value_type);
  return true;
}

// The raw bytes of a value, for the keys of values that cannot be read
// through.
void AppendRawValue(const bson_value_t* v, std::string* out) {
  common::BsonDoc holder;
  bson_append_value(holder.get(), "", 0, v);
  AppendRaw(out, bson_get_data(holder.get()), holder.get()->len);
}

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
  std::unordered_map<std::string, size_t> by_key;
};

// One find for ids[first, last) of `ns`; documents land in `found`. When
// the answer holds a document whose _id matches no wanted key (an equality
// this key does not model), `stray` is set: the server matched it to one of
// them, but which cannot be told here.
common::Status FindIds(mongoc_client_t* client, Namespace& ns, size_t first, size_t last, bool* stray) {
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
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    WantedId* wanted = nullptr;
    if (last - first == 1) {
      // One value asked: whatever matched is its document.
      wanted = &ns.ids[first];
    } else {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id")) {
        key = IdMatchKey(bson_iter_value(&it));
        auto found = ns.by_key.find(key);
        if (found != ns.by_key.end() && found->second >= first && found->second < last) wanted = &ns.ids[found->second];
      }
    }
    if (wanted == nullptr) {
      *stray = true;
      continue;
    }
    if (!wanted->found) wanted->found = common::BsonDoc::Copy(doc);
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

std::string IdMatchKey(const bson_value_t* id) {
  std::string key;
  if (!AppendValueKey(id, 0, &key)) {
    key.assign(1, 'X');
    AppendRawValue(id, &key);
  }
  return key;
}

FetchOutcome FetchBatch(mongoc_client_t* client, std::vector<Op>& ops, size_t max_filter_bytes) {
  FetchOutcome outcome;
  outcome.fate.assign(ops.size(), FetchOutcome::kDeliver);

  // Namespaces in the order of their first Op; Ids in the order of theirs.
  std::vector<Namespace> namespaces;
  std::unordered_map<std::string_view, size_t> namespace_index;
  for (size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    if (!op.IsInsert() && !op.IsUpdate()) continue;
    // No stored document matches an Op without an _id.
    if (!op.Id || op.Id->type() == BSON_TYPE_EOD) continue;
    auto [entry, added] = namespace_index.try_emplace(op.Namespace, namespaces.size());
    if (added) {
      Namespace& ns = namespaces.emplace_back();
      ns.database = op.GetDatabase();
      ns.collection = op.GetCollection();
      // Most batches are of one namespace: the first gets room for every
      // Op at once instead of rehashing as its ids arrive.
      if (namespaces.size() == 1) {
        ns.by_key.reserve(ops.size() - i);
        ns.ids.reserve(ops.size() - i);
      }
    }
    Namespace& ns = namespaces[entry->second];
    std::string key = IdMatchKey(op.Id->get());
    const size_t key_bytes = key.size();
    auto [id_entry, new_id] = ns.by_key.try_emplace(std::move(key), ns.ids.size());
    if (new_id)
      ns.ids.push_back(WantedId{op.Id->get(), key_bytes, i, {}, std::nullopt});
    else
      ns.ids[id_entry->second].later_ops.push_back(i);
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
      if (common::Status error = FindIds(client, ns, first, last, &stray); !error.ok()) {
        drop(ns, first, last, std::move(error));
      } else if (stray) {
        // The server matched a document this key does not tell apart; the
        // Ids still without one are asked for one by one, where any answer
        // is the document of the one value asked.
        for (size_t i = first; i < last; ++i) {
          if (ns.ids[i].found) continue;
          bool ignored = false;
          if (common::Status single = FindIds(client, ns, i, i + 1, &ignored); !single.ok())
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
        if (op != last_op) ops[op].Data = wanted.found->Clone();
      });
      ops[last_op].Data = std::move(*wanted.found);
    }
  }
  return outcome;
}

}  // namespace tailer
