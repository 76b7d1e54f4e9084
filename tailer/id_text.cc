/*
 * Turns an _id value into text. Scalars are formatted directly, while the other kinds are put
 * under a one-member document, printed by libbson as Extended JSON and stripped of that wrapper
 * again. For the canonical form the value is first rebuilt by two functions that call each other
 * once per nesting level, so the order of a document's fields has no effect on the text.
 */
#include "tailer/id_text.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bson.h"
#include "common/number_text.h"

namespace tailer {
namespace {

void AppendSorted(bson_t* out, const char* key, uint32_t key_len, const bson_value_t* value);

// Copies `in` into `out` with keys in byte order (arrays keep their order);
// nested documents are sorted the same way.
void CopySorted(const bson_t* in, bson_t* out, bool is_array) {
  struct Field {
    std::string key;
    bson_value_t value;  // borrowed from `in`
  };
  std::vector<Field> fields;
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) return;
  // The copied values still point into the buffer of `in`, which must stay alive and unchanged
  // until the last field is appended.
  while (bson_iter_next(&it))
    fields.push_back(Field{std::string(bson_iter_key(&it), bson_iter_key_len(&it)), *bson_iter_value(&it)});
  // Array keys are decimal indexes, and byte order would put "10" before "2", so arrays are left
  // alone. The stable sort keeps fields with the same key in their original order.
  if (!is_array)
    std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  for (const Field& f : fields) AppendSorted(out, f.key.data(), static_cast<uint32_t>(f.key.size()), &f.value);
}

void AppendSorted(bson_t* out, const char* key, uint32_t key_len, const bson_value_t* value) {
  if (value->value_type != BSON_TYPE_DOCUMENT && value->value_type != BSON_TYPE_ARRAY) {
    bson_append_value(out, key, static_cast<int>(key_len), value);
    return;
  }
  const bool is_array = value->value_type == BSON_TYPE_ARRAY;
  bson_t nested;
  // `nested` is only a view of the value's bytes, so nothing is copied or freed for it.
  if (!bson_init_static(&nested, value->value.v_doc.data, value->value.v_doc.data_len)) return;
  bson_t child;
  // `child` writes into the buffer of `out`, so `out` must not be appended to until the matching
  // end call.
  if (is_array)
    bson_append_array_begin(out, key, static_cast<int>(key_len), &child);
  else
    bson_append_document_begin(out, key, static_cast<int>(key_len), &child);
  CopySorted(&nested, &child, is_array);
  if (is_array)
    bson_append_array_end(out, &child);
  else
    bson_append_document_end(out, &child);
}

// The value alone of libbson's { "v" : <value> }.
std::string WithoutWrapper(std::string text) {
  constexpr std::string_view kPrefix = "{ \"v\" : ";
  constexpr std::string_view kSuffix = " }";
  // The length test keeps prefix and suffix from overlapping. For { "v" : null }, 14 characters
  // less 8 and 2 leave the 4 of null.
  if (text.size() >= kPrefix.size() + kSuffix.size() && text.compare(0, kPrefix.size(), kPrefix) == 0 &&
      text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  return text;
}

std::string CanonicalJson(const bson_value_t* id) {
  common::BsonDoc wrapper;
  AppendSorted(wrapper.get(), "v", 1, id);
  size_t len = 0;
  char* json = bson_as_canonical_extended_json(wrapper.get(), &len);
  if (!json) return "";
  std::string text(json, len);
  bson_free(json);
  return WithoutWrapper(std::move(text));
}

std::string RelaxedJson(const bson_value_t* value) {
  common::BsonDoc holder;
  bson_append_value(holder.get(), "v", 1, value);
  return WithoutWrapper(holder.ToJson());
}

}  // namespace

std::string IdText(const bson_value_t* id, OtherKindsAs other_kinds) {
  switch (id->value_type) {
    case BSON_TYPE_OID: {
      // 24 digits and the terminating NUL.
      char hex[25];
      bson_oid_to_string(&id->value.v_oid, hex);
      return hex;
    }
    case BSON_TYPE_UTF8: return std::string(id->value.v_utf8.str, id->value.v_utf8.len);
    case BSON_TYPE_INT32: return std::to_string(id->value.v_int32);
    case BSON_TYPE_INT64: return std::to_string(id->value.v_int64);
    case BSON_TYPE_BOOL: return id->value.v_bool ? "true" : "false";
    case BSON_TYPE_DOUBLE: return common::ShortestDoubleText(id->value.v_double);
    default: return other_kinds == OtherKindsAs::kCanonicalSortedJson ? CanonicalJson(id) : RelaxedJson(id);
  }
}

}  // namespace tailer
