/*
 * Orders BSON values, turns them into byte keys, prints them in shell style and reads fields out
 * of documents. CompareValues and CompareDocuments call each other to walk nested data, and
 * AppendIndexKey and AppendShell recurse in the same way through their document helpers.
 * Comparison starts from a type rank that puts all numeric types in one group, and the keys follow
 * the same idea by giving equal numbers equal bytes. The lookup and view functions at the end copy
 * no document data: what they return points into the caller's document, which must stay alive and
 * unchanged meanwhile.
 */
#include "testbed/mongod/bson_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testbed::mongod {

// Types with the same rank are compared by value, so int32 5 and double 5.0 can be equal;
// otherwise the rank alone decides. Only the order of the numbers matters to comparisons, but
// IsNumber relies on 10 belonging to the numeric types and nothing else.
int CanonicalTypeRank(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_MINKEY: return -1;
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED: return 0;
    case BSON_TYPE_NULL: return 5;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128: return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return 15;
    case BSON_TYPE_DOCUMENT: return 20;
    case BSON_TYPE_ARRAY: return 25;
    case BSON_TYPE_BINARY: return 30;
    case BSON_TYPE_OID: return 35;
    case BSON_TYPE_BOOL: return 40;
    case BSON_TYPE_DATE_TIME: return 45;
    case BSON_TYPE_TIMESTAMP: return 47;
    case BSON_TYPE_REGEX: return 50;
    case BSON_TYPE_DBPOINTER: return 55;
    case BSON_TYPE_CODE: return 60;
    case BSON_TYPE_CODEWSCOPE: return 65;
    case BSON_TYPE_MAXKEY: return 127;
  }
  // Reached only for a type byte that is none of the enum's values; it ranks with undefined.
  return 0;
}

bool IsNumber(bson_type_t type) { return CanonicalTypeRank(type) == 10; }

namespace {

// Numbers compare by value across types; long double holds every int64
// exactly, so mixed int64/double comparisons do not round.
long double NumberOf(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32: return v.value.v_int32;
    case BSON_TYPE_INT64: return static_cast<long double>(v.value.v_int64);
    case BSON_TYPE_DOUBLE: return v.value.v_double;
    case BSON_TYPE_DECIMAL128: {
      // libbson offers decimals as text, which strtold reads back, including the words for NaN and
      // infinity.
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      return strtold(text, nullptr);
    }
    default: return 0;
  }
}

