// The interpreter side of the live views: the Proxy traps, the host objects,
// and the per-call tables in the heap stash.
//
// Duktape raises script errors with longjmp, which skips C++ destructors.
// Every function here that can raise one (any duk_* call that allocates or
// throws) keeps only trivially destructible locals; the C++ work that
// allocates happens in LiveViews methods that return a Status and catch
// std::bad_alloc themselves, and the trap throws only after they returned.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "quorvelle/pipeline/transform/heap.h"
#include "quorvelle/pipeline/transform/views.h"
#include "quorvelle/pipeline/transform/views_internal.h"

namespace quorvelle {

using common::Value;
using common::ValueKind;

namespace {

// The stash keys that keep the views' own objects alive.
constexpr const char kStashHandler[] = "quorvelleViewHandler";
// The arrays under this key and the next are per-call tables. End cuts their length to 0 but
// leaves the array objects in the stash, so views_cache_ and opaque_values_ remain usable for the
// next call.
constexpr const char kStashViews[] = "quorvelleViews";
constexpr const char kStashOpaque[] = "quorvelleOpaque";
constexpr const char kStashToJson[] = "quorvelleArrayToJson";
constexpr const char kStashObjectProto[] = "quorvelleObjectPrototype";
constexpr const char kStashArrayProto[] = "quorvelleArrayPrototype";
constexpr const char kStashHasOwn[] = "quorvelleHasOwnProperty";
constexpr const char kStashIsEnumerable[] = "quorvellePropertyIsEnumerable";

// 2^32 - 2, the largest index a JavaScript array can have. 4294967295 is the largest length, so as
// a key it is an ordinary property name.
constexpr double kMaxArrayIndex = 4294967294.0;

// The array index a property key names, or -1.
int64_t ArrayIndex(duk_context* ctx, duk_idx_t idx) {
  // NaN fails the first comparison and 1.5 the last, so both give -1 before the cast could see
  // them.
  if (duk_is_number(ctx, idx)) {
    double d = duk_get_number(ctx, idx);
    return (d >= 0 && d <= kMaxArrayIndex && std::trunc(d) == d) ? static_cast<int64_t>(d) : -1;
  }
  // Duktape represents symbols as strings, so duk_is_string alone would let them through to the
  // digit scan.
  if (!duk_is_string(ctx, idx) || duk_is_symbol(ctx, idx)) return -1;
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, idx, &len);
  // Only the canonical spelling names an element: "0" and "10" do, "01" and "" are plain property
  // names. Ten characters is the length of the largest index, which also keeps the sum below far
  // from overflowing int64. "4294967295" passes the loop and is turned down by the range check
  // after it.
  if (len == 0 || len > 10 || (len > 1 && s[0] == '0')) return -1;
  int64_t value = 0;
  for (duk_size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value <= static_cast<int64_t>(kMaxArrayIndex) ? value : -1;
}

// Compares lengths before bytes, so a key with a NUL inside does not match a shorter name.
bool KeyIs(duk_context* ctx, duk_idx_t idx, const char* name) {
  if (!duk_is_string(ctx, idx) || duk_is_symbol(ctx, idx)) return false;
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, idx, &len);
  return len == std::strlen(name) && std::memcmp(s, name, len) == 0;
}

// The key at `idx` as a string, numbers converted as ToPropertyKey does.
std::string_view KeyText(duk_context* ctx, duk_idx_t idx) {
  // The conversion replaces the stack entry in place, and the returned view points into that
  // string: it is good only while the entry stays on the stack. A symbol would raise a TypeError
  // here, so callers test for one first.
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, idx, &len);
  return std::string_view(s, len);
}

// What a view does with a key it does not hold: what its target (and the
// prototype behind it) answers.
duk_ret_t TargetGet(duk_context* ctx) {
  // Relies on the trap layout, target at 0 and key at 1. The key is duplicated because
  // duk_get_prop consumes the one on top.
  duk_dup(ctx, 1);
  duk_get_prop(ctx, 0);
  return 1;
}

// The pointer written out holds no reference of its own. The stash entry is what keeps it valid
// once the value is popped, so replacing that entry would leave the pointer dangling.
void PutStash(duk_context* ctx, const char* key, void** heapptr) {
  // [... value] -> [...], the value kept alive by the stash
  *heapptr = duk_get_heapptr(ctx, -1);
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, key);
  duk_pop_2(ctx);
}

