/*
 * Holds BSON values in a tagged union and converts them from and to libbson's bytes. Reading walks
 * the elements with a bson_iter_t and builds Values and Documents recursively; a shallow read
 * leaves nested documents and arrays as pointers into the source bytes, which ReadPart parses one
 * level at a time. Those bytes and the deferred error must therefore outlive the unread values and
 * their copies. Writing recurses through AppendMembers, AppendValue and AppendArray, and passes
 * unread parts on as raw bytes. Both directions count nesting from 1 at the top document.
 */
#include "common/document.h"

#include <cstring>
#include <new>
#include <utility>

namespace common {

namespace {

// What AsObjectId and AsDecimal128 refer to when the value holds none. They live at namespace
// scope because those methods return references.
const bson_oid_t kZeroOid = {};
const bson_decimal128_t kZeroDecimal = {};

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// libbson takes lengths as int; anything longer cannot be a BSON string.
bool FitsInt(size_t n) { return n < static_cast<size_t>(INT32_MAX); }

}  // namespace

// ---- Value ----

Value Value::Double(double v) {
  Value out(ValueKind::kDouble);
  out.u_.d = v;
  return out;
}

Value Value::Int32(int32_t v) {
  Value out(ValueKind::kInt32);
  out.u_.i32 = v;
  return out;
}

Value Value::Int64(int64_t v) {
  Value out(ValueKind::kInt64);
  out.u_.i64 = v;
  return out;
}

Value Value::Bool(bool v) {
  Value out(ValueKind::kBool);
  out.u_.b = v;
  return out;
}

Value Value::Date(int64_t millis) {
  Value out(ValueKind::kDate);
  out.u_.i64 = millis;
  return out;
}

Value Value::Timestamp(uint32_t seconds, uint32_t ordinal) {
  Value out(ValueKind::kTimestamp);
  out.u_.ts.seconds = seconds;
  out.u_.ts.ordinal = ordinal;
  return out;
}

Value Value::ObjectId(const bson_oid_t& oid) {
  Value out(ValueKind::kObjectId);
  out.u_.oid = oid;
  return out;
}

Value Value::Decimal128(const bson_decimal128_t& dec) {
  Value out(ValueKind::kDecimal128);
  out.u_.dec = dec;
  return out;
}

Value Value::String(std::string_view text) {
  Value out(ValueKind::kString);
  // The union holds no string yet, so one is constructed in place; plain assignment would act on
  // an object that was never built. Destroy() later runs the destructor that matches the kind.
  new (&out.u_.str) std::string(text);
  return out;
}

Value Value::Symbol(std::string_view text) {
  Value out(ValueKind::kSymbol);
  new (&out.u_.str) std::string(text);
  return out;
}

Value Value::Code(std::string_view code) {
  Value out(ValueKind::kCode);
  new (&out.u_.str) std::string(code);
  return out;
}

Value Value::CodeWithScope(std::string_view code, Document scope) {
  Value out(ValueKind::kCodeWithScope);
  // Code and scope sit together behind one pointer, so the union needs room for a pointer and not
  // for a string plus a document. Regex and DbPointer do the same.
  new (&out.u_.codewscope)
      std::unique_ptr<CodeWithScopeParts>(new CodeWithScopeParts{std::string(code), std::move(scope)});
  return out;
}

Value Value::Binary(uint8_t subtype, std::string_view bytes) {
  Value out(ValueKind::kBinary);
  // The subtype is kept beside the union, not in it, which is why CopyFrom and MoveFrom carry it
  // over separately.
  out.subtype_ = subtype;
  new (&out.u_.str) std::string(bytes);
  return out;
}

Value Value::Regex(std::string_view pattern, std::string_view options) {
  Value out(ValueKind::kRegex);
  new (&out.u_.regex) std::unique_ptr<RegexParts>(new RegexParts{std::string(pattern), std::string(options)});
  return out;
}

Value Value::DbPointer(std::string_view collection, const bson_oid_t& oid) {
  Value out(ValueKind::kDbPointer);
  new (&out.u_.dbpointer) std::unique_ptr<DbPointerParts>(new DbPointerParts{std::string(collection), oid});
  return out;
}

Value Value::Doc(Document doc) {
  Value out(ValueKind::kDocument);
  new (&out.u_.doc) Document(std::move(doc));
  return out;
}

Value Value::Arr(Array array) {
  Value out(ValueKind::kArray);
  new (&out.u_.arr) Array(std::move(array));
  return out;
}

Value Value::Opaque(std::shared_ptr<const OpaqueScriptValue> value) {
  Value out(ValueKind::kOpaque);
  // Copies of this value share one script object, and operator== compares the pointers, not what
  // they point to.
  new (&out.u_.opaque) std::shared_ptr<const OpaqueScriptValue>(std::move(value));
  return out;
}

// Ends the life of whichever union member the kind names and leaves a null, so a second call does
// nothing. The unread case must come first: the kind then says document or array although the
// union holds just an UnreadPart, and running ~Document or ~vector on that would corrupt memory.
void Value::Destroy() noexcept {
  if (unread_) {
    // Nothing is owned yet.
    unread_ = false;
    kind_ = ValueKind::kNull;
    return;
  }
  switch (kind_) {
    case ValueKind::kString:
    case ValueKind::kSymbol:
    case ValueKind::kCode:
    case ValueKind::kBinary: u_.str.~basic_string(); break;
    case ValueKind::kDocument: u_.doc.~Document(); break;
    case ValueKind::kArray: u_.arr.~vector(); break;
    case ValueKind::kRegex: u_.regex.~unique_ptr(); break;
    case ValueKind::kDbPointer: u_.dbpointer.~unique_ptr(); break;
    case ValueKind::kCodeWithScope: u_.codewscope.~unique_ptr(); break;
    case ValueKind::kOpaque: u_.opaque.~shared_ptr(); break;
    default: break;
  }
  kind_ = ValueKind::kNull;
}

// Expects a target that owns nothing and is not unread, as after construction or Destroy():
// placement new would leak a member that is still alive.
void Value::CopyFrom(const Value& other) {
  subtype_ = other.subtype_;
  if (other.unread_) {
    // The copy points at the same source bytes and the same deferred error as the original. Either
    // one can be read later without changing the other.
    u_.unread = other.u_.unread;
    unread_ = true;
    kind_ = other.kind_;
    return;
  }
  switch (other.kind_) {
    case ValueKind::kString:
    case ValueKind::kSymbol:
    case ValueKind::kCode:
    case ValueKind::kBinary: new (&u_.str) std::string(other.u_.str); break;
    case ValueKind::kDocument: new (&u_.doc) Document(other.u_.doc); break;
    case ValueKind::kArray: new (&u_.arr) Array(other.u_.arr); break;
    // A unique_ptr cannot be copied, so the parts are cloned and the two values stay independent.
    case ValueKind::kRegex: new (&u_.regex) std::unique_ptr<RegexParts>(new RegexParts(*other.u_.regex)); break;
    case ValueKind::kDbPointer:
      new (&u_.dbpointer) std::unique_ptr<DbPointerParts>(new DbPointerParts(*other.u_.dbpointer));
      break;
    case ValueKind::kCodeWithScope:
      new (&u_.codewscope) std::unique_ptr<CodeWithScopeParts>(new CodeWithScopeParts(*other.u_.codewscope));
      break;
    case ValueKind::kOpaque: new (&u_.opaque) std::shared_ptr<const OpaqueScriptValue>(other.u_.opaque); break;
    default:
      // Every other kind is plain bytes.
      std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof(u_));
      break;
  }
  // Set last: if a copy above throws, this value stays a valid null.
  kind_ = other.kind_;
}

