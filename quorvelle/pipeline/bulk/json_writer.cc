#include "quorvelle/pipeline/bulk/json_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quorvelle/pipeline/bulk/json_escape.h"
#include "quorvelle/pipeline/bulk/json_scalars.h"
#include "quorvelle/pipeline/bulk/json_sink.h"
#include "quorvelle/pipeline/bulk/raw_bson.h"

namespace quorvelle {

namespace {

using common::Document;
using common::Value;
using common::ValueKind;
using json_internal::AppendBinary;
using json_internal::AppendDate;
using json_internal::AppendDecimal128;
using json_internal::AppendDouble;
using json_internal::AppendInt;
using json_internal::AppendKey;
using json_internal::AppendObjectIdHex;
using json_internal::AppendString;
using json_internal::kMaxKeyJson;
using json_internal::kMinKeyJson;
using json_internal::NonFiniteName;
using json_internal::Sink;
using raw_bson::DocumentFrame;
using raw_bson::KeyPrefix;
using raw_bson::ParseElement;
using raw_bson::ReadLe32;
using raw_bson::ReadLe64;

// ---- Compound values ----

void AppendRegex(Sink& sink, std::string_view pattern, std::string_view options, const void* floor) {
  sink.Literal("{\"Pattern\":");
  AppendString(sink, pattern.data(), pattern.size(), floor);
  sink.Literal(",\"Options\":");
  AppendString(sink, options.data(), options.size(), floor);
  sink.Put('}');
}

void AppendDbPointer(Sink& sink, std::string_view collection, const uint8_t* oid, const void* floor) {
  sink.Literal("{\"Namespace\":");
  AppendString(sink, collection.data(), collection.size(), floor);
  sink.Literal(",\"Id\":");
  AppendObjectIdHex(sink, oid);
  sink.Put('}');
}

// ---- Key order ----

// A growable array that starts inside the writer (on the caller's stack)
// and moves to the heap only for unusually wide documents. Each document
// level pushes its members, sorts its own range and pops it when done.
template <class T, size_t kInline>
class SlotStack {
 public:
  size_t size() const { return size_; }
  T* data() { return data_; }
  void Push(const T& slot) {
    if (size_ == capacity_) Grow();
    data_[size_++] = slot;
  }
  void Truncate(size_t n) { size_ = n; }