// The original is stored before the property is redefined; afterwards it could no longer be
// reached through the prototype, and the replacement needs it for receivers that are not views.
void ReplaceMethod(duk_context* ctx, void* proto, const char* name, duk_c_function replacement, const char* stash_key,
                   void** original) {
  duk_push_heapptr(ctx, proto);
  duk_get_prop_string(ctx, -1, name);
  PutStash(ctx, stash_key, original);
  duk_push_string(ctx, name);
  duk_push_c_function(ctx, replacement, 1);
  // Same attributes as a built-in method. Were it enumerable, a for-in loop over any plain object
  // would list it.
  duk_def_prop(
      ctx, -3,
      DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  duk_pop(ctx);
}

}  // namespace

// Traps are plain C functions without an object of their own, so they reach the views through the
// context.
LiveViews& LiveViews::Of(duk_context* ctx) { return *ScriptHeap::Of(ctx)->views; }

// Stale and refused uses become a TypeError; the other statuses, running out of memory among them,
// become a RangeError. Control leaves by longjmp, so a caller's locals are never destroyed.
void LiveViews::ThrowStatus(duk_context* ctx, Status status) {
  if (status == Status::kStale || status == Status::kRefused) (void)duk_type_error(ctx, "%s", StatusMessage(status));
  (void)duk_range_error(ctx, "%s", StatusMessage(status));
  std::abort();  // not reached: duk_*_error does not return
}

// --- set-up and calls ----------------------------------------------------------

void LiveViews::Install(duk_context* ctx) {
  // The argument counts fix the stack layout the traps index by: get sees target, key, receiver;
  // set sees target, key, value, receiver. Duktape pads or drops arguments to match, so an entry
  // at a given index is there even if fewer were passed.
  duk_push_object(ctx);
  duk_push_c_function(ctx, &LiveViews::TrapGet, 3);
  duk_put_prop_literal(ctx, -2, "get");
  duk_push_c_function(ctx, &LiveViews::TrapSet, 4);
  duk_put_prop_literal(ctx, -2, "set");
  duk_push_c_function(ctx, &LiveViews::TrapHas, 2);
  duk_put_prop_literal(ctx, -2, "has");
  duk_push_c_function(ctx, &LiveViews::TrapDelete, 2);
  duk_put_prop_literal(ctx, -2, "deleteProperty");
  duk_push_c_function(ctx, &LiveViews::TrapOwnKeys, 1);
  duk_put_prop_literal(ctx, -2, "ownKeys");
  PutStash(ctx, kStashHandler, &handler_);

  // views_cache_ is indexed by state number, opaque_values_ by the slot of a ScriptValueRef.
  duk_push_array(ctx);
  PutStash(ctx, kStashViews, &views_cache_);
  duk_push_array(ctx);
  PutStash(ctx, kStashOpaque, &opaque_values_);
  duk_push_c_function(ctx, &LiveViews::ArrayToJson, 1);
  PutStash(ctx, kStashToJson, &array_to_json_);

  // The prototypes are taken once. A script that later assigns another value to the global Object
  // or Array does not change what PushView gives its views. object_proto_ must be set before the
  // two ReplaceMethod calls below.
  duk_get_global_literal(ctx, "Object");
  duk_get_prop_literal(ctx, -1, "prototype");
  PutStash(ctx, kStashObjectProto, &object_proto_);
  duk_pop(ctx);
  duk_get_global_literal(ctx, "Array");
  duk_get_prop_literal(ctx, -1, "prototype");
  PutStash(ctx, kStashArrayProto, &array_proto_);
  duk_pop(ctx);

  // Duktape's Proxy has no getOwnPropertyDescriptor trap, so the built-ins
  // would answer false for every member of a view; Underscore's _.has and
  // everything built on it depend on these two.
  ReplaceMethod(ctx, object_proto_, "hasOwnProperty", &LiveViews::HasOwnProperty, kStashHasOwn, &original_has_own_);
  ReplaceMethod(ctx, object_proto_, "propertyIsEnumerable", &LiveViews::PropertyIsEnumerable, kStashIsEnumerable,
                &original_is_enumerable_);
}