// Has the same precondition as CopyFrom: the target owns nothing. Afterwards `other` is a null,
// not merely a value with an emptied string or document in it.
void Value::MoveFrom(Value&& other) noexcept {
  subtype_ = other.subtype_;
  if (other.unread_) {
    u_.unread = other.u_.unread;
    unread_ = true;
    kind_ = other.kind_;
    // Frees nothing here; it clears the unread flag and turns `other` into a null.
    other.Destroy();
    return;
  }
  switch (other.kind_) {
    case ValueKind::kString:
    case ValueKind::kSymbol:
    case ValueKind::kCode:
    case ValueKind::kBinary: new (&u_.str) std::string(std::move(other.u_.str)); break;
    case ValueKind::kDocument: new (&u_.doc) Document(std::move(other.u_.doc)); break;
    case ValueKind::kArray: new (&u_.arr) Array(std::move(other.u_.arr)); break;
    case ValueKind::kRegex: new (&u_.regex) std::unique_ptr<RegexParts>(std::move(other.u_.regex)); break;
    case ValueKind::kDbPointer:
      new (&u_.dbpointer) std::unique_ptr<DbPointerParts>(std::move(other.u_.dbpointer));
      break;
    case ValueKind::kCodeWithScope:
      new (&u_.codewscope) std::unique_ptr<CodeWithScopeParts>(std::move(other.u_.codewscope));
      break;
    case ValueKind::kOpaque:
      new (&u_.opaque) std::shared_ptr<const OpaqueScriptValue>(std::move(other.u_.opaque));
      break;
    default: std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof(u_)); break;
  }
  kind_ = other.kind_;
  // A moved-from string, vector or pointer is still a live object, so its destructor has to run
  // before `other` becomes null.
  other.Destroy();
}

Value::Value(const Value& other) : kind_(ValueKind::kNull) { CopyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    Value copy(other);
    // After this the value owns nothing, as MoveFrom requires. The copy was made beforehand, so if
    // copying throws, the old content is still in place.
    Destroy();
    MoveFrom(std::move(copy));
  }
  return *this;
}

