// Live views: how a stored document reaches a script without being copied,
// and how what the script writes through it is stored.
//
// The document, each embedded document and each array reach the script as
// Proxy objects whose traps are native functions over the program's own
// common::Document; a member is converted only when the script reads it,
// and written back when the script assigns it. Dates, regular expressions
// and the other host kinds reach it as frozen host objects of class Object.
//
// Reading (document to script):
//   document       a view of class Object, prototype Object.prototype
//   array          a view with Array.prototype as prototype, elements by
//                  index and a length; Array.isArray answers false
//   double, int32, int64      a number
//   timestamp      a number: its 64-bit value
//   min/max key    the smallest / largest 64-bit integer as a number
//   string, symbol a string
//   boolean        a boolean
//   null           undefined, though `in` finds the member
//   ObjectId       a string of its 12 raw bytes, one character per byte
//                  (code 0 to 255)
//   binary 0 or 2  a byte view: an array view of numbers 0 to 255
//   other binary   host object {Kind, Data}, Data a byte view
//   regex          host object {Pattern, Options}
//   code           host object {Code, Scope}; Scope undefined, or a view of
//                  the scope document
//   DB pointer     host object {Namespace, Id}, Id as for an ObjectId
//   date, decimal128, undefined   a host object without members
//   a script value stored earlier in the same call: that value itself
//
// Writing (script to document), on assignment to a member of a document
// view or to an existing element of an array view:
//   - null and undefined remove a document member; an array element becomes
//     null (a byte becomes 0). `delete` does the same.
//   - numbers: Duktape carries every number as a double, so the stored kind
//     is recovered from where the value came from, by value. An integral
//     value equal to one the script read in this call (a member, an element
//     or a length) is stored exactly as it was read (timestamps and min/max
//     keys as 64-bit integers, lengths as 64-bit integers; of two reads of
//     the same value the later decides); else an integral value the script
//     spells as an integer literal anywhere becomes a 64-bit integer;
//     everything else (arithmetic, fractions, exponents, sign changes) is a
//     double. Bitwise results are not told apart from arithmetic and are
//     doubles unless one of the first two rules applies. In the JSON form
//     an integral double and an integer print alike below 1e6 (1e+06
//     against 1000000 from there on), so only larger values show the
//     difference in what is indexed.
//   - strings as strings (UTF-16 surrogate pairs made by the script become
//     proper UTF-8), booleans as booleans.
//   - a view or host object stores a reference to the value it shows, so
//     for the rest of the call the value has two names: reading either
//     gives the same view, and a change through either is seen through
//     both, at any depth. The stored document itself has no sharing, so
//     when the call ends (Settle*) every reference becomes a copy of the
//     value as it then stands; a value that would contain itself (a view
//     stored inside its own value, or inside one of its members) fails the
//     call with "TypeError: the document cannot hold itself: <place>
//     refers to a value that contains it", and one that would nest deeper
//     than common::kMaxNestingDepth (a long chain or ring of views) with
//     "RangeError: the transformed document is nested too deeply". A value
//     that was removed and is referred to by nothing is never looked at.
//   - any other value (script objects, arrays, functions, dates) is stored
//     opaque; its BSON and JSON forms are {}. Read back in the same call it
//     is the script's own value again.
//   - array and byte views never change their length: a write at or past
//     the end, or to length with another value, is refused, which ends
//     push, pop and the like with a TypeError.
//   - host objects are frozen: their members cannot be changed.
//
// Views and calls:
//   - A view lives for one call (Begin to End). A view the script keeps and
//     uses in a later call throws a TypeError. Within the call a view stays
//     attached to its value: when the member holding it is replaced or
//     removed, the view keeps the detached value, as in a language with
//     shared references.
//   - Reading the same member twice in a call gives the same view object.
//   - Settling a call may copy at most kMaxCopiedValues values; past that
//     a RangeError ends the call.
//
// Not thread-safe: one LiveViews belongs to one heap.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/document.h"

namespace quorvelle {

// Bounds the values one call may copy when it settles, so that a value
// shared twice at each of many levels fails instead of exhausting memory.
inline constexpr size_t kMaxCopiedValues = 4'000'000;

// The text of the TypeError a view of an earlier call throws.
inline constexpr const char* kStaleViewMessage = "view of a document used after its transform call returned";

enum class ViewKind : uint8_t { kDocument, kArray, kBytes, kHost };

// StateOfValue's answer for a value that is no view of the running call.
inline constexpr int32_t kNotAView = -1;

class LiveViews {
 public:
  enum class Status { kOk, kStale, kRefused, kTooLarge, kNoMemory };