void LiveViews::Begin(duk_context* ctx, Value* root) {
  // A new call number makes the ViewRef and ScriptValueRef objects of earlier calls recognisable:
  // PushOpaque compares their call with this one. The root is held by pointer, so it has to
  // outlive the call up to End. The root's view is left on the stack.
  ++call_;
  changed_ = false;
  copied_ = 0;
  opaque_count_ = 0;
  states_.clear();
  by_value_.clear();
  origins_.clear();
  holders_.clear();
  refs_made_ = 0;
  int32_t s = StateFor(-1, 0, root, ViewKind::kDocument, Role::kSelf);
  if (s < 0) ThrowStatus(ctx, Status::kNoMemory);
  PushView(ctx, s);
}

void LiveViews::End(duk_context* ctx) {
  // Emptying the tables drops the references that kept the views alive. A view the script saved in
  // a global survives that, but with states_ empty its number is out of range, so its traps report
  // it as stale.
  duk_push_heapptr(ctx, views_cache_);
  duk_set_length(ctx, -1, 0);
  duk_pop(ctx);
  duk_push_heapptr(ctx, opaque_values_);
  duk_set_length(ctx, -1, 0);
  duk_pop(ctx);
  states_.clear();
  by_value_.clear();
  origins_.clear();
  holders_.clear();
}

// --- finding the state of a script value -----------------------------------------

int32_t LiveViews::StateOfTarget(duk_context* ctx, duk_idx_t idx) {
  // A missing property still pushes undefined, so both paths pop exactly one entry.
  if (!duk_get_prop_literal(ctx, idx, kViewStateKey)) {
    duk_pop(ctx);
    return -1;
  }
  double d = duk_get_number_default(ctx, -1, -1);
  duk_pop(ctx);
  // Written as a negated range so that NaN is turned down too; a value that is not a number has
  // already become -1.
  if (!(d >= 0 && d < static_cast<double>(states_.size()))) return -1;
  int32_t s = static_cast<int32_t>(d);
  // The number alone does not prove the view belongs to this call: one saved earlier may carry 2
  // while this call has a state 2 of its own. The pointers differ, because the saved view keeps
  // its own target alive and that address cannot be reused.
  return states_[static_cast<size_t>(s)].target == duk_get_heapptr(ctx, idx) ? s : -1;
}

// Takes what a script handed over, where StateOfTarget takes a trap's target. It therefore
// compares with the object the script sees: the proxy, or the host object itself.
int32_t LiveViews::StateOfValue(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return kNotAView;
  idx = duk_normalize_index(ctx, idx);
  if (!duk_get_prop_literal(ctx, idx, kViewStateKey)) {
    duk_pop(ctx);
    return kNotAView;
  }
  double d = duk_get_number_default(ctx, -1, -1);
  duk_pop(ctx);
  if (!(d >= 0 && d < static_cast<double>(states_.size()))) return kNotAView;
  int32_t s = static_cast<int32_t>(d);
  // A view of an earlier call, or an object that inherits from a view, is
  // not this call's view; its traps report the stale use where it matters.
  return states_[static_cast<size_t>(s)].object == duk_get_heapptr(ctx, idx) ? s : kNotAView;
}

// --- document to script ---------------------------------------------------------------

void LiveViews::PushRawBytes(duk_context* ctx, const uint8_t* bytes, size_t len) {
  // One character per byte (codes 0 to 255), so every id reads as 12
  // characters and charCodeAt gives its bytes.
  char text[2 * 16];
  // Encodes each byte as the UTF-8 form of the code point with the same number, two bytes from
  // 0x80 up: 0xE9 becomes 0xC3 0xA9, one character with code 233. Input past 16 bytes is dropped,
  // which keeps the output within the buffer.
  size_t n = 0;
  for (size_t i = 0; i < len && i < 16; ++i) {
    if (bytes[i] < 0x80) {
      text[n++] = static_cast<char>(bytes[i]);
    } else {
      text[n++] = static_cast<char>(0xC0 | (bytes[i] >> 6));
      text[n++] = static_cast<char>(0x80 | (bytes[i] & 0x3F));
    }
  }
  duk_push_lstring(ctx, text, n);
}