Value::Value(Value&& other) noexcept : kind_(ValueKind::kNull) { MoveFrom(std::move(other)); }

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-move would destroy the content and then move from the resulting null.
  if (this == &other) return *this;
  // These kinds hold other Values, as in `v = std::move(child of v)`. A string or a number cannot
  // contain `other`, so the else branch spares the extra move.
  if (kind_ == ValueKind::kDocument || kind_ == ValueKind::kArray || kind_ == ValueKind::kCodeWithScope) {
    // `other` may live inside this value: take it out before destroying.
    Value taken(std::move(other));
    Destroy();
    MoveFrom(std::move(taken));
  } else {
    Destroy();
    MoveFrom(std::move(other));
  }
  return *this;
}

// Packs the seconds into the high 32 bits and the ordinal into the low ones, so seconds 1 and
// ordinal 2 give 4294967298. The shift is done unsigned; seconds from 2^31 on come out as a
// negative number. Other kinds answer 0, which Timestamp(0, 0) does too.
int64_t Value::TimestampValue() const {
  if (kind_ != ValueKind::kTimestamp) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(u_.ts.seconds) << 32) | u_.ts.ordinal);
}

// For kinds without an id the reference is to the shared zero id. Otherwise it points into this
// value and ends with it.
const bson_oid_t& Value::AsObjectId() const {
  if (kind_ == ValueKind::kObjectId) return u_.oid;
  if (kind_ == ValueKind::kDbPointer) return u_.dbpointer->oid;
  return kZeroOid;
}

const bson_decimal128_t& Value::AsDecimal128() const { return kind_ == ValueKind::kDecimal128 ? u_.dec : kZeroDecimal; }

// The view points into this value and dies when it is changed or destroyed. Kinds without text
// answer an empty view, so the kind has to be checked to tell them from an empty string.
std::string_view Value::AsString() const {
  switch (kind_) {
    case ValueKind::kString:
    case ValueKind::kSymbol:
    case ValueKind::kCode:
    case ValueKind::kBinary: return u_.str;
    case ValueKind::kCodeWithScope: return u_.codewscope->code;
    case ValueKind::kRegex: return u_.regex->pattern;
    case ValueKind::kDbPointer: return u_.dbpointer->collection;
    default: return {};
  }
}

std::string_view Value::RegexOptions() const {
  return kind_ == ValueKind::kRegex ? std::string_view(u_.regex->options) : std::string_view();
}

Document* Value::Scope() { return kind_ == ValueKind::kCodeWithScope ? &u_.codewscope->scope : nullptr; }

const Document* Value::Scope() const { return kind_ == ValueKind::kCodeWithScope ? &u_.codewscope->scope : nullptr; }

// Kinds are compared first and numbers are not converted: Int32(1) and Int64(1) differ.
bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    // Compares bits, not numbers: a NaN equals a NaN of the same bits, while 0.0 and -0.0 differ.
    case ValueKind::kDouble: return std::memcmp(&u_.d, &other.u_.d, sizeof(double)) == 0;
    case ValueKind::kInt32: return u_.i32 == other.u_.i32;
    case ValueKind::kInt64:
    case ValueKind::kDate: return u_.i64 == other.u_.i64;
    case ValueKind::kBool: return u_.b == other.u_.b;
    case ValueKind::kTimestamp: return u_.ts.seconds == other.u_.ts.seconds && u_.ts.ordinal == other.u_.ts.ordinal;
    case ValueKind::kObjectId: return std::memcmp(u_.oid.bytes, other.u_.oid.bytes, sizeof(u_.oid.bytes)) == 0;
    // Also a comparison of bits: 1.0 and 1.00 are the same number with different exponents, hence
    // unequal here.
    case ValueKind::kDecimal128: return u_.dec.low == other.u_.dec.low && u_.dec.high == other.u_.dec.high;
    case ValueKind::kString:
    case ValueKind::kSymbol:
    case ValueKind::kCode: return u_.str == other.u_.str;
    case ValueKind::kBinary: return subtype_ == other.subtype_ && u_.str == other.u_.str;
    // Either side may still be unread, with no Document in its union, so the members are reached
    // through the accessor and not through u_.doc. The same goes for arrays.
    case ValueKind::kDocument: return *AsDocument() == *other.AsDocument();
    case ValueKind::kArray: return *AsArray() == *other.AsArray();
    case ValueKind::kRegex:
      return u_.regex->pattern == other.u_.regex->pattern && u_.regex->options == other.u_.regex->options;
    case ValueKind::kDbPointer:
      return u_.dbpointer->collection == other.u_.dbpointer->collection &&
             std::memcmp(u_.dbpointer->oid.bytes, other.u_.dbpointer->oid.bytes, 12) == 0;
    case ValueKind::kCodeWithScope:
      return u_.codewscope->code == other.u_.codewscope->code && u_.codewscope->scope == other.u_.codewscope->scope;
    case ValueKind::kOpaque: return u_.opaque == other.u_.opaque;
    default:  // null, undefined, min key, max key
      return true;
  }
}