int CompareNumbers(const bson_value_t& a, const bson_value_t& b) {
  bool a_int = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
  bool b_int = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
  // Two integers are compared as int64 without any floating-point step.
  if (a_int && b_int) {
    int64_t x = a.value_type == BSON_TYPE_INT32 ? a.value.v_int32 : a.value.v_int64;
    int64_t y = b.value_type == BSON_TYPE_INT32 ? b.value.v_int32 : b.value.v_int64;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  long double x = NumberOf(a), y = NumberOf(b);
  // NaN sorts below every other number and equals itself.
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int CompareBytes(const char* a, size_t a_len, const char* b, size_t b_len) {
  // Only the common prefix is compared; if it is equal the shorter string sorts first, so "ab"
  // comes before "abc". Lengths are explicit, so zero bytes inside a string count like any others.
  int c = memcmp(a, b, a_len < b_len ? a_len : b_len);
  if (c) return c < 0 ? -1 : 1;
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

}  // namespace

int CompareDocuments(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len) {
  bson_iter_t ia, ib;
  bool va = bson_iter_init_from_data(&ia, a, a_len);
  bool vb = bson_iter_init_from_data(&ib, b, b_len);
  // Data that cannot be opened as BSON sorts below data that can, and two such values are equal.
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  for (;;) {
    bool na = bson_iter_next(&ia), nb = bson_iter_next(&ib);
    // When one document runs out of fields first, it is the smaller: {a: 1} sorts before {a: 1, b:
    // 2}.
    if (!na || !nb) return na == nb ? 0 : (na ? 1 : -1);
    // For each pair of fields the type rank is tested before the name, and the name before the
    // value. So {b: 1} sorts below {a: "x"}, because number (10) ranks below string (15) and the
    // names are never reached.
    int ra = CanonicalTypeRank(bson_iter_type(&ia)), rb = CanonicalTypeRank(bson_iter_type(&ib));
    if (ra != rb) return ra < rb ? -1 : 1;
    int c = strcmp(bson_iter_key(&ia), bson_iter_key(&ib));
    if (c) return c < 0 ? -1 : 1;
    c = CompareValues(*bson_iter_value(&ia), *bson_iter_value(&ib));
    if (c) return c;
  }
}

int CompareValues(const bson_value_t& a, const bson_value_t& b) {
  int ra = CanonicalTypeRank(a.value_type), rb = CanonicalTypeRank(b.value_type);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Equal ranks let the switch look at a's type alone. b may still have another type from the same
  // group, which is why the number and string cases check each side separately.
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128: return CompareNumbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      const char* as = a.value_type == BSON_TYPE_UTF8 ? a.value.v_utf8.str : a.value.v_symbol.symbol;
      size_t al = a.value_type == BSON_TYPE_UTF8 ? a.value.v_utf8.len : a.value.v_symbol.len;
      const char* bs = b.value_type == BSON_TYPE_UTF8 ? b.value.v_utf8.str : b.value.v_symbol.symbol;
      size_t bl = b.value_type == BSON_TYPE_UTF8 ? b.value.v_utf8.len : b.value.v_symbol.len;
      return CompareBytes(as, al, bs, bl);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return CompareDocuments(a.value.v_doc.data, a.value.v_doc.data_len, b.value.v_doc.data, b.value.v_doc.data_len);
    case BSON_TYPE_BINARY: {
      // Binary data is ordered by length, then subtype, then content, so a short value sorts
      // before a longer one whatever its bytes. The memcmp below also depends on the lengths being
      // equal.
      if (a.value.v_binary.data_len != b.value.v_binary.data_len)
        return a.value.v_binary.data_len < b.value.v_binary.data_len ? -1 : 1;
      if (a.value.v_binary.subtype != b.value.v_binary.subtype)
        return a.value.v_binary.subtype < b.value.v_binary.subtype ? -1 : 1;
      int c = memcmp(a.value.v_binary.data, b.value.v_binary.data, a.value.v_binary.data_len);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_OID: {
      int c = memcmp(a.value.v_oid.bytes, b.value.v_oid.bytes, 12);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_BOOL: return a.value.v_bool == b.value.v_bool ? 0 : (a.value.v_bool ? 1 : -1);
    case BSON_TYPE_DATE_TIME: {
      int64_t x = a.value.v_datetime, y = b.value.v_datetime;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case BSON_TYPE_TIMESTAMP: {
      // The seconds fill the high 32 bits, so the increment only breaks ties: (1, 5) becomes
      // 4294967301 and stays below (2, 0), which becomes 8589934592.
      uint64_t x = (uint64_t(a.value.v_timestamp.timestamp) << 32) | a.value.v_timestamp.increment;
      uint64_t y = (uint64_t(b.value.v_timestamp.timestamp) << 32) | b.value.v_timestamp.increment;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case BSON_TYPE_REGEX: {
      int c = strcmp(a.value.v_regex.regex, b.value.v_regex.regex);
      if (!c) c = strcmp(a.value.v_regex.options, b.value.v_regex.options);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_CODE:
      return CompareBytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code, b.value.v_code.code_len);
    case BSON_TYPE_CODEWSCOPE:
      return CompareBytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len, b.value.v_codewscope.code,
                          b.value.v_codewscope.code_len);
    case BSON_TYPE_DBPOINTER: {
      int c = CompareBytes(a.value.v_dbpointer.collection, a.value.v_dbpointer.collection_len,
                           b.value.v_dbpointer.collection, b.value.v_dbpointer.collection_len);
      if (c) return c;
      c = memcmp(a.value.v_dbpointer.oid.bytes, b.value.v_dbpointer.oid.bytes, 12);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return 0;  // null, undefined, minKey, maxKey: one value each
  }
}

namespace {

void AppendRaw(std::string* out, const void* data, size_t len) { out->append(static_cast<const char*>(data), len); }

// Lengths go out as four bytes in the machine's own order, so keys are for testing equality and do
// not sort the way CompareValues does.
void AppendLength(std::string* out, uint32_t len) { AppendRaw(out, &len, sizeof len); }

// Writes each field as name length, name and value key, then a closing zero byte. Field order is
// part of the key, so {a: 1, b: 2} and {b: 2, a: 1} differ, as they do in CompareDocuments. Array
// elements are written with their index names.
void AppendDocumentKey(const uint8_t* data, uint32_t len, std::string* out) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return;
  while (bson_iter_next(&it)) {
    uint32_t key_len = bson_iter_key_len(&it);
    AppendLength(out, key_len);
    AppendRaw(out, bson_iter_key(&it), key_len);
    AppendIndexKey(*bson_iter_value(&it), out);
  }
  out->push_back('\0');
}

}  // namespace

// Each key starts with a tag byte that keeps the kinds apart; variable-length strings, binary data
// and code carry their length before the bytes. Nested values are appended to the same buffer, so
// nothing already in `out` may be cleared here.
void AppendIndexKey(const bson_value_t& v, std::string* out) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128: {
      if (v.value_type == BSON_TYPE_INT32 || v.value_type == BSON_TYPE_INT64) {
        int64_t n = v.value_type == BSON_TYPE_INT32 ? v.value.v_int32 : v.value.v_int64;
        // Both integer widths are widened to eight bytes first, so int32 5 and int64 5 give the
        // same key.
        out->push_back('N');
        AppendRaw(out, &n, sizeof n);
        return;
      }
      long double x = NumberOf(v);
      // NaN can have many bit patterns; one bare tag makes them all the same key, matching
      // CompareNumbers, where NaN equals itself.
      if (std::isnan(x)) {
        out->push_back('n');
        return;
      }
      // An integral double is the same key as the integer it equals.
      if (x == std::floor(x) && x >= -9223372036854775808.0L && x < 9223372036854775808.0L) {
        // The range test makes this cast valid: the upper bound is exclusive because 2^63 does not
        // fit an int64. Infinity passes the floor test but fails the range and goes on to 'D'.
        // Negative zero becomes plain 0 here and so shares its key.
        int64_t n = static_cast<int64_t>(x);
        out->push_back('N');
        AppendRaw(out, &n, sizeof n);
        return;
      }
      out->push_back('D');
      // The rest of the variable is padding with no defined content; including it could give equal
      // numbers different keys. Double 1.5 and decimal 1.5 meet here with the same bytes, while
      // double 0.1 and decimal 0.1 differ, since the double is only near 0.1.
      AppendRaw(out, &x, 10);  // the significant bytes of the x87 long double
      return;
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      const char* s = v.value_type == BSON_TYPE_UTF8 ? v.value.v_utf8.str : v.value.v_symbol.symbol;
      uint32_t len = v.value_type == BSON_TYPE_UTF8 ? v.value.v_utf8.len : v.value.v_symbol.len;
      // Strings and symbols share a tag because they also compare as one type.
      out->push_back('S');
      AppendLength(out, len);
      AppendRaw(out, s, len);
      return;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      out->push_back(v.value_type == BSON_TYPE_DOCUMENT ? 'O' : 'A');
      AppendDocumentKey(v.value.v_doc.data, v.value.v_doc.data_len, out);
      return;
    case BSON_TYPE_BINARY:
      out->push_back('B');
      out->push_back(static_cast<char>(v.value.v_binary.subtype));
      AppendLength(out, v.value.v_binary.data_len);
      AppendRaw(out, v.value.v_binary.data, v.value.v_binary.data_len);
      return;
    case BSON_TYPE_OID:
      out->push_back('I');
      AppendRaw(out, v.value.v_oid.bytes, 12);
      return;
    case BSON_TYPE_BOOL: out->push_back(v.value.v_bool ? 'T' : 'F'); return;
    case BSON_TYPE_DATE_TIME:
      out->push_back('d');
      AppendRaw(out, &v.value.v_datetime, sizeof v.value.v_datetime);
      return;
    case BSON_TYPE_TIMESTAMP:
      out->push_back('t');
      AppendRaw(out, &v.value.v_timestamp.timestamp, 4);
      AppendRaw(out, &v.value.v_timestamp.increment, 4);
      return;
    case BSON_TYPE_REGEX:
      // Pattern and options are C strings, so a zero byte can end each. Without it, pattern "a"
      // with options "bi" and pattern "ab" with options "i" would give the same key.
      out->push_back('R');
      out->append(v.value.v_regex.regex);
      out->push_back('\0');
      out->append(v.value.v_regex.options);
      out->push_back('\0');
      return;
    case BSON_TYPE_CODE:
      out->push_back('C');
      AppendLength(out, v.value.v_code.code_len);
      AppendRaw(out, v.value.v_code.code, v.value.v_code.code_len);
      return;
    case BSON_TYPE_CODEWSCOPE:
      out->push_back('W');
      AppendLength(out, v.value.v_codewscope.code_len);
      AppendRaw(out, v.value.v_codewscope.code, v.value.v_codewscope.code_len);
      AppendDocumentKey(v.value.v_codewscope.scope_data, v.value.v_codewscope.scope_len, out);
      return;
    case BSON_TYPE_DBPOINTER:
      out->push_back('P');
      AppendLength(out, v.value.v_dbpointer.collection_len);
      AppendRaw(out, v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len);
      AppendRaw(out, v.value.v_dbpointer.oid.bytes, 12);
      return;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    // These three share one key, although CompareValues places null above undefined.
    case BSON_TYPE_EOD: out->push_back('z'); return;
    case BSON_TYPE_MINKEY: out->push_back('<'); return;
    case BSON_TYPE_MAXKEY: out->push_back('>'); return;
  }
}

std::string IndexKey(const bson_value_t& value) {
  std::string key;
  AppendIndexKey(value, &key);
  return key;
}

namespace {

// Declared ahead because AppendShell and AppendShellDocument call each other for nested values.
void AppendShellDocument(const uint8_t* data, uint32_t len, bool array, std::string* out);

void AppendShell(const bson_value_t& v, std::string* out) {
  char buf[64];
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      if (std::isnan(d)) {
        out->append("nan.0");
      } else if (std::isinf(d)) {
        out->append(d > 0 ? "inf.0" : "-inf.0");
      } else if (d == std::floor(d) && std::fabs(d) < 1e15) {
        // Whole doubles keep one decimal so they can be told from integers: 3.0 prints as "3.0",
        // int32 3 as "3". The 1e15 limit also keeps the text well within `buf`.
        snprintf(buf, sizeof buf, "%.1f", d);
        out->append(buf);
      } else {
        // Seventeen significant digits identify a double exactly, at the price of longer text: 0.1
        // prints as 0.10000000000000001.
        snprintf(buf, sizeof buf, "%.17g", d);
        out->append(buf);
      }
      return;
    }
    case BSON_TYPE_INT32: out->append(std::to_string(v.value.v_int32)); return;
    case BSON_TYPE_INT64: out->append(std::to_string(v.value.v_int64)); return;
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      out->append("NumberDecimal(\"").append(text).append("\")");
      return;
    }
    case BSON_TYPE_UTF8:
      out->push_back('"');
      out->append(v.value.v_utf8.str, v.value.v_utf8.len);
      out->push_back('"');
      return;
    case BSON_TYPE_SYMBOL:
      out->push_back('"');
      out->append(v.value.v_symbol.symbol, v.value.v_symbol.len);
      out->push_back('"');
      return;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      AppendShellDocument(v.value.v_doc.data, v.value.v_doc.data_len, v.value_type == BSON_TYPE_ARRAY, out);
      return;
    case BSON_TYPE_BINARY: {
      out->append("BinData(").append(std::to_string(v.value.v_binary.subtype)).append(", ");
      for (uint32_t i = 0; i < v.value.v_binary.data_len; ++i) {
        // Two uppercase digits per byte with no separator: bytes 10 and 255 print as "0AFF".
        snprintf(buf, sizeof buf, "%02X", v.value.v_binary.data[i]);
        out->append(buf);
      }
      out->push_back(')');
      return;
    }
    case BSON_TYPE_OID: {
      // Twenty-four hex digits for the twelve bytes, plus the terminator.
      char hex[25];
      bson_oid_to_string(&v.value.v_oid, hex);
      out->append("ObjectId('").append(hex).append("')");
      return;
    }
    case BSON_TYPE_BOOL: out->append(v.value.v_bool ? "true" : "false"); return;
    case BSON_TYPE_DATE_TIME: out->append("new Date(").append(std::to_string(v.value.v_datetime)).append(")"); return;
    case BSON_TYPE_TIMESTAMP:
      snprintf(buf, sizeof buf, "Timestamp(%u, %u)", v.value.v_timestamp.timestamp, v.value.v_timestamp.increment);
      out->append(buf);
      return;
    case BSON_TYPE_REGEX:
      out->append("/").append(v.value.v_regex.regex).append("/").append(v.value.v_regex.options);
      return;
    case BSON_TYPE_NULL: out->append("null"); return;
    case BSON_TYPE_UNDEFINED: out->append("undefined"); return;
    case BSON_TYPE_MINKEY: out->append("MinKey"); return;
    case BSON_TYPE_MAXKEY: out->append("MaxKey"); return;
    case BSON_TYPE_CODE: out->append(v.value.v_code.code, v.value.v_code.code_len); return;
    case BSON_TYPE_CODEWSCOPE: out->append(v.value.v_codewscope.code, v.value.v_codewscope.code_len); return;
    case BSON_TYPE_DBPOINTER: out->append("DBPointer"); return;
    case BSON_TYPE_EOD: return;
  }
}

void AppendShellDocument(const uint8_t* data, uint32_t len, bool array, std::string* out) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) {
    out->append(array ? "[]" : "{}");
    return;
  }
  bool first = true;
  out->append(array ? "[" : "{");
  while (bson_iter_next(&it)) {
    out->append(first ? " " : ", ");
    first = false;
    // The index names of array elements are left out.
    if (!array) out->append(bson_iter_key(&it)).append(": ");
    AppendShell(*bson_iter_value(&it), out);
  }
  // `first` still set means no element was written, which gives "{}" or "[]" without inner spaces;
  // otherwise the result looks like "{ a: 1, b: 2 }" or "[ 1, 2 ]".
  out->append(first ? (array ? "]" : "}") : (array ? " ]" : " }"));
}

}  // namespace