void LiveViews::PushOpaque(duk_context* ctx, const common::OpaqueScriptValue* opaque) {
  if (auto* view = dynamic_cast<const ViewRef*>(opaque); view && view->call == call_) {
    PushView(ctx, view->state);  // the second name of a value: the same view
    return;
  }
  // A reference from another call reads as undefined: its slot refers to a table that End has
  // emptied since, and may by now hold an unrelated value.
  auto* ref = dynamic_cast<const ScriptValueRef*>(opaque);
  if (!ref || ref->call != call_) {
    duk_push_undefined(ctx);
    return;
  }
  duk_push_heapptr(ctx, opaque_values_);
  duk_get_prop_index(ctx, -1, ref->slot);
  duk_remove(ctx, -2);
}

// Scalars go to the script as copies, so changing one takes a set on the view that holds it.
// Documents, arrays and the remaining kinds get a state, found by parent and slot, and are pushed
// as views.
void LiveViews::PushValue(duk_context* ctx, int32_t parent, uint32_t slot, Value* v) {
  ViewKind kind = ViewKind::kHost;
  switch (v->kind()) {
    case ValueKind::kDouble:
      Remember(v->AsDouble(), ValueKind::kDouble, 0);
      duk_push_number(ctx, v->AsDouble());
      return;
    case ValueKind::kString:
    case ValueKind::kSymbol: {
      std::string_view text = v->AsString();
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    case ValueKind::kInt32:
      Remember(v->AsInt32(), ValueKind::kInt32, v->AsInt32());
      duk_push_int(ctx, v->AsInt32());
      return;
    case ValueKind::kInt64:
      // A double cannot hold every int64: 9007199254740993 reaches the script as 9007199254740992.
      // Remember is given the exact integer beside the rounded number.
      Remember(static_cast<double>(v->AsInt64()), ValueKind::kInt64, v->AsInt64());
      duk_push_number(ctx, static_cast<double>(v->AsInt64()));
      return;
    case ValueKind::kTimestamp:
      // The script sees a plain number, and it is remembered as an int64, not as a timestamp.
      Remember(static_cast<double>(v->TimestampValue()), ValueKind::kInt64, v->TimestampValue());
      duk_push_number(ctx, static_cast<double>(v->TimestampValue()));
      return;
    case ValueKind::kMinKey:
    case ValueKind::kMaxKey: {
      int64_t bound =
          v->Is(ValueKind::kMinKey) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      // The minimum is exact as a double, while the maximum rounds up to 9223372036854775808; the
      // integer passed along keeps the true bound.
      Remember(static_cast<double>(bound), ValueKind::kInt64, bound);
      duk_push_number(ctx, static_cast<double>(bound));
      return;
    }
    case ValueKind::kBool: duk_push_boolean(ctx, v->AsBool()); return;
    // A stored null reads as undefined, so a comparison with === null is false. The in operator
    // still finds the member, since TrapHas looks at the slot and not at the value.
    case ValueKind::kNull: duk_push_undefined(ctx); return;
    case ValueKind::kObjectId: PushRawBytes(ctx, v->AsObjectId().bytes, 12); return;
    case ValueKind::kOpaque: PushOpaque(ctx, v->AsOpaque()); return;
    case ValueKind::kDocument: kind = ViewKind::kDocument; break;
    case ValueKind::kArray: kind = ViewKind::kArray; break;
    case ValueKind::kBinary:
      // Subtypes 0 and 2 appear directly as an array of bytes; the others are wrapped in a host
      // object with Kind and Data.
      kind = (v->BinarySubtype() == 0 || v->BinarySubtype() == 2) ? ViewKind::kBytes : ViewKind::kHost;
      break;
    default: break;
  }
  int32_t s = StateFor(parent, slot, v, kind, Role::kSelf);
  if (s < 0) ThrowStatus(ctx, Status::kNoMemory);
  PushView(ctx, s);
}

// Pushing a state twice gives the same object, so doc.a === doc.a holds for a nested document.
void LiveViews::PushView(duk_context* ctx, int32_t s) {
  if (void* object = states_[static_cast<size_t>(s)].object) {
    duk_push_heapptr(ctx, object);
    return;
  }
  ViewKind kind = states_[static_cast<size_t>(s)].kind;
  if (kind == ViewKind::kHost) {
    PushHostObject(ctx, s);
  } else {
    // Byte and array views inherit from Array.prototype and so have map, forEach and the like,
    // though their target is a plain object. That is why TrapGet has to supply length and toJSON
    // itself.
    void* proto = kind == ViewKind::kDocument ? object_proto_ : array_proto_;
    duk_push_object(ctx);
    duk_push_heapptr(ctx, proto);
    duk_set_prototype(ctx, -2);
    duk_push_int(ctx, s);
    duk_put_prop_literal(ctx, -2, kViewStateKey);
    // Taken now because duk_push_proxy replaces target and handler on the stack with the proxy
    // alone.
    void* target = duk_get_heapptr(ctx, -1);
    duk_push_heapptr(ctx, handler_);
    duk_push_proxy(ctx, 0);
    // Object.getPrototypeOf and instanceof look at the proxy itself.
    duk_push_heapptr(ctx, proto);
    duk_set_prototype(ctx, -2);
    states_[static_cast<size_t>(s)].target = target;
    states_[static_cast<size_t>(s)].object = duk_get_heapptr(ctx, -1);
  }
  // The per-call table keeps the view alive for the call and gives the
  // same object for the same value.
  duk_push_heapptr(ctx, views_cache_);
  duk_dup(ctx, -2);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(s));
  duk_pop(ctx);
}