// ---- Reading BSON ----

namespace {

// With `deferred_error` set, embedded documents and arrays are left unread
// (FromBsonShallow).
Status ReadDocument(const uint8_t* data, size_t len, int depth, Document* out, Status* deferred_error = nullptr);
Status ReadArray(const uint8_t* data, size_t len, int depth, Array* out, Status* deferred_error = nullptr);

// libbson checks each element against its parent's bounds, but not that a
// nested document is itself well-formed; this check closes that gap.
bool NestedWellFormed(const uint8_t* data, size_t len) {
  // The smallest BSON document has 5 bytes, a 4-byte length and the closing NUL. Testing the
  // length first also keeps data[len - 1] in range.
  if (len < 5 || data[len - 1] != 0) return false;
  uint32_t declared;
  // Copied out because the bytes need not be aligned for a uint32_t; the length is stored
  // little-endian.
  std::memcpy(&declared, data, 4);
  return BSON_UINT32_FROM_LE(declared) == len;
}

}  // namespace

// Converts one libbson value into *out. `depth` is the level of the document or array that holds
// the value, so nested ones are read at depth + 1. The first switch deals with doubles, strings
// and parts to be left unread; what it breaks out of is handled by the second. After an error *out
// may hold a partly read value.
Status ReadValueAt(const bson_value_t& v, int depth, Status* deferred_error, Value* out) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE: *out = Value::Double(v.value.v_double); return Status();
    case BSON_TYPE_UTF8:
      *out = Value::String(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len));
      return Status();
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      // With nowhere to put a later error the part must be read now, which the second switch does.
      if (!deferred_error) break;
      *out = Value::Unread(v.value_type == BSON_TYPE_DOCUMENT ? ValueKind::kDocument : ValueKind::kArray,
                           v.value.v_doc.data, v.value.v_doc.data_len, depth + 1, deferred_error);
      return Status();
    default: break;
  }
  switch (v.value_type) {
    case BSON_TYPE_DOCUMENT:
      // Read in place; a failure leaves a partial document the caller drops.
      *out = Value::Doc(Document());
      // No deferred error is passed on, so the whole subtree is read before this returns.
      return ReadDocument(v.value.v_doc.data, v.value.v_doc.data_len, depth + 1, out->AsDocument());
    case BSON_TYPE_ARRAY:
      *out = Value::Arr(Array());
      return ReadArray(v.value.v_doc.data, v.value.v_doc.data_len, depth + 1, out->AsArray());
    case BSON_TYPE_BINARY:
      *out = Value::Binary(
          static_cast<uint8_t>(v.value.v_binary.subtype),
          std::string_view(reinterpret_cast<const char*>(v.value.v_binary.data), v.value.v_binary.data_len));
      return Status();
    case BSON_TYPE_UNDEFINED: *out = Value::Undefined(); return Status();
    case BSON_TYPE_OID: *out = Value::ObjectId(v.value.v_oid); return Status();
    case BSON_TYPE_BOOL: *out = Value::Bool(v.value.v_bool); return Status();
    case BSON_TYPE_DATE_TIME: *out = Value::Date(v.value.v_datetime); return Status();
    case BSON_TYPE_NULL: *out = Value::Null(); return Status();
    case BSON_TYPE_REGEX:
      *out = Value::Regex(v.value.v_regex.regex ? v.value.v_regex.regex : "",
                          v.value.v_regex.options ? v.value.v_regex.options : "");
      return Status();
    case BSON_TYPE_DBPOINTER:
      *out = Value::DbPointer(std::string_view(v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len),
                              v.value.v_dbpointer.oid);
      return Status();
    case BSON_TYPE_CODE:
      *out = Value::Code(std::string_view(v.value.v_code.code, v.value.v_code.code_len));
      return Status();
    case BSON_TYPE_SYMBOL:
      *out = Value::Symbol(std::string_view(v.value.v_symbol.symbol, v.value.v_symbol.len));
      return Status();
    case BSON_TYPE_CODEWSCOPE: {
      // libbson does not check that the code's string ends in its NUL.
      if (v.value.v_codewscope.code[v.value.v_codewscope.code_len] != '\0')
        return Status::Error("corrupt BSON: code without its terminating NUL");
      Document scope;
      // The scope is read in full even during a shallow read. It goes into a local first, so a
      // failure leaves *out as it was.
      Status read = ReadDocument(v.value.v_codewscope.scope_data, v.value.v_codewscope.scope_len, depth + 1, &scope);
      if (!read.ok()) return read;
      *out = Value::CodeWithScope(std::string_view(v.value.v_codewscope.code, v.value.v_codewscope.code_len),
                                  std::move(scope));
      return Status();
    }
    case BSON_TYPE_INT32: *out = Value::Int32(v.value.v_int32); return Status();
    case BSON_TYPE_TIMESTAMP:
      *out = Value::Timestamp(v.value.v_timestamp.timestamp, v.value.v_timestamp.increment);
      return Status();
    case BSON_TYPE_INT64: *out = Value::Int64(v.value.v_int64); return Status();
    case BSON_TYPE_DECIMAL128: *out = Value::Decimal128(v.value.v_decimal128); return Status();
    case BSON_TYPE_MAXKEY: *out = Value::MaxKey(); return Status();
    case BSON_TYPE_MINKEY: *out = Value::MinKey(); return Status();
    default: return Status::Error("corrupt BSON: unknown element type");
  }
}