std::string ShellString(const bson_value_t& value) {
  std::string out;
  AppendShell(value, &out);
  return out;
}

std::string ShellString(const bson_t* doc) {
  std::string out;
  AppendShellDocument(bson_get_data(doc), doc->len, false, &out);
  return out;
}

// Yields one part more than there are dots, so the result is never empty: "a.b" gives "a" and "b",
// "a." gives "a" and an empty part, and an empty path gives one empty part.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    size_t dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path = path.substr(dot + 1);
  }
  return parts;
}

// Follows a dotted path one document level at a time. It does not step into arrays, so "a.0" fails
// when `a` is an array. On success *out is a shallow value pointing into `doc`; on failure it is
// left untouched.
bool LookupPath(const bson_t* doc, std::string_view path, bson_value_t* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  for (;;) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    // The length is passed because `part` is a slice of the path with no terminator of its own. If
    // a name occurs twice, the first field wins.
    if (!bson_iter_find_w_len(&it, part.data(), static_cast<int>(part.size()))) return false;
    if (dot == std::string_view::npos) {
      *out = *bson_iter_value(&it);
      return true;
    }
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) return false;
    bson_iter_t child;
    if (!bson_iter_recurse(&it, &child)) return false;
    it = child;
    path = path.substr(dot + 1);
  }
}