void LiveViews::PushHostObject(duk_context* ctx, int32_t s) {
  Value* v = states_[static_cast<size_t>(s)].value;
  // Host objects are ordinary objects without traps, so their members are filled in once, here.
  // Kinds without a case below show nothing but an object with its state number.
  duk_push_object(ctx);
  duk_push_int(ctx, s);
  duk_put_prop_literal(ctx, -2, kViewStateKey);
  switch (v->kind()) {
    case ValueKind::kBinary: {
      Remember(v->BinarySubtype(), ValueKind::kInt32, v->BinarySubtype());
      duk_push_uint(ctx, v->BinarySubtype());
      duk_put_prop_literal(ctx, -2, "Kind");
      // Data shares the Value of its host object; the role is what tells the two states apart. The
      // same goes for Scope below. Both are proxies, so the nested PushView does not come back to
      // this function.
      int32_t data = StateFor(s, 0, v, ViewKind::kBytes, Role::kBinaryData);
      if (data < 0) ThrowStatus(ctx, Status::kNoMemory);
      PushView(ctx, data);
      duk_put_prop_literal(ctx, -2, "Data");
      break;
    }
    case ValueKind::kRegex: {
      std::string_view pattern = v->AsString(), options = v->RegexOptions();
      duk_push_lstring(ctx, pattern.data(), pattern.size());
      duk_put_prop_literal(ctx, -2, "Pattern");
      duk_push_lstring(ctx, options.data(), options.size());
      duk_put_prop_literal(ctx, -2, "Options");
      break;
    }
    case ValueKind::kCode:
    case ValueKind::kCodeWithScope: {
      std::string_view code = v->AsString();
      duk_push_lstring(ctx, code.data(), code.size());
      duk_put_prop_literal(ctx, -2, "Code");
      if (v->Is(ValueKind::kCodeWithScope)) {
        int32_t scope = StateFor(s, 0, v, ViewKind::kDocument, Role::kScope);
        if (scope < 0) ThrowStatus(ctx, Status::kNoMemory);
        PushView(ctx, scope);
      } else {
        // Code without a scope still has a Scope member, holding undefined.
        duk_push_undefined(ctx);
      }
      duk_put_prop_literal(ctx, -2, "Scope");
      break;
    }
    case ValueKind::kDbPointer: {
      std::string_view ns = v->AsString();
      duk_push_lstring(ctx, ns.data(), ns.size());
      duk_put_prop_literal(ctx, -2, "Namespace");
      PushRawBytes(ctx, v->AsObjectId().bytes, 12);
      duk_put_prop_literal(ctx, -2, "Id");
      break;
    }
    default:  // date, decimal128, undefined: opaque
      break;
  }
  // Has to follow the last member, since a frozen object takes no more. Freezing is shallow: Kind
  // cannot be reassigned, but a write to Data[0] still goes through TrapSet.
  duk_freeze(ctx, -1);
  void* object = duk_get_heapptr(ctx, -1);
  // Looked up anew instead of through a reference kept from the start, because StateFor may have
  // added states for Data or Scope.
  states_[static_cast<size_t>(s)].target = object;
  states_[static_cast<size_t>(s)].object = object;
}