namespace {

Status ReadValue(const bson_value_t& v, int depth, Value* out) { return ReadValueAt(v, depth, nullptr, out); }

// Calls `each(key, value)` for every element; an error on corrupt BSON
// (each answering an error stops the walk and is passed on).
template <class Each>
Status ForEachElement(const uint8_t* data, size_t len, int depth, Each each) {
  // Checked on entry, before a byte is looked at, which bounds the recursion on hostile nesting.
  // The top document has depth 1, so one at exactly kMaxNestingDepth still passes.
  if (depth > kMaxNestingDepth)
    return Status::Error("nested more than " + std::to_string(kMaxNestingDepth) + " levels deep");
  bson_iter_t it;
  if (!NestedWellFormed(data, len) || !bson_iter_init_from_data(&it, data, len))
    return Status::Error("corrupt BSON: malformed document");
  while (bson_iter_next(&it)) {
    // The bson_value_t belongs to the iterator and is overwritten by the next step, so `each` must
    // copy what it keeps. Unread parts keep a pointer into `data`, which the iterator does not
    // own.
    if (Status read = each(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), *bson_iter_value(&it));
        !read.ok())
      return read;
  }
  // bson_iter_next answers false at the end of the document and also on a corrupt element; a
  // non-zero err_off tells the second case from the first.
  if (it.err_off != 0) return Status::Error("corrupt BSON at byte " + std::to_string(it.err_off));
  return Status();
}

Status ReadDocument(const uint8_t* data, size_t len, int depth, Document* out, Status* deferred_error) {
  return ForEachElement(data, len, depth, [&](std::string_view key, const bson_value_t& v) {
    // Keys stay as read, duplicates included, so the round trip is exact.
    // The value is read in its place, to spare moving it there.
    return ReadValueAt(v, depth, deferred_error, &out->Append(key, Value()));
  });
}

// The stored keys of the elements are ignored and their order alone counts. AppendArray numbers
// them afresh from 0, so odd keys such as "5", "7" become "0", "1" after a round trip through a
// read array.
Status ReadArray(const uint8_t* data, size_t len, int depth, Array* out, Status* deferred_error) {
  return ForEachElement(data, len, depth, [&](std::string_view, const bson_value_t& v) {
    out->emplace_back();
    return ReadValueAt(v, depth, deferred_error, &out->back());
  });
}