bson_value_t ValueOf(const bson_iter_t* iter) {
  // bson_iter_value stores its result inside the iterator, so a copy keeps the caller's const one
  // unchanged. Pointers in the returned value lead to the document's data, not to this local copy.
  bson_iter_t copy = *iter;
  return *bson_iter_value(&copy);
}

// Accepts any numeric type and drops fractions toward zero: 2.9 gives 2 and -2.9 gives -2. When it
// returns false, *out keeps its old value.
bool ReadInt64(const bson_iter_t* iter, int64_t* out) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_INT32: *out = bson_iter_int32(iter); return true;
    case BSON_TYPE_INT64: *out = bson_iter_int64(iter); return true;
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(iter);
      // The limit lies a little below 2^63 (about 9.223e18), so the cast cannot overflow. NaN and
      // the infinities are refused by isfinite.
      if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    case BSON_TYPE_DECIMAL128: {
      long double x = NumberOf(ValueOf(iter));
      if (!std::isfinite(x) || x > 9.2e18L || x < -9.2e18L) return false;
      *out = static_cast<int64_t>(x);
      return true;
    }
    default: return false;
  }
}

// Large integers may round on the way to double: 9007199254740993 becomes 9007199254740992. Other
// types return false and leave *out alone.
bool ReadDouble(const bson_iter_t* iter, double* out) {
  if (!IsNumber(bson_iter_type(iter))) return false;
  *out = static_cast<double>(NumberOf(ValueOf(iter)));
  return true;
}