// --- traps: [target key ...] ---------------------------------------------------------

duk_ret_t LiveViews::TrapGet(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  int32_t s = lv.StateOfTarget(ctx, 0);
  if (s < 0) ThrowStatus(ctx, Status::kStale);
  if (lv.KindOf(s) == ViewKind::kDocument) {
    if (duk_is_symbol(ctx, 1)) return TargetGet(ctx);
    std::string_view key = KeyText(ctx, 1);
    common::Document* doc = lv.Doc(s);
    if (!doc) ThrowStatus(ctx, Status::kStale);
    // The document is searched before the prototype, so a member called "toString" hides the
    // inherited method, and a key the document lacks can still find one.
    ptrdiff_t slot = FindSlot(*doc, key);
    if (slot < 0) return TargetGet(ctx);
    lv.PushValue(ctx, s, static_cast<uint32_t>(slot), &doc->ValueAt(static_cast<size_t>(slot)));
    return 1;
  }
  int64_t length = lv.LengthOf(s);
  if (length < 0) ThrowStatus(ctx, Status::kStale);
  int64_t index = ArrayIndex(ctx, 1);
  if (index >= 0) {
    // Past the end the answer is undefined at once, without asking the prototype.
    if (index >= length) {
      duk_push_undefined(ctx);
    } else if (common::Array* arr = lv.Arr(s)) {
      lv.PushValue(ctx, s, static_cast<uint32_t>(index), &(*arr)[static_cast<size_t>(index)]);
    } else {
      // Neither a document nor an array, so the view shows bytes. The cast to unsigned makes 0xFF
      // read as 255, not -1.
      uint8_t byte = static_cast<uint8_t>((*lv.Bytes(s))[static_cast<size_t>(index)]);
      lv.Remember(byte, ValueKind::kInt32, byte);
      duk_push_uint(ctx, byte);
    }
    return 1;
  }
  if (KeyIs(ctx, 1, "length")) {
    lv.Remember(static_cast<double>(length), ValueKind::kInt64, length);
    duk_push_number(ctx, static_cast<double>(length));
    return 1;
  }
  if (KeyIs(ctx, 1, "toJSON")) {
    duk_push_heapptr(ctx, lv.array_to_json_);
    return 1;
  }
  return TargetGet(ctx);
}

duk_ret_t LiveViews::TrapSet(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  int32_t s = lv.StateOfTarget(ctx, 0);
  if (s < 0) ThrowStatus(ctx, Status::kStale);
  // Stays refused unless a branch below takes the write: symbol keys, names such as arr.foo, and
  // any length other than the current one end up here.
  Status status = Status::kRefused;
  ViewKind kind = lv.KindOf(s);
  if (kind == ViewKind::kDocument) {
    if (!duk_is_symbol(ctx, 1)) {
      std::string_view key = KeyText(ctx, 1);
      Incoming in = lv.Classify(ctx, 2);
      status = lv.StoreMember(s, key, in);
      if (status == Status::kOk && in.kind == Incoming::kRemove) {
        // Without this the key would still look present: TrapHas falls back to the target when the
        // document has no such member, and would find the placeholder there.
        duk_dup(ctx, 1);
        duk_del_prop(ctx, 0);  // the placeholder an enumeration may have left
      }
    }
  } else {
    int64_t index = ArrayIndex(ctx, 1);
    if (index >= 0) {
      Incoming in = lv.Classify(ctx, 2);
      status = kind == ViewKind::kArray ? lv.StoreElement(s, static_cast<uint32_t>(index), in)
                                        : lv.StoreByte(s, static_cast<uint32_t>(index), in);
    } else if (KeyIs(ctx, 1, "length") && duk_is_number(ctx, 2) &&
               duk_get_number(ctx, 2) == static_cast<double>(lv.LengthOf(s))) {
      status = Status::kOk;  // splice and sort write the unchanged length back
    }
  }
  if (status == Status::kRefused) {
    // A false answer makes the assignment a TypeError in strict code and a silent no-op elsewhere.
    duk_push_false(ctx);
    return 1;
  }
  if (status != Status::kOk) ThrowStatus(ctx, status);
  duk_push_true(ctx);
  return 1;
}