// An unread part goes into BSON as the bytes it was read from.
bool AppendUnread(bson_t* out, std::string_view key, const Value& v) {
  const std::string_view bytes = v.UnreadBson();
  bson_t part;
  // A view over the borrowed bytes that needs no bson_destroy; the append below copies them into
  // `out`.
  if (!bson_init_static(&part, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  return v.kind() == ValueKind::kArray ? bson_append_array(out, k, kl, &part) : bson_append_document(out, k, kl, &part);
}

// ---- Writing BSON ----

Status TooLong(const char* what) { return Status::Error(std::string(what) + " is too long for BSON"); }

Status TooDeep() { return Status::Error("nested more than " + std::to_string(kMaxNestingDepth) + " levels deep"); }

Status TooLarge() { return Status::Error("the document grew beyond the largest size BSON allows"); }

// Texts that libbson takes as C strings.
Status CheckText(std::string_view text, const char* what) {
  // BSON ends keys and regular expression texts at the first NUL, so "a\0b" would come back as
  // "a".
  if (HasNul(text)) return Status::Error(std::string(what) + " holds a NUL byte, which BSON cannot carry");
  return FitsInt(text.size()) ? Status() : TooLong(what);
}

// BSON's string form: int32 length (terminator included), bytes, NUL.
void AppendLengthPrefixed(std::string_view text, std::string* out) {
  // "hi" becomes 03 00 00 00, 'h', 'i', 00: seven bytes, with a length of 3 because the NUL
  // counts.
  const uint32_t len = BSON_UINT32_TO_LE(static_cast<uint32_t>(text.size() + 1));
  out->append(reinterpret_cast<const char*>(&len), 4);
  out->append(text);
  out->push_back('\0');
}

// Appends one element from its value bytes, through a one-element document
// and bson_concat: libbson's typed appends take some texts as C strings
// (and rewrite regular expression options), which would lose bytes.
bool AppendRawElement(bson_t* out, bson_type_t type, std::string_view key, std::string_view value) {
  // The first four bytes are held open for the document's length, which is known once the type,
  // key, value and closing NUL are in. Key "a" with a 7-byte value makes 4 + 1 + 2 + 7 + 1 = 15
  // bytes. The key must hold no NUL, which AppendValue checks before it comes here.
  std::string element(4, '\0');
  element.push_back(static_cast<char>(type));
  element.append(key);
  element.push_back('\0');
  element.append(value);
  element.push_back('\0');
  const uint32_t len = BSON_UINT32_TO_LE(static_cast<uint32_t>(element.size()));
  std::memcpy(element.data(), &len, 4);
  bson_t single;
  if (!bson_init_static(&single, reinterpret_cast<const uint8_t*>(element.data()), element.size())) return false;
  // Copies the element to the end of `out`, so the local string may go away afterwards.
  return bson_concat(out, &single);
}

Status AppendArray(bson_t* out, std::string_view key, const Array& arr, int depth);
Status AppendMembers(bson_t* out, const Document& doc, int depth);

// Writes one element at the end of `out`, with `depth` the level of the document being written to.
// Kinds whose bytes libbson's typed appends might alter are put together by hand and go through
// AppendRawElement. When an error comes back, elements appended earlier remain in `out`, so a
// caller should drop it or expect a partial document.
Status AppendValue(bson_t* out, std::string_view key, const Value& v, int depth) {
  if (Status checked = CheckText(key, "a key"); !checked.ok()) return checked;
  // A string_view need not end in a NUL, so the key is passed with its length throughout.
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  // Comes before the switch so that an unread part is copied as bytes instead of being parsed just
  // to be written again.
  if (!v.UnreadBson().empty()) return AppendUnread(out, key, v) ? Status() : TooLarge();
  std::string_view text = v.AsString();
  bool ok = true;
  switch (v.kind()) {
    case ValueKind::kDouble: ok = bson_append_double(out, k, kl, v.AsDouble()); break;
    case ValueKind::kString:
      if (!FitsInt(text.size())) return TooLong("a string");
      // The explicit length keeps NUL bytes inside the string, which BSON strings may hold.
      ok = bson_append_utf8(out, k, kl, text.data(), static_cast<int>(text.size()));
      break;
    case ValueKind::kSymbol:
      if (!FitsInt(text.size())) return TooLong("a symbol");
      ok = bson_append_symbol(out, k, kl, text.data(), static_cast<int>(text.size()));
      break;
    case ValueKind::kDocument:
    case ValueKind::kOpaque: {
      // A script value has no BSON form; it becomes the empty document its
      // JSON form also is.
      if (depth >= kMaxNestingDepth) return TooDeep();
      bson_t child;
      if (!bson_append_document_begin(out, k, kl, &child)) break;
      // An opaque value has no document to walk, so the child stays empty.
      Status inner = v.AsDocument() ? AppendMembers(&child, *v.AsDocument(), depth + 1) : Status();
      // The child writes into the parent's buffer, and the parent cannot be used until the child
      // is ended. That is why this runs before the inner error is returned.
      ok = bson_append_document_end(out, &child);
      if (!inner.ok()) return inner;
      break;
    }
    case ValueKind::kArray:
      if (Status appended = AppendArray(out, key, *v.AsArray(), depth); !appended.ok()) return appended;
      break;
    case ValueKind::kBinary:
      if (!FitsInt(text.size() + 4)) return TooLong("a binary");
      ok = bson_append_binary(out, k, kl, static_cast<bson_subtype_t>(v.BinarySubtype()),
                              reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
      break;
    case ValueKind::kUndefined: ok = bson_append_undefined(out, k, kl); break;
    case ValueKind::kObjectId: ok = bson_append_oid(out, k, kl, &v.AsObjectId()); break;
    case ValueKind::kBool: ok = bson_append_bool(out, k, kl, v.AsBool()); break;
    case ValueKind::kDate: ok = bson_append_date_time(out, k, kl, v.AsDateMillis()); break;
    case ValueKind::kNull: ok = bson_append_null(out, k, kl); break;
    case ValueKind::kRegex: {
      // Pattern and options are C strings in BSON; the options are kept as
      // they were read (libbson's own append would sort and filter them).
      if (Status checked = CheckText(text, "a regular expression"); !checked.ok()) return checked;
      if (Status checked = CheckText(v.RegexOptions(), "a regular expression's options"); !checked.ok()) return checked;
      // Two C strings in a row: pattern "ab" with options "i" is 'a', 'b', 00, 'i', 00.
      std::string value(text);
      value.push_back('\0');
      value.append(v.RegexOptions());
      value.push_back('\0');
      ok = AppendRawElement(out, BSON_TYPE_REGEX, key, value);
      break;
    }
    case ValueKind::kDbPointer: {
      // Written raw: the namespace may hold any byte, as BSON strings do.
      if (!FitsInt(text.size() + 16)) return TooLong("a DB pointer's namespace");
      std::string value;
      AppendLengthPrefixed(text, &value);
      // The 12 raw id bytes follow the namespace: "db.c" takes 4 + 4 + 1 bytes, 21 with the id.
      value.append(reinterpret_cast<const char*>(v.AsObjectId().bytes), 12);
      ok = AppendRawElement(out, BSON_TYPE_DBPOINTER, key, value);
      break;
    }
    case ValueKind::kCode: {
      if (!FitsInt(text.size() + 4)) return TooLong("JavaScript code");
      std::string value;
      AppendLengthPrefixed(text, &value);
      ok = AppendRawElement(out, BSON_TYPE_CODE, key, value);
      break;
    }
    case ValueKind::kCodeWithScope: {
      // The scope is a document one level further down, so it falls under the same limit as a
      // nested document.
      if (depth >= kMaxNestingDepth) return TooDeep();
      // Built as a document of its own because its finished bytes are embedded in the value.
      // BsonDoc frees it on the early returns too.
      BsonDoc scope;
      if (Status appended = AppendMembers(scope.get(), *v.Scope(), depth + 1); !appended.ok()) return appended;
      if (!FitsInt(text.size() + scope.get()->len + 16)) return TooLong("JavaScript code");
      // Total length, the code as a string, the scope document.
      std::string value(4, '\0');
      AppendLengthPrefixed(text, &value);
      value.append(reinterpret_cast<const char*>(bson_get_data(scope.get())), scope.get()->len);
      // The total counts its own four bytes: code "x" with an empty scope is 4 + 6 + 5 = 15.
      const uint32_t total = BSON_UINT32_TO_LE(static_cast<uint32_t>(value.size()));
      std::memcpy(value.data(), &total, 4);
      ok = AppendRawElement(out, BSON_TYPE_CODEWSCOPE, key, value);
      break;
    }
    case ValueKind::kInt32: ok = bson_append_int32(out, k, kl, v.AsInt32()); break;
    case ValueKind::kTimestamp:
      ok = bson_append_timestamp(out, k, kl, v.TimestampSeconds(), v.TimestampOrdinal());
      break;
    case ValueKind::kInt64: ok = bson_append_int64(out, k, kl, v.AsInt64()); break;
    case ValueKind::kDecimal128: ok = bson_append_decimal128(out, k, kl, &v.AsDecimal128()); break;
    case ValueKind::kMaxKey: ok = bson_append_maxkey(out, k, kl); break;
    case ValueKind::kMinKey: ok = bson_append_minkey(out, k, kl); break;
  }
  return ok ? Status() : TooLarge();
}

Status AppendArray(bson_t* out, std::string_view key, const Array& arr, int depth) {
  // The array itself would sit at depth + 1, so this refuses the same nesting that ForEachElement
  // refuses on reading.
  if (depth >= kMaxNestingDepth) return TooDeep();
  bson_t child;
  if (!bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child)) return TooLarge();
  Status inner;
  char buf[16];
  for (size_t i = 0; i < arr.size() && inner.ok(); ++i) {
    const char* index_key;
    // BSON arrays are documents with the keys "0", "1" and so on. The key may point into `buf`, so
    // it holds for this round of the loop.
    size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &index_key, buf, sizeof buf);
    inner = AppendValue(&child, std::string_view(index_key, n), arr[i], depth + 1);
  }
  // Runs after a failed element as well, since the parent must get its buffer back before anyone
  // uses it.
  const bool ok = bson_append_array_end(out, &child);
  if (!inner.ok()) return inner;
  return ok ? Status() : TooLarge();
}

// Entries are written in stored order without looking for equal keys, so duplicates that were read
// are written again.
Status AppendMembers(bson_t* out, const Document& doc, int depth) {
  for (const Document::Entry& e : doc.entries()) {
    if (Status appended = AppendValue(out, e.key, e.value, depth); !appended.ok()) return appended;
  }
  return Status();
}

}  // namespace

