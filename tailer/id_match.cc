/*
 * Turns an _id value into a byte string that can be compared with plain equality, and numbers
 * distinct strings of that kind. Each key starts with a one-byte tag for its kind; numbers are
 * first brought to a common form, and documents and arrays are walked recursively. If that walk
 * fails, the partial key is dropped and the value's raw bytes are used under a separate tag. The
 * index hashes a key, probes a slot table for it, and compares the stored hash and then the stored
 * bytes.
 */
#include "tailer/id_match.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/bson.h"

namespace tailer {
namespace {

// Deeper _id documents than this are keyed by their raw bytes; MongoDB
// itself refuses documents nested beyond 100 levels.
constexpr int kMaxKeyDepth = 100;

void AppendRaw(std::string* out, const void* data, size_t len) { out->append(static_cast<const char*>(data), len); }

// A length ahead of variable-size bytes keeps neighbouring values apart: without it, the strings
// "ab", "c" and "a", "bc" could run together into the same bytes.
void AppendLength(std::string* out, uint32_t len) { AppendRaw(out, &len, sizeof len); }

// All integer widths come here as 64 bits, so int32 5 and int64 5 give the same nine bytes. The
// number is copied in the host's byte order.
void AppendInteger(std::string* out, int64_t n) {
  out->push_back('N');
  AppendRaw(out, &n, sizeof n);
}

void AppendDouble(std::string* out, double d) {
  if (std::isnan(d)) {
    // No payload or sign is written, so all NaNs share one key.
    out->push_back('n');
    return;
  }
  // An integral double is the same _id as the integer it equals.
  if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    // The upper bound is exclusive because 2^63 itself does not fit an int64_t and the cast would
    // be undefined. -0.0 passes the test and becomes integer 0; infinities fail the range test and
    // keep their double bytes.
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
  // The value is held as digits times ten to the exponent. For "2.50" the digits are "250" and the
  // two places after the point give exponent -2; dropping the trailing zero leaves "25" and -1,
  // just what "2.5" gives.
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
  // No digit other than zero: every decimal zero, whatever its sign or exponent, takes the key of
  // integer 0.
  if (first == std::string::npos) {
    AppendInteger(out, 0);
    return;
  }
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // INT64_MAX has 19 digits, so anything longer cannot fit. Nineteen digits may still exceed it,
  // hence the 128-bit sum and the range check after it. "1E+3" has digits "1" and exponent 3, and
  // becomes integer 1000.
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
    // A BSON member name cannot contain a NUL, so this terminator marks its end without a length.
    out->push_back('\0');
    if (!AppendValueKey(bson_iter_value(&it), depth + 1, out)) return false;
  }
  // bson_iter_next answers false both at the end and on corrupt data; only err_off tells the two
  // apart.
  if (it.err_off != 0) return false;
  // The end mark shows where nesting closes: without it, {a: {b: 1}, c: 2} and {a: {b: 1, c: 2}}
  // would have the same key.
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
      // The same tag as for strings, so a symbol and a string of equal bytes match.
      out->push_back('S');
      AppendLength(out, v->value.v_symbol.len);
      AppendRaw(out, v->value.v_symbol.symbol, v->value.v_symbol.len);
      return true;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      // Separate tags keep [1] and {"0": 1} apart, since an array is stored as a document with
      // index names.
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
      // Pattern and options are C strings, so a NUL after each is enough to separate them.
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
      // The scope goes in as raw bytes, not member by member, so int32 1 and int64 1 inside it
      // give different keys.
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
  // Wrapping the value in a one-member document yields its type byte and its encoded bytes
  // together.
  bson_append_value(holder.get(), "", 0, v);
  AppendRaw(out, bson_get_data(holder.get()), holder.get()->len);
}

// A hash of a key's bytes, a word at a time: keys are short (13 bytes for
// an ObjectId), and the library's byte hash costs a call and a loop over
// single bytes' tail.
size_t HashKey(std::string_view key) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

void AppendIdMatchKey(const bson_value_t* id, std::string* out) {
  if (id->value_type == BSON_TYPE_OID) {
    // AppendValueKey's key for it, in one append: nearly every _id is one.
    char key[1 + sizeof id->value.v_oid.bytes] = {'I'};
    std::memcpy(key + 1, id->value.v_oid.bytes, sizeof id->value.v_oid.bytes);
    out->append(key, sizeof key);
    return;
  }
  // `out` may already hold earlier keys, so a failed walk is undone only back to this point.
  const size_t start = out->size();
  if (!AppendValueKey(id, 0, out)) {
    out->resize(start);
    // No key from AppendValueKey starts with this tag, so a raw-bytes key cannot equal a normal
    // one.
    out->push_back('X');
    AppendRawValue(id, out);
  }
}

std::string IdMatchKey(const bson_value_t* id) {
  std::string key;
  AppendIdMatchKey(id, &key);
  return key;
}

void IdKeyIndex::Clear() {
  bytes_.clear();
  keys_.clear();
  // The table keeps its size and is only zeroed, so a refill up to the same count needs no Grow.
  std::fill(slots_.begin(), slots_.end(), 0);
}

void IdKeyIndex::Reserve(size_t keys) {
  keys_.reserve(keys);
  // The size doubles from 16 to stay a power of two, as the masks require: 100 keys need 200 slots
  // and get 256. The table is never shrunk.
  size_t slots = 16;
  while (slots < 2 * keys) slots *= 2;
  if (slots > slots_.size()) Grow(slots);
}

// Needs a non-empty table with at least one free slot, or the probe would not end. Comparing the
// full hash first avoids most byte comparisons between different keys that share a run of slots.
size_t IdKeyIndex::SlotOf(std::string_view key, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0) return slot;
    const Key& k = keys_[held - 1];
    if (k.hash == hash && std::string_view(bytes_).substr(k.offset, k.length) == key) return slot;
  }
}

// `slots` must be a power of two above the number of keys. The stored hashes are reused, and no
// keys are compared because those held are already distinct.
void IdKeyIndex::Grow(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    size_t slot = keys_[i].hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

std::pair<size_t, bool> IdKeyIndex::Add(std::string_view key) {
  // At most half full, so every probe ends at an empty slot soon.
  if (2 * (keys_.size() + 1) > slots_.size()) Grow(std::max<size_t>(16, 2 * slots_.size()));
  const size_t hash = HashKey(key);
  // Looked up only after any growth, since Grow moves keys to other slots. With 16 slots, the
  // ninth key makes 18 > 16 and doubles the table first.
  const size_t slot = SlotOf(key, hash);
  if (slots_[slot] != 0) return {slots_[slot] - 1, false};
  // The offset is the buffer's size before the append, so the key must be recorded before its
  // bytes are added.
  keys_.push_back(Key{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size()), hash});
  bytes_.append(key);
  slots_[slot] = static_cast<uint32_t>(keys_.size());
  return {keys_.size() - 1, true};
}

size_t IdKeyIndex::Find(std::string_view key) const {
  // Before the first Add or Reserve there is no table, and SlotOf would read outside it.
  if (slots_.empty()) return kNone;
  const uint32_t held = slots_[SlotOf(key, HashKey(key))];
  return held == 0 ? kNone : held - 1;
}

}  // namespace tailer