duk_ret_t LiveViews::TrapHas(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  int32_t s = lv.StateOfTarget(ctx, 0);
  if (s < 0) ThrowStatus(ctx, Status::kStale);
  if (lv.KindOf(s) == ViewKind::kDocument) {
    if (!duk_is_symbol(ctx, 1)) {
      std::string_view key = KeyText(ctx, 1);
      common::Document* doc = lv.Doc(s);
      if (!doc) ThrowStatus(ctx, Status::kStale);
      if (FindSlot(*doc, key) >= 0) {
        duk_push_true(ctx);
        return 1;
      }
    }
  } else {
    int64_t index = ArrayIndex(ctx, 1);
    if (index >= 0 || KeyIs(ctx, 1, "length")) {
      // For "length" the index is -1, which is below any length from 0 up, so one comparison
      // serves both cases. With three elements, 2 is present and 3 is not.
      duk_push_boolean(ctx, index < lv.LengthOf(s));
      return 1;
    }
  }
  // Keys the view does not hold are looked up on the target and its prototype, so "toString" in
  // doc is true.
  duk_dup(ctx, 1);
  duk_push_boolean(ctx, duk_has_prop(ctx, 0));
  return 1;
}

duk_ret_t LiveViews::TrapDelete(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  int32_t s = lv.StateOfTarget(ctx, 0);
  if (s < 0) ThrowStatus(ctx, Status::kStale);
  ViewKind kind = lv.KindOf(s);
  Status status = Status::kOk;
  if (kind == ViewKind::kDocument && !duk_is_symbol(ctx, 1)) {
    status = lv.RemoveMember(s, KeyText(ctx, 1));
  } else if (kind != ViewKind::kDocument) {
    int64_t index = ArrayIndex(ctx, 1);
    if (index >= 0 && index < lv.LengthOf(s)) {
      // Deleting an element does not shift the others: after delete on index 1 of three elements
      // the length is still 3, and the emptied element reads as undefined.
      Incoming null_value;  // kRemove: null in an array, 0 in bytes
      status = kind == ViewKind::kArray ? lv.StoreElement(s, static_cast<uint32_t>(index), null_value)
                                        : lv.StoreByte(s, static_cast<uint32_t>(index), null_value);
    } else if (KeyIs(ctx, 1, "length")) {
      status = Status::kRefused;
    }
  }
  if (status == Status::kRefused) {
    duk_push_false(ctx);
    return 1;
  }
  if (status != Status::kOk) ThrowStatus(ctx, status);
  // Drops the placeholder that TrapOwnKeys may have put on the target. For a symbol, or a name an
  // array view does not hold, this is the whole deletion.
  duk_dup(ctx, 1);
  duk_del_prop(ctx, 0);
  duk_push_true(ctx);
  return 1;
}

duk_ret_t LiveViews::TrapOwnKeys(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  int32_t s = lv.StateOfTarget(ctx, 0);
  if (s < 0) ThrowStatus(ctx, Status::kStale);
  // Duktape keeps only the keys its target holds as enumerable properties,
  // so each listed key is also defined on the target, as a placeholder the
  // get trap never reaches.
  const duk_uint_t kPlaceholder = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC;
  duk_idx_t keys = duk_push_array(ctx);
  duk_uarridx_t n = 0;
  if (lv.KindOf(s) == ViewKind::kDocument) {
    common::Document* doc = lv.Doc(s);
    if (!doc) ThrowStatus(ctx, Status::kStale);
    // counts_ belongs to the LiveViews object and not to one view, so it must be filled for this
    // document immediately before the loop. Slots whose flag is not set are left out of the
    // listing.
    if (!lv.MarkCountingKeys(*doc)) ThrowStatus(ctx, Status::kNoMemory);
    for (size_t i = 0; i < doc->size(); ++i) {
      if (!lv.counts_[i]) continue;
      std::string_view key = doc->KeyAt(i);
      duk_push_lstring(ctx, key.data(), key.size());
      // Two copies of the key are needed: one is consumed by the result array, the other by
      // defining the placeholder on the target.
      duk_dup(ctx, -1);
      duk_put_prop_index(ctx, keys, n++);
      duk_push_undefined(ctx);
      duk_def_prop(ctx, 0, kPlaceholder);
    }
    return 1;
  }
  int64_t length = lv.LengthOf(s);
  if (length < 0) ThrowStatus(ctx, Status::kStale);
  for (int64_t i = 0; i < length; ++i) {
    duk_push_number(ctx, static_cast<double>(i));
    // Property keys have to be strings, so index 10 is listed as "10". The length is not listed,
    // as on a real array.
    duk_to_string(ctx, -1);
    duk_dup(ctx, -1);
    duk_put_prop_index(ctx, keys, n++);
    duk_push_undefined(ctx);
    duk_def_prop(ctx, 0, kPlaceholder);
  }
  return 1;
}