Result<Value> Value::FromBsonValue(const bson_value_t& value) {
  Value out;
  // The value counts as an element of a top document at depth 1, so a document passed here is read
  // at depth 2.
  if (Status read = ReadValue(value, 1, &out); !read.ok()) return read;
  return out;
}

Status AppendValueToBson(bson_t* out, std::string_view key, const Value& value) {
  return AppendValue(out, key, value, 1);
}

// ---- Document ----

Result<Document> Document::FromBson(const bson_t* doc) {
  if (!doc) return Status::Error("no document");
  return FromBsonData(bson_get_data(doc), doc->len);
}

// Reads everything at once and copies it; the result keeps no pointer to `data`.
Result<Document> Document::FromBsonData(const uint8_t* data, size_t len) {
  Document out;
  if (Status read = ReadDocument(data, len, 1, &out); !read.ok()) return read;
  return out;
}

// Reads the top level now and leaves its documents and arrays unread. `doc` must stay alive and
// unchanged, and *deferred_error must stay valid, until those parts are read or dropped. Success
// here covers the top level alone; corruption further down shows up in *deferred_error when it is
// reached. With a null `deferred_error` the whole document is read at once.
Result<Document> Document::FromBsonShallow(const bson_t* doc, Status* deferred_error) {
  if (!doc) return Status::Error("no document");
  Document out;
  if (Status read = ReadDocument(bson_get_data(doc), doc->len, 1, &out, deferred_error); !read.ok()) return read;
  return out;
}