  // `integer_literals`: ScanIntegerLiterals of the script, sorted.
  explicit LiveViews(std::vector<double> integer_literals);
  ~LiveViews();
  LiveViews(const LiveViews&) = delete;
  LiveViews& operator=(const LiveViews&) = delete;

  // Installs the trap handler, the per-call tables and the view-aware
  // Object.prototype.hasOwnProperty / propertyIsEnumerable into the heap.
  // Must run in a protected call, before any script (Underscore included)
  // captures those functions.
  void Install(duk_context* ctx);

  // Starts a call over `root` (a document value that stays in place until
  // End) and pushes its view. Throws into Duktape on out of memory, so it
  // runs in a protected call.
  void Begin(duk_context* ctx, common::Value* root);
  // Ends the call: every view of it goes stale and script values stored in
  // it are released. Protected call.
  void End(duk_context* ctx);
  // Whether the call changed the document through any view.
  bool changed() const { return changed_; }

  // The view state behind the value at `idx`, or kNotAView. A view kept
  // from an earlier call is not one of this call's: its own traps report
  // the stale use when it is touched.
  int32_t StateOfValue(duk_context* ctx, duk_idx_t idx);
  ViewKind KindOf(int32_t state) const { return states_[static_cast<size_t>(state)].kind; }
  bool IsRoot(int32_t state) const { return state == 0; }
  // A reference to the value view `state` shows, for a value the export
  // builds; SettleValue turns it into that value. Throws std::bad_alloc.
  common::Value RefTo(int32_t state);
  // Replace the references stored in this call by copies of the values
  // they show now, in the document (in place: only the containers that
  // received one are visited) or in `value` (a returned value, walked
  // whole). They answer "" or the error text that fails the call; on
  // failure the references not yet settled stay, and store as {}.
  // Run them after the script has finished and before End.
  std::string SettleDocument();
  std::string SettleValue(common::Value* value);
  // Counts `n` values made by an export against the copy budget.
  bool Spend(size_t n);
  // The message of the error a failed status raises in the script.
  static const char* StatusMessage(Status status);

  // The stored form of a number written by the script (see the header).
  common::Value NumberValue(double d) const;
  // Duktape's text of a string as UTF-8: surrogate pairs that the script
  // built from \u escapes are joined into one character.
  static std::string StringFromScript(const char* data, size_t len);

 private:
  // The native functions Install puts into the heap.
  static duk_ret_t TrapGet(duk_context* ctx);
  static duk_ret_t TrapSet(duk_context* ctx);
  static duk_ret_t TrapHas(duk_context* ctx);
  static duk_ret_t TrapDelete(duk_context* ctx);
  static duk_ret_t TrapOwnKeys(duk_context* ctx);
  static duk_ret_t ArrayToJson(duk_context* ctx);
  static duk_ret_t HasOwnProperty(duk_context* ctx);
  static duk_ret_t PropertyIsEnumerable(duk_context* ctx);

  // How a view finds its container in its value.
  enum class Role : uint8_t { kSelf, kBinaryData, kScope };
  struct Origin {
    common::ValueKind kind;
    int64_t integer;
  };
  struct State {
    common::Value* value;  // the stored value shown (in its parent, or `orphan`)
    int32_t parent;        // -1: root, or detached from its parent
    uint32_t slot;         // index in the parent's members or elements
    uint32_t place = 0;    // index in the parent's `children`
    ViewKind kind;
    Role role;
    void* target = nullptr;  // the proxy's target (the host object itself)
    void* object = nullptr;  // what the script holds: the proxy or host object
    std::unique_ptr<common::Value> orphan;
    std::vector<int32_t> children;
    bool holds_refs = false;  // a reference was stored into this container
  };
  class Settler;

  static LiveViews& Of(duk_context* ctx);
  State& At(int32_t s) { return states_[static_cast<size_t>(s)]; }
  [[noreturn]] static void ThrowStatus(duk_context* ctx, Status status);