// --- view-aware built-ins -----------------------------------------------------------------

duk_ret_t LiveViews::ArrayToJson(duk_context* ctx) {
  // JSON.stringify writes a view of class Object as an object; an array
  // view asks to be written as the array it shows.
  LiveViews& lv = Of(ctx);
  duk_push_this(ctx);
  int32_t s = lv.StateOfValue(ctx, -1);
  // Anything but an array or byte view is returned as it is: the receiver is on top of the stack.
  if (s < 0 || lv.KindOf(s) == ViewKind::kDocument || lv.KindOf(s) == ViewKind::kHost) return 1;
  int64_t length = lv.LengthOf(s);
  duk_idx_t out = duk_push_array(ctx);
  for (int64_t i = 0; i < length; ++i) {
    // The stack is key, this, result, so -2 is the view. Reading through it runs TrapGet, so
    // nested arrays arrive as views that JSON.stringify in turn asks for their own toJSON. A null
    // element arrives as undefined, which JSON writes as null inside an array.
    duk_dup(ctx, -2);
    duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
    duk_remove(ctx, -2);
    duk_put_prop_index(ctx, out, static_cast<duk_uarridx_t>(i));
  }
  return 1;
}

// The enumerable flag matters only for "length" on array and byte views, which is an own property
// but not an enumerable one.
bool LiveViews::Owns(duk_context* ctx, int32_t s, duk_idx_t key, bool enumerable) {
  if (KindOf(s) == ViewKind::kDocument) {
    if (duk_is_symbol(ctx, key)) return false;
    std::string_view text = KeyText(ctx, key);  // may run the key's toString
    // Fetched after the key was converted, because a toString written in script may have changed
    // the document in the meantime.
    const common::Document* doc = Doc(s);
    return doc && FindSlot(*doc, text) >= 0;
  }
  int64_t index = ArrayIndex(ctx, key);
  if (index >= 0) return index < LengthOf(s);
  return !enumerable && KeyIs(ctx, key, "length");
}

duk_ret_t LiveViews::HasOwnProperty(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  duk_push_this(ctx);  // [key this]
  int32_t s = lv.StateOfValue(ctx, 1);
  // Host objects take the original path below: their members are real properties, which the
  // built-in can see.
  if (s >= 0 && lv.KindOf(s) != ViewKind::kHost) {
    duk_push_boolean(ctx, lv.Owns(ctx, s, 0, false));
    return 1;
  }
  // duk_call_method wants function, this, then arguments, hence the receiver is pushed before the
  // key. An error the built-in raises passes on to the script.
  duk_push_heapptr(ctx, lv.original_has_own_);
  duk_dup(ctx, 1);
  duk_dup(ctx, 0);
  duk_call_method(ctx, 1);
  return 1;
}

duk_ret_t LiveViews::PropertyIsEnumerable(duk_context* ctx) {
  LiveViews& lv = Of(ctx);
  duk_push_this(ctx);
  int32_t s = lv.StateOfValue(ctx, 1);
  // Differs from HasOwnProperty only in asking for enumerable properties, so "length" of an array
  // view answers false here and true there.
  if (s >= 0 && lv.KindOf(s) != ViewKind::kHost) {
    duk_push_boolean(ctx, lv.Owns(ctx, s, 0, true));
    return 1;
  }
  duk_push_heapptr(ctx, lv.original_is_enumerable_);
  duk_dup(ctx, 1);
  duk_dup(ctx, 0);
  duk_call_method(ctx, 1);
  return 1;
}

}  // namespace quorvelle