Value Value::Unread(ValueKind kind, const uint8_t* data, uint32_t len, int depth, Status* deferred_error) {
  Value out(kind);
  // The depth is stored along, so a later read still counts nesting from the top of the original
  // document.
  out.u_.unread = UnreadPart{data, len, depth, deferred_error};
  out.unread_ = true;
  return out;
}

// Replaces the UnreadPart in the union with the document or array it describes; the value must be
// unread when this is called. It is const because the meaning of the value stays the same, yet it
// writes to it, so two threads must not do the first read of one value at the same time.
void Value::ReadPart() const {
  // Copied out first: the Document or Array built below takes the same storage.
  const UnreadPart part = u_.unread;
  unread_ = false;
  Status read;
  if (kind_ == ValueKind::kDocument) {
    new (&u_.doc) Document();
    // Handing the deferred error on leaves the next level unread in turn, so a call parses a
    // single level.
    read = ReadDocument(part.data, part.len, part.depth, &u_.doc, part.deferred_error);
    // A part that fails to read becomes an empty document, not half of one. The reader sees no
    // error at this point, so *deferred_error has to be checked before the result is relied on.
    if (!read.ok()) u_.doc.Clear();
  } else {
    new (&u_.arr) Array();
    read = ReadArray(part.data, part.len, part.depth, &u_.arr, part.deferred_error);
    if (!read.ok()) u_.arr.clear();
  }
  // The first error is kept; later ones do not overwrite it.
  if (!read.ok() && part.deferred_error->ok()) *part.deferred_error = std::move(read);
}

Result<BsonDoc> Document::ToBson(size_t size_hint) const {
  // The hint just sets how much is allocated up front. Zero, or a size no BSON document can have,
  // falls back to libbson's default.
  BsonDoc out(size_hint > 0 && FitsInt(size_hint) ? bson_sized_new(size_hint) : bson_new());
  if (Status written = AppendMembers(out.get(), *this, 1); !written.ok()) return written;
  return out;
}

// Adds to what `out` already holds and does not look for keys that are there already. After an
// error the members written so far stay in it.
Status Document::AppendToBson(bson_t* out) const { return AppendMembers(out, *this, 1); }

// A linear search that answers -1 when the key is absent. For the keys a, b, a, looking up "a"
// gives 2.
ptrdiff_t Document::IndexOf(std::string_view key) const {
  // From the back: of two equal keys read from BSON the later one counts.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The pointer leads into entries_, so adding or erasing entries may leave it dangling.
Value* Document::Find(std::string_view key) {
  ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
}

const Value* Document::Find(std::string_view key) const {
  ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
}

// Replaces the value that Find would answer and keeps its position; an earlier duplicate of the
// key is left alone. A new key goes to the end. The reference lasts until entries are added or
// removed.
Value& Document::Set(std::string_view key, Value value) {
  ptrdiff_t i = IndexOf(key);
  if (i >= 0) {
    Value& slot = entries_[static_cast<size_t>(i)].value;
    slot = std::move(value);
    return slot;
  }
  return Append(key, std::move(value));
}

// Adds without searching, so it is quick but can create a duplicate key. The Entry makes its own
// copy of the key before the vector grows, so `key` may point into this very document.
Value& Document::Append(std::string_view key, Value value) {
  entries_.push_back(Entry{std::string(key), std::move(value)});
  return entries_.back().value;
}

// Removes all entries with the key, where Find and Set deal with the last one. Were one left
// behind, an older duplicate would come back into view.
bool Document::Erase(std::string_view key) {
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  return entries_.size() != before;
}

void Document::Clear() { entries_.clear(); }

// References returned by Append stay valid while the document holds no more than `n` entries,
// since the vector need not move them until then.
void Document::Reserve(size_t n) { entries_.reserve(n); }

}  // namespace common