  // The state of the proxy target at `idx`, or -1 when it is stale.
  int32_t StateOfTarget(duk_context* ctx, duk_idx_t idx);
  common::Document* Doc(int32_t s);
  common::Array* Arr(int32_t s);
  std::string* Bytes(int32_t s);
  // Length of an array or byte view; -1 when the view lost its value.
  int64_t LengthOf(int32_t s);
  // Whether view `s` holds the key at `key` as its own property;
  // `enumerable` leaves out an array's length.
  bool Owns(duk_context* ctx, int32_t s, duk_idx_t key, bool enumerable);

  int32_t StateFor(int32_t parent, uint32_t slot, common::Value* value, ViewKind kind, Role role);
  void PushValue(duk_context* ctx, int32_t parent, uint32_t slot, common::Value* value);
  void PushView(duk_context* ctx, int32_t s);
  void PushHostObject(duk_context* ctx, int32_t s);
  void PushRawBytes(duk_context* ctx, const uint8_t* bytes, size_t len);
  void PushOpaque(duk_context* ctx, const common::OpaqueScriptValue* opaque);
  void Remember(double d, common::ValueKind kind, int64_t integer);

  // What a script value written through a view becomes, found with the
  // interpreter (which may throw) before any C++ object is built, so that a
  // throw never skips a destructor.
  struct Incoming {
    enum Kind { kRemove, kBool, kNumber, kString, kView, kOpaque } kind = kRemove;
    bool boolean = false;
    double number = 0;
    const char* text = nullptr;
    size_t length = 0;
    int32_t view = -1;
    uint32_t opaque_slot = 0;
  };
  Incoming Classify(duk_context* ctx, duk_idx_t idx);
  // Builds the stored value; never throws.
  Status Build(const Incoming& in, common::Value* out);
  // The value a view shows, as a stored value: a document for a document
  // view, an array, a binary, or the host value. Counts against the copy
  // budget: kTooLarge when that is spent.
  Status CopyOf(int32_t state, common::Value* out);
  // The view a reference of this call stands for, or -1.
  int32_t ReferenceIn(const common::Value& value) const;
  // Remembers that container `s` holds references; false on out of memory.
  bool NoteHolder(int32_t s);
  // Where view `s` sits in the document, as a script would write it.
  std::string PathOf(int32_t s);
  std::string SegmentIn(int32_t parent, uint32_t slot);
  bool IsViewOf(const Incoming& in, const common::Value* stored) const {
    return in.kind == Incoming::kView && states_[static_cast<size_t>(in.view)].value == stored &&
           states_[static_cast<size_t>(in.view)].role == Role::kSelf;
  }
  Status StoreMember(int32_t s, std::string_view key, const Incoming& in);
  Status RemoveMember(int32_t s, std::string_view key);
  Status StoreElement(int32_t s, uint32_t index, const Incoming& in);
  Status StoreByte(int32_t s, uint32_t index, const Incoming& in);
  // Marks which members of `doc` count (the later of two equal keys) in
  // counts_; false on out of memory.
  bool MarkCountingKeys(const common::Document& doc);

  // Detaches the view `s` from its parent, keeping its value alive.
  void Orphan(int32_t s);
  // Points the children of `s` at their values again after the container
  // of `s` moved its elements.
  void Refresh(int32_t s);
  void Rekey(int32_t s, common::Value* value);
  uintptr_t Key(const common::Value* value, Role role) const {
    return reinterpret_cast<uintptr_t>(value) | static_cast<uintptr_t>(role);
  }

  std::vector<double> literals_;
  std::vector<State> states_;
  // What a view whose value could not be followed points at: a null, which
  // every trap reports as a stale view.
  common::Value lost_;
  std::unordered_map<uintptr_t, int32_t> by_value_;
  std::unordered_map<uint64_t, Origin> origins_;
  std::unordered_set<std::string_view> seen_keys_;  // scratch of TrapOwnKeys
  std::vector<char> counts_;                        // scratch of TrapOwnKeys
  size_t copied_ = 0;
  std::vector<int32_t> holders_;  // the containers with holds_refs set
  size_t refs_made_ = 0;
  bool changed_ = false;
  uint64_t call_ = 0;
  uint32_t opaque_count_ = 0;

  void* handler_ = nullptr;
  void* object_proto_ = nullptr;
  void* array_proto_ = nullptr;
  void* views_cache_ = nullptr;
  void* opaque_values_ = nullptr;
  void* array_to_json_ = nullptr;
  void* original_has_own_ = nullptr;
  void* original_is_enumerable_ = nullptr;
};

}  // namespace quorvelle