bool ReadTruth(const bson_iter_t* iter) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_BOOL: return bson_iter_bool(iter);
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    // NaN counts as true, since it is unequal to zero; negative zero counts as false.
    case BSON_TYPE_DECIMAL128: return NumberOf(ValueOf(iter)) != 0;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_EOD: return false;
    // Everything else is true whatever it holds, including empty strings, documents and arrays.
    default: return true;
  }
}

// Arrays are accepted because BSON stores them as documents with index names. *out borrows the
// bytes, so it is valid only as long as they are; false also covers data that bson_init_static
// rejects.
bool ViewDocument(const bson_value_t& value, bson_t* out) {
  if (value.value_type != BSON_TYPE_DOCUMENT && value.value_type != BSON_TYPE_ARRAY) return false;
  return bson_init_static(out, value.value.v_doc.data, value.value.v_doc.data_len);
}

bool ViewIterDocument(const bson_iter_t* iter, bson_t* out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(iter) && !BSON_ITER_HOLDS_ARRAY(iter)) return false;
  return ViewDocument(ValueOf(iter), out);
}

bool ViewDocumentField(const bson_t* doc, const char* field, bson_t* out) {
  bson_iter_t it;
  // The order matters: the iterator may be inspected only once the field is found. An array under
  // this name is refused here, though ViewIterDocument would take it.
  return bson_iter_init_find(&it, doc, field) && BSON_ITER_HOLDS_DOCUMENT(&it) && ViewIterDocument(&it, out);
}

// The counterpart for arrays: a missing field, or one of another type, even a document, returns
// false.
bool ViewArrayField(const bson_t* doc, const char* field, bson_t* out) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, field) && BSON_ITER_HOLDS_ARRAY(&it) && ViewIterDocument(&it, out);
}

// Takes only UTF-8 strings, not symbols. Unlike the number readers, it clears *out on failure. The
// view has an explicit length, may contain zero bytes and points into the document.
bool ReadString(const bson_iter_t* iter, std::string_view* out) {
  if (!BSON_ITER_HOLDS_UTF8(iter)) {
    *out = {};
    return false;
  }
  uint32_t len = 0;
  const char* s = bson_iter_utf8(iter, &len);
  *out = std::string_view(s, len);
  return true;
}

}  // namespace testbed::mongod