 private:
  void Grow() {
    std::vector<T> bigger(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  T inline_[kInline];
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// One member of a document level as the sort sees it: its key's prefix
// (raw_bson::KeyPrefix) and length, and where it is (offset of the key in
// the BSON level, or index of the entry). `at` rises through the document,
// so of two equal keys the later sorts last. Small, so that sorting moves
// little.
struct KeySlot {
  uint64_t prefix;
  uint32_t key_len;
  uint32_t at;
};

// key_at(at) gives the key's bytes.
template <class KeyAt>
[[gnu::always_inline]] inline bool SlotLess(const KeySlot& a, const KeySlot& b, const KeyAt& key_at) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  // Equal prefixes: the first min(len, 8) bytes are equal.
  const size_t n = std::min(a.key_len, b.key_len);
  if (n > 8) {
    const int c = std::memcmp(key_at(a.at) + 8, key_at(b.at) + 8, n - 8);
    if (c != 0) return c < 0;
  }
  if (a.key_len != b.key_len) return a.key_len < b.key_len;
  return a.at < b.at;
}

template <class KeyAt>
[[gnu::always_inline]] inline bool SameKey(const KeySlot& a, const KeySlot& b, const KeyAt& key_at) {
  if (a.prefix != b.prefix || a.key_len != b.key_len) return false;
  return a.key_len <= 8 || std::memcmp(key_at(a.at) + 8, key_at(b.at) + 8, a.key_len - 8) == 0;
}

// ---- The writer ----

class JsonWriter {
 public:
  explicit JsonWriter(Sink& sink) : sink_(sink) {}

  bool WriteTopRawDocument(const uint8_t* data, size_t len) {
    raw_floor_ = data;
    return WriteRawDocument(data, len, 1);
  }
  void OmitReservedTopLevelKeys() { omit_reserved_ = true; }
  bool WriteRawDocument(const uint8_t* data, size_t len, int depth);
  bool WriteDocument(const Document& doc, int depth);

  // The error for the caller: the member's dotted path and the reason.
  std::string Error() const;

 private:
  bool WriteRawArray(const uint8_t* data, size_t len, int depth);
  // A value already checked by raw_bson::ParseElement.
  bool WriteRawValue(uint8_t type, const uint8_t* v, int depth);
  bool WriteArray(const common::Array& arr, int depth);
  bool WriteValue(const Value& v, int depth);
  // Code, with the scope from a Document or from raw BSON, or none.
  bool WriteCode(std::string_view code, const Document* scope, const uint8_t* raw_scope, int depth);

  bool WriteDoubleOrFail(double v);
  bool WriteDateOrFail(int64_t millis);
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  bool TooDeep() { return Fail("nested more than " + std::to_string(common::kMaxNestingDepth) + " levels deep"); }
  // Called by each level a failure passes through, innermost first.
  bool AddPath(std::string_view key) {
    path_.emplace_back(key);
    return false;
  }
  bool AddPath(size_t index) {
    path_.push_back(std::to_string(index));
    return false;
  }
  // Sorts the slots from `begin` on and drops all but the last of equal
  // keys, handing each dropped one to on_drop (false stops: the level
  // fails, and so does this); *end is the new end.
  template <class KeyAt, class OnDrop>
  bool SortLevel(size_t begin, const KeyAt& key_at, const OnDrop& on_drop, size_t* end);
  // Checks a value that is not written (the earlier of two equal keys) as
  // closely as one that is: nested documents must be sound too.
  bool CheckRawValue(uint8_t type, const uint8_t* v, int depth);

  Sink& sink_;
  std::string reason_;
  std::vector<std::string> path_;  // innermost first
  // Every level on the way down keeps its slots here: 512 covers a path of
  // ordinary documents through deep nesting without touching the heap.
  SlotStack<KeySlot, 512> slots_;
  // The start of the BSON being written: every byte from there on may be
  // read by the string scanner.
  const uint8_t* raw_floor_ = nullptr;
  bool omit_reserved_ = false;
};

std::string JsonWriter::Error() const {
  std::string where;
  if (path_.empty()) {
    where = "the document";
  } else {
    // Enough of the path to find the member; nesting failures can be deep.
    constexpr size_t kShownParts = 16;
    where = "\"";
    const size_t shown = std::min(path_.size(), kShownParts);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) where += '.';
      where += path_[path_.size() - 1 - i];
    }
    if (shown < path_.size()) where += "...";
    where += '"';
  }
  return "cannot write " + where + " as JSON: " + reason_;
}

bool JsonWriter::WriteDoubleOrFail(double v) {
  if (AppendDouble(sink_, v)) return true;
  return Fail(std::string("unsupported value ") + NonFiniteName(v));
}

bool JsonWriter::WriteDateOrFail(int64_t millis) {
  if (AppendDate(sink_, millis)) return true;
  return Fail("the date " + std::to_string(millis) + " ms after 1970 has a year outside 0 to 9999");
}

template <class KeyAt, class OnDrop>
bool JsonWriter::SortLevel(size_t begin, const KeyAt& key_at, const OnDrop& on_drop, size_t* end) {
  KeySlot* const first = slots_.data() + begin;
  KeySlot* const last = slots_.data() + slots_.size();
  std::sort(first, last, [&](const KeySlot& a, const KeySlot& b) { return SlotLess(a, b, key_at); });
  // Keep the last of each run of equal keys (the later member).
  KeySlot* kept = first;
  for (KeySlot* slot = first; slot != last; ++slot) {
    if (slot + 1 != last && SameKey(*slot, slot[1], key_at)) {
      if (!on_drop(*slot)) return false;
      continue;
    }
    *kept++ = *slot;
  }
  slots_.Truncate(begin + static_cast<size_t>(kept - first));
  *end = slots_.size();
  return true;
}

bool JsonWriter::WriteRawDocument(const uint8_t* data, size_t len, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  if (!DocumentFrame(data, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = data + len - 1;
  const size_t begin = slots_.size();
  const uint8_t* p = data + 4;
  const bool omit_reserved = omit_reserved_ && depth == 1;
  while (p < limit) {
    raw_bson::Element e;
    if (!ParseElement(&p, limit, &e)) {
      slots_.Truncate(begin);
      return Fail("corrupt BSON");
    }
    if (omit_reserved && IsReservedTopLevelKey(std::string_view(e.key, e.key_len))) continue;
    slots_.Push(
        KeySlot{e.key_prefix, e.key_len, static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(e.key) - data)});
  }
  auto key_at = [data](uint32_t at) { return reinterpret_cast<const char*>(data + at); };
  auto check_dropped = [&](const KeySlot& slot) {
    const uint8_t* key = data + slot.at;
    return CheckRawValue(key[-1], key + slot.key_len + 1, depth) ||
           AddPath(std::string_view(reinterpret_cast<const char*>(key), slot.key_len));
  };
  size_t end;
  if (!SortLevel(begin, key_at, check_dropped, &end)) {
    slots_.Truncate(begin);
    return false;
  }
  sink_.Put('{');
  for (size_t i = begin; i < end; ++i) {
    // Copied: nested levels may move the slots to the heap.
    const KeySlot slot = slots_.data()[i];
    const uint8_t* key = data + slot.at;
    AppendKey(sink_, reinterpret_cast<const char*>(key), slot.key_len, i > begin, raw_floor_);
    // The element's type byte comes right before its key, its value right
    // after the key's NUL.
    if (!WriteRawValue(key[-1], key + slot.key_len + 1, depth)) {
      slots_.Truncate(begin);
      return AddPath(std::string_view(reinterpret_cast<const char*>(key), slot.key_len));
    }
  }
  slots_.Truncate(begin);
  sink_.Put('}');
  return true;
}

bool JsonWriter::CheckRawValue(uint8_t type, const uint8_t* v, int depth) {
  const uint8_t* doc;
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY)
    doc = v;
  else if (type == BSON_TYPE_CODEWSCOPE)
    doc = v + 8 + ReadLe32(v + 4);
  else
    return true;  // ParseElement has checked it whole
  if (depth + 1 > common::kMaxNestingDepth) return TooDeep();
  const size_t len = ReadLe32(doc);
  if (!DocumentFrame(doc, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = doc + len - 1;
  const uint8_t* p = doc + 4;
  while (p < limit) {
    raw_bson::Element e;
    if (!ParseElement(&p, limit, &e)) return Fail("corrupt BSON");
    if (!CheckRawValue(e.type, e.value, depth + 1)) return false;
  }
  return true;
}

bool JsonWriter::WriteRawArray(const uint8_t* data, size_t len, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  if (!DocumentFrame(data, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = data + len - 1;
  const uint8_t* p = data + 4;
  sink_.Put('[');
  for (size_t index = 0; p < limit; ++index) {
    raw_bson::Element e;
    if (!ParseElement(&p, limit, &e)) return Fail("corrupt BSON");
    if (index > 0) sink_.Put(',');
    if (!WriteRawValue(e.type, e.value, depth)) return AddPath(index);
  }
  sink_.Put(']');
  return true;
}

bool JsonWriter::WriteRawValue(uint8_t type, const uint8_t* v, int depth) {
  switch (type) {
    case BSON_TYPE_DOUBLE: {
      double d;
      const uint64_t bits = ReadLe64(v);
      std::memcpy(&d, &bits, sizeof d);
      return WriteDoubleOrFail(d);
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      AppendString(sink_, reinterpret_cast<const char*>(v + 4), ReadLe32(v) - 1, raw_floor_);
      return true;
    case BSON_TYPE_DOCUMENT: return WriteRawDocument(v, ReadLe32(v), depth + 1);
    case BSON_TYPE_ARRAY: return WriteRawArray(v, ReadLe32(v), depth + 1);
    case BSON_TYPE_BINARY: {
      const uint32_t len = ReadLe32(v);
      const uint8_t subtype = v[4];
      // Subtype 2 repeats the length inside its bytes.
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED)
        AppendBinary(sink_, subtype, v + 9, len - 4);
      else
        AppendBinary(sink_, subtype, v + 5, len);
      return true;
    }
    case BSON_TYPE_UNDEFINED: sink_.Literal("{}"); return true;
    case BSON_TYPE_OID: AppendObjectIdHex(sink_, v); return true;
    case BSON_TYPE_BOOL:
      if (v[0])
        sink_.Literal("true");
      else
        sink_.Literal("false");
      return true;
    case BSON_TYPE_DATE_TIME: return WriteDateOrFail(static_cast<int64_t>(ReadLe64(v)));
    case BSON_TYPE_NULL: sink_.Literal("null"); return true;
    case BSON_TYPE_REGEX: {
      const char* pattern = reinterpret_cast<const char*>(v);
      const size_t pattern_len = std::strlen(pattern);
      AppendRegex(sink_, std::string_view(pattern, pattern_len), pattern + pattern_len + 1, raw_floor_);
      return true;
    }
    case BSON_TYPE_DBPOINTER: {
      const uint32_t l = ReadLe32(v);
      AppendDbPointer(sink_, std::string_view(reinterpret_cast<const char*>(v + 4), l - 1), v + 4 + l, raw_floor_);
      return true;
    }
    case BSON_TYPE_CODE:
      return WriteCode(std::string_view(reinterpret_cast<const char*>(v + 4), ReadLe32(v) - 1), nullptr, nullptr,
                       depth);
    case BSON_TYPE_CODEWSCOPE: {
      // Total length, then the code as a string, then the scope document.
      const uint32_t l = ReadLe32(v + 4);
      return WriteCode(std::string_view(reinterpret_cast<const char*>(v + 8), l - 1), nullptr, v + 8 + l, depth);
    }
    case BSON_TYPE_INT32: AppendInt(sink_, static_cast<int32_t>(ReadLe32(v))); return true;
    case BSON_TYPE_TIMESTAMP:
      // Increment in the low 4 bytes, seconds in the high 4: the same 64-bit
      // number the oplog position is.
    case BSON_TYPE_INT64: AppendInt(sink_, static_cast<int64_t>(ReadLe64(v))); return true;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      dec.low = ReadLe64(v);
      dec.high = ReadLe64(v + 8);
      AppendDecimal128(sink_, dec);
      return true;
    }
    case BSON_TYPE_MAXKEY: sink_.Literal(kMaxKeyJson); return true;
    case BSON_TYPE_MINKEY: sink_.Literal(kMinKeyJson); return true;
    default: return Fail("corrupt BSON");
  }
}

bool JsonWriter::WriteCode(std::string_view code, const Document* scope, const uint8_t* raw_scope, int depth) {
  sink_.Literal("{\"Code\":");
  AppendString(sink_, code.data(), code.size());
  sink_.Literal(",\"Scope\":");
  if (scope) {
    if (!WriteDocument(*scope, depth + 1)) return AddPath("Scope");
  } else if (raw_scope) {
    if (!WriteRawDocument(raw_scope, ReadLe32(raw_scope), depth + 1)) return AddPath("Scope");
  } else {
    sink_.Literal("null");
  }
  sink_.Put('}');
  return true;
}

bool JsonWriter::WriteDocument(const Document& doc, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  const size_t begin = slots_.size();
  const std::vector<Document::Entry>& entries = doc.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].key;
    slots_.Push(
        KeySlot{KeyPrefix(key.data(), key.size()), static_cast<uint32_t>(key.size()), static_cast<uint32_t>(i)});
  }
  auto key_at = [&entries](uint32_t at) { return entries[at].key.data(); };
  size_t end;
  SortLevel(
      begin, key_at, [](const KeySlot&) { return true; }, &end);
  sink_.Put('{');
  for (size_t i = begin; i < end; ++i) {
    const Document::Entry* entry = &entries[slots_.data()[i].at];
    AppendKey(sink_, entry->key.data(), entry->key.size(), i > begin);
    if (!WriteValue(entry->value, depth)) {
      slots_.Truncate(begin);
      return AddPath(entry->key);
    }
  }
  slots_.Truncate(begin);
  sink_.Put('}');
  return true;
}

bool JsonWriter::WriteArray(const common::Array& arr, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  sink_.Put('[');
  for (size_t i = 0; i < arr.size(); ++i) {
    if (i > 0) sink_.Put(',');
    if (!WriteValue(arr[i], depth)) return AddPath(i);
  }
  sink_.Put(']');
  return true;
}

bool JsonWriter::WriteValue(const Value& v, int depth) {
  switch (v.kind()) {
    case ValueKind::kDouble: return WriteDoubleOrFail(v.AsDouble());
    case ValueKind::kString:
    case ValueKind::kSymbol: {
      const std::string_view s = v.AsString();
      AppendString(sink_, s.data(), s.size());
      return true;
    }
    case ValueKind::kDocument: return WriteDocument(*v.AsDocument(), depth + 1);
    case ValueKind::kArray: return WriteArray(*v.AsArray(), depth + 1);
    case ValueKind::kBinary: {
      const std::string_view bytes = v.AsString();
      AppendBinary(sink_, v.BinarySubtype(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      return true;
    }
    case ValueKind::kUndefined:
    case ValueKind::kOpaque: sink_.Literal("{}"); return true;
    case ValueKind::kObjectId: AppendObjectIdHex(sink_, v.AsObjectId().bytes); return true;
    case ValueKind::kBool:
      if (v.AsBool())
        sink_.Literal("true");
      else
        sink_.Literal("false");
      return true;
    case ValueKind::kDate: return WriteDateOrFail(v.AsDateMillis());
    case ValueKind::kNull: sink_.Literal("null"); return true;
    case ValueKind::kRegex: AppendRegex(sink_, v.AsString(), v.RegexOptions(), nullptr); return true;
    case ValueKind::kDbPointer: AppendDbPointer(sink_, v.AsString(), v.AsObjectId().bytes, nullptr); return true;
    case ValueKind::kCode: return WriteCode(v.AsString(), nullptr, nullptr, depth);
    case ValueKind::kCodeWithScope: return WriteCode(v.AsString(), v.Scope(), nullptr, depth);
    case ValueKind::kInt32: AppendInt(sink_, v.AsInt32()); return true;
    case ValueKind::kTimestamp: AppendInt(sink_, v.TimestampValue()); return true;
    case ValueKind::kInt64: AppendInt(sink_, v.AsInt64()); return true;
    case ValueKind::kDecimal128: AppendDecimal128(sink_, v.AsDecimal128()); return true;
    case ValueKind::kMaxKey: sink_.Literal(kMaxKeyJson); return true;
    case ValueKind::kMinKey: sink_.Literal(kMinKeyJson); return true;
  }
  return Fail("unknown value kind");
}

}  // namespace

common::Status AppendDocumentJson(const uint8_t* data, size_t len, std::string* out) {
  if (data == nullptr) return common::Status::Error("cannot write the document as JSON: no document");
  // A document's JSON is rarely more than half again its BSON size.
  Sink sink(out, len + len / 2 + 16);
  JsonWriter writer(sink);
  if (writer.WriteTopRawDocument(data, len)) {
    sink.Commit();
    return common::Status();
  }
  sink.Rollback();
  return common::Status::Error(writer.Error());
}

bool IsReservedTopLevelKey(std::string_view key) {
  return key.size() >= 3 && key[0] == '_' &&
         (key == "_id" || key == "_type" || key == "_index" || key == "_score" || key == "_source");
}

common::Status AppendDocumentJsonWithoutReservedKeys(const bson_t* doc, std::string* out) {
  if (doc == nullptr) return common::Status::Error("cannot write the document as JSON: no document");
  const uint8_t* data = bson_get_data(doc);
  Sink sink(out, doc->len + doc->len / 2 + 16);
  JsonWriter writer(sink);
  writer.OmitReservedTopLevelKeys();
  if (writer.WriteTopRawDocument(data, doc->len)) {
    sink.Commit();
    return common::Status();
  }
  sink.Rollback();
  return common::Status::Error(writer.Error());
}

common::Status AppendDocumentJson(const bson_t* doc, std::string* out) {
  if (doc == nullptr) return common::Status::Error("cannot write the document as JSON: no document");
  return AppendDocumentJson(bson_get_data(doc), doc->len, out);
}

common::Status AppendDocumentJson(const common::Document& doc, std::string* out) {
  Sink sink(out, 64 * doc.size() + 16);
  JsonWriter writer(sink);
  if (writer.WriteDocument(doc, 1)) {
    sink.Commit();
    return common::Status();
  }
  sink.Rollback();
  return common::Status::Error(writer.Error());
}

void AppendJsonString(std::string_view text, std::string* out) {
  Sink sink(out, text.size() + 2);
  AppendString(sink, text.data(), text.size());
  sink.Commit();
}

}  // namespace quorvelle
