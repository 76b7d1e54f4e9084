// The bookkeeping of live views: which stored value each view shows, how it
// follows that value when the containers around it change, and how values
// cross between the document and the script.
#include "quorvelle/pipeline/transform/views.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "quorvelle/pipeline/transform/views_internal.h"

namespace quorvelle {

using common::Value;
using common::ValueKind;

// The literals have to arrive sorted, because NumberValue looks them up with a binary search.
LiveViews::LiveViews(std::vector<double> integer_literals) : literals_(std::move(integer_literals)) {}
LiveViews::~LiveViews() = default;

const char* LiveViews::StatusMessage(Status status) {
  switch (status) {
    case Status::kStale: return kStaleViewMessage;
    case Status::kTooLarge: return "a transform call may copy at most 4000000 values of its document";
    case Status::kNoMemory: return "out of memory";
    case Status::kRefused: return "the view cannot change its length";
    case Status::kOk: break;
  }
  return "";
}

// --- which value a view shows ----------------------------------------------

common::Document* LiveViews::Doc(int32_t s) {
  State& st = states_[static_cast<size_t>(s)];
  if (st.kind != ViewKind::kDocument) return nullptr;
  return st.role == Role::kScope ? st.value->Scope() : st.value->AsDocument();
}

common::Array* LiveViews::Arr(int32_t s) {
  State& st = states_[static_cast<size_t>(s)];
  return st.kind == ViewKind::kArray ? st.value->AsArray() : nullptr;
}

// A binary's own view and the Data view of a host value both reach the same bytes here, so the
// role makes no difference.
std::string* LiveViews::Bytes(int32_t s) {
  State& st = states_[static_cast<size_t>(s)];
  return st.kind == ViewKind::kBytes ? st.value->MutableBinaryBytes() : nullptr;
}

// An empty container answers 0, so -1 stays free to mean that the value is gone.
int64_t LiveViews::LengthOf(int32_t s) {
  if (common::Array* arr = Arr(s)) return static_cast<int64_t>(arr->size());
  if (std::string* bytes = Bytes(s)) return static_cast<int64_t>(bytes->size());
  return -1;
}

// Returns the one state for a value and role, creating it on first use, which is why repeated
// reads give the same view. Returns -1 on out of memory with both tables as they were. A new state
// can make states_ grow and move, so no State reference may be held across this call.
int32_t LiveViews::StateFor(int32_t parent, uint32_t slot, Value* value, ViewKind kind, Role role) {
  try {
    // The index is entered before the state exists: it is the current size, which is where
    // push_back will put the state.
    auto [it, inserted] = by_value_.try_emplace(Key(value, role), static_cast<int32_t>(states_.size()));
    if (!inserted) return it->second;
    try {
      State st;
      st.value = value;
      st.parent = parent;
      st.slot = slot;
      st.kind = kind;
      st.role = role;
      // The parent's child count before the append is the position this state will take, and
      // Orphan needs it to find the entry without a search.
      if (parent >= 0) st.place = static_cast<uint32_t>(states_[static_cast<size_t>(parent)].children.size());
      states_.push_back(std::move(st));
      if (parent >= 0) states_[static_cast<size_t>(parent)].children.push_back(it->second);
    } catch (const std::bad_alloc&) {
      // Either push_back may have thrown. The state is popped only if it got in, and then the key
      // goes, so that no key names an index that a later state would take over.
      if (states_.size() > static_cast<size_t>(it->second)) states_.pop_back();
      by_value_.erase(it);
      return -1;
    }
    return it->second;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void LiveViews::Rekey(int32_t s, Value* value) {
  State& st = states_[static_cast<size_t>(s)];
  // The old address is usually about to hold another value. Were its key left behind, StateFor
  // would answer with this view for that new value.
  by_value_.erase(Key(st.value, st.role));
  st.value = value;
  try {
    by_value_[Key(value, st.role)] = s;
  } catch (const std::bad_alloc&) {
    // Only costs a second view of the same value later.
  }
}

// Moves the value out of its container into storage the state owns, so a script still holding the
// view keeps it. The container's slot is left moved-from, so callers overwrite or erase it next.
// Element views below are not rekeyed, which counts on a moved Value leaving its elements at their
// addresses.
void LiveViews::Orphan(int32_t s) {
  // Allocation happens before the move, so if it throws, the value is still in its container and
  // no table has changed.
  auto holder = std::make_unique<Value>(std::move(*states_[static_cast<size_t>(s)].value));
  Value* moved = holder.get();
  State& st = states_[static_cast<size_t>(s)];
  st.orphan = std::move(holder);
  Rekey(s, moved);
  // A host value's Data and Scope views look into the same value.
  for (int32_t c : st.children) {
    if (states_[static_cast<size_t>(c)].role != Role::kSelf) Rekey(c, moved);
  }
  if (st.parent >= 0) {
    // Swap-remove: sorting a large array orphans one view per element.
    std::vector<int32_t>& siblings = states_[static_cast<size_t>(st.parent)].children;
    // The last sibling takes the freed position and learns its new place. With children {4, 7, 9},
    // orphaning 4 at place 0 gives {9, 7} and sets the place of 9 to 0. If the view is itself the
    // last one, the assignments change nothing and pop_back removes it.
    int32_t last = siblings.back();
    siblings[st.place] = last;
    states_[static_cast<size_t>(last)].place = st.place;
    siblings.pop_back();
  }
  // Without a parent, the view is out of reach of any later Refresh or slot shift in the old
  // container.
  st.parent = -1;
}

// Finds each child again by its slot, so slots must already match the container's new order when
// this runs; RemoveMember shifts them first. It must not add states, since it holds references
// into states_ throughout.
void LiveViews::Refresh(int32_t s) {
  // The children of `s`, and the views that look into the same value as one
  // of them (a host value's Data and Scope).
  std::vector<int32_t>& children = At(s).children;
  auto for_each_view = [&](auto&& f) {
    for (int32_t c : children) {
      f(At(c));
      for (int32_t a : At(c).children)
        if (At(a).role != Role::kSelf) f(At(a));
    }
  };
  // First every old key goes (a child may move onto the address another
  // still holds), then every pointer is set, and only then are keys added:
  // adding can fail, and a missing key only costs a second view of the same
  // value, while a pointer left behind would point into freed memory.
  for_each_view([&](State& v) { by_value_.erase(Key(v.value, v.role)); });
  common::Document* doc = Doc(s);
  common::Array* arr = Arr(s);
  // If the view has lost its own container the size is 0, and every child below ends up at lost_
  // instead of at an old address.
  size_t size = doc ? doc->size() : arr ? arr->size() : 0;
  for (int32_t c : children) {
    State& child = At(c);
    Value* now = child.slot >= size ? &lost_ : doc ? &doc->ValueAt(child.slot) : &(*arr)[child.slot];
    child.value = now;
    for (int32_t a : child.children)
      if (At(a).role != Role::kSelf) At(a).value = now;
  }
  try {
    // Views at lost_ get no key, because several of them can share that one address. The index is
    // recovered from the position of the State within states_.
    for_each_view([&](State& v) {
      if (v.value != &lost_) by_value_[Key(v.value, v.role)] = static_cast<int32_t>(&v - states_.data());
    });
  } catch (const std::bad_alloc&) {
  }
}

// --- numbers and strings -----------------------------------------------------

void LiveViews::Remember(double d, ValueKind kind, int64_t integer) {
  if (!std::isfinite(d) || std::trunc(d) != d) return;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  try {
    origins_[bits] = Origin{kind, integer};
  } catch (const std::bad_alloc&) {
    // Only the kind of a value written back is lost: it becomes a double.
  }
}

Value LiveViews::NumberValue(double d) const {
  // Negative zero equals zero but has no integer form, so it is kept as a double before any
  // lookup.
  if (!std::isfinite(d) || std::trunc(d) != d || (d == 0 && std::signbit(d))) return Value::Double(d);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // What was read in this call outranks the literals: a 5 read from an int32 member goes back as
  // int32 even if the script also spells 5 somewhere.
  if (auto it = origins_.find(bits); it != origins_.end()) {
    switch (it->second.kind) {
      case ValueKind::kInt32: return Value::Int32(static_cast<int32_t>(it->second.integer));
      case ValueKind::kInt64: return Value::Int64(it->second.integer);
      default: return Value::Double(d);
    }
  }
  // The upper bound is exclusive because 2^63 is exactly representable as a double but does not
  // fit int64_t, and converting it would be undefined. The lower bound, -2^63, does fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= -kTwo63 && d < kTwo63 && std::binary_search(literals_.begin(), literals_.end(), d))
    return Value::Int64(static_cast<int64_t>(d));
  return Value::Double(d);
}

std::string LiveViews::StringFromScript(const char* data, size_t len) {
  std::string_view in(data, len);
  // Each encoded surrogate starts with the byte ED, so text without it needs no rewriting.
  if (in.find('\xED') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(len);
  auto unit = [&](size_t i) -> uint32_t {  // the UTF-16 unit of a 3-byte sequence ED xx xx
    return ((static_cast<uint8_t>(in[i]) & 0x0Fu) << 12) | ((static_cast<uint8_t>(in[i + 1]) & 0x3Fu) << 6) |
           (static_cast<uint8_t>(in[i + 2]) & 0x3Fu);
  };
  // The bounds check covers all three bytes, so the caller may ask about i + 3 even when that lies
  // past the end.
  auto surrogate = [&](size_t i, uint32_t low, uint32_t high) {
    if (i + 2 >= in.size() || static_cast<uint8_t>(in[i]) != 0xED) return false;
    if ((static_cast<uint8_t>(in[i + 1]) & 0xC0) != 0x80 || (static_cast<uint8_t>(in[i + 2]) & 0xC0) != 0x80)
      return false;
    uint32_t u = unit(i);
    return u >= low && u <= high;
  };
  for (size_t i = 0; i < in.size();) {
    if (surrogate(i, 0xD800, 0xDBFF) && surrogate(i + 3, 0xDC00, 0xDFFF)) {
      // For ED A0 BD ED B8 80 the units are D83D and DE00, giving 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, written as F0 9F 98 80.
      uint32_t cp = 0x10000 + ((unit(i) - 0xD800) << 10) + (unit(i + 3) - 0xDC00);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      i += 6;
    } else {
      // A surrogate without its partner is passed through byte by byte and keeps its three-byte
      // form.
      out.push_back(in[i++]);
    }
  }
  return out;
}

// --- copies of what views show ---------------------------------------------

namespace {

size_t CountValues(const Value& v);

size_t CountDocument(const common::Document& doc) {
  size_t n = 1;
  for (const common::Document::Entry& e : doc.entries()) n += CountValues(e.value);
  return n;
}

// A container counts as one plus its contents, so {a: 1, b: [2, 3]} is 1 + 1 + 3 = 5. A code value
// with a scope counts as its scope document. References are not followed; each counts as one.
size_t CountValues(const Value& v) {
  if (const common::Document* doc = v.AsDocument()) return CountDocument(*doc);
  if (const common::Array* arr = v.AsArray()) {
    size_t n = 1;
    for (const Value& e : *arr) n += CountValues(e);
    return n;
  }
  if (const common::Document* scope = v.Scope()) return CountDocument(*scope);
  return 1;
}

}  // namespace

bool LiveViews::Spend(size_t n) {
  // Written as a subtraction so that a huge n cannot overflow the sum; copied_ never passes the
  // limit, so the difference cannot wrap. A refused request uses up none of the budget.
  if (n > kMaxCopiedValues - copied_) return false;
  copied_ += n;
  return true;
}

LiveViews::Status LiveViews::CopyOf(int32_t s, Value* out) {
  State& st = states_[static_cast<size_t>(s)];
  try {
    switch (st.kind) {
      case ViewKind::kDocument: {
        const common::Document* doc = Doc(s);
        if (!doc) return Status::kStale;
        // The budget is charged before copying, so an oversized value is refused without first
        // being allocated.
        if (!Spend(CountDocument(*doc))) return Status::kTooLarge;
        *out = st.role == Role::kScope ? Value::Doc(*doc) : *st.value;
        return Status::kOk;
      }
      case ViewKind::kArray:
        if (!Arr(s)) return Status::kStale;
        break;
      case ViewKind::kBytes:
        if (!Bytes(s)) return Status::kStale;
        // A Data view stands only for the bytes, so its copy is a plain binary of subtype 0. A
        // binary's own view falls through and is copied whole, with its subtype.
        if (st.role == Role::kBinaryData) {
          if (!Spend(1)) return Status::kTooLarge;
          *out = Value::Binary(0, *Bytes(s));
          return Status::kOk;
        }
        break;
      case ViewKind::kHost: break;
    }
    if (!Spend(CountValues(*st.value))) return Status::kTooLarge;
    *out = *st.value;
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
}

// --- writes ------------------------------------------------------------------

LiveViews::Incoming LiveViews::Classify(duk_context* ctx, duk_idx_t idx) {
  // The pushes further down would shift what a negative index refers to.
  idx = duk_normalize_index(ctx, idx);
  Incoming in;
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL: in.kind = Incoming::kRemove; return in;
    case DUK_TYPE_BOOLEAN:
      in.kind = Incoming::kBool;
      in.boolean = duk_get_boolean(ctx, idx) != 0;
      return in;
    case DUK_TYPE_NUMBER:
      in.kind = Incoming::kNumber;
      in.number = duk_get_number(ctx, idx);
      return in;
    case DUK_TYPE_STRING:
      // Duktape reports symbols as strings; they leave the switch here and are stored opaque.
      if (duk_is_symbol(ctx, idx)) break;
      in.kind = Incoming::kString;
      // The text is not copied: it points into the Duktape string, so that string must stay
      // reachable until Build has run.
      in.text = duk_get_lstring(ctx, idx, &in.length);
      return in;
    case DUK_TYPE_OBJECT:
      in.view = StateOfValue(ctx, idx);
      if (in.view >= 0) {
        in.kind = Incoming::kView;
        return in;
      }
      break;
    default: break;
  }
  // Kept in the per-call table so that reading the member back in this call
  // gives the script its own value again.
  in.kind = Incoming::kOpaque;
  in.opaque_slot = opaque_count_;
  duk_push_heapptr(ctx, opaque_values_);
  duk_dup(ctx, idx);
  duk_put_prop_index(ctx, -2, opaque_count_);
  duk_pop(ctx);
  // Counted only after the table write, so a throw from Duktape leaves the slot number unused.
  ++opaque_count_;
  return in;
}

LiveViews::Status LiveViews::Build(const Incoming& in, Value* out) {
  try {
    switch (in.kind) {
      case Incoming::kRemove: *out = Value::Null(); return Status::kOk;
      case Incoming::kBool: *out = Value::Bool(in.boolean); return Status::kOk;
      case Incoming::kNumber: *out = NumberValue(in.number); return Status::kOk;
      case Incoming::kString: *out = Value::String(StringFromScript(in.text, in.length)); return Status::kOk;
      case Incoming::kView: *out = RefTo(in.view); return Status::kOk;
      case Incoming::kOpaque:
        *out = Value::Opaque(std::make_shared<ScriptValueRef>(call_, in.opaque_slot));
        return Status::kOk;
    }
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return Status::kOk;
}

LiveViews::Status LiveViews::StoreMember(int32_t s, std::string_view key, const Incoming& in) {
  if (in.kind == Incoming::kRemove) return RemoveMember(s, key);
  common::Document* doc = Doc(s);
  if (!doc) return Status::kStale;
  ptrdiff_t slot = FindSlot(*doc, key);
  Value* stored = slot >= 0 ? &doc->ValueAt(static_cast<size_t>(slot)) : nullptr;
  if (IsViewOf(in, stored)) return Status::kOk;  // d.sub = d.sub keeps its views attached
  // The container is noted before the reference goes in, so a stored reference always has its
  // holder on record for settling. If a later step fails, the container is merely noted without
  // need.
  if (in.kind == Incoming::kView && !NoteHolder(s)) return Status::kNoMemory;
  try {
    Value value;
    // The new value is complete before the old one is touched, so a failure here leaves the member
    // and its views as they were.
    if (Status st = Build(in, &value); st != Status::kOk) return st;
    changed_ = true;
    if (stored) {
      // The old value must leave before the overwrite, or its view would start showing the new
      // value.
      if (auto it = by_value_.find(Key(stored, Role::kSelf)); it != by_value_.end()) Orphan(it->second);
      *stored = std::move(value);
      return Status::kOk;
    }
    // Appending changes no slot, but it may move the entries to new storage, and then the
    // children's pointers have to be found again.
    const void* before = doc->entries().data();
    doc->Append(key, std::move(value));
    if (doc->entries().data() != before) Refresh(s);
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
}

// Removes every entry with this key, not just the later one that counts; otherwise an earlier
// duplicate would come into view. An absent key is a success that leaves changed_ alone.
LiveViews::Status LiveViews::RemoveMember(int32_t s, std::string_view key) {
  common::Document* doc = Doc(s);
  if (!doc) return Status::kStale;
  try {
    std::vector<size_t> erased;
    for (size_t i = 0; i < doc->size(); ++i)
      if (doc->KeyAt(i) == key) erased.push_back(i);
    if (erased.empty()) return Status::kOk;
    changed_ = true;
    // Collected first, because Orphan reorders the children list that this loop walks. The erased
    // slots were gathered in ascending order, as the binary search requires.
    std::vector<int32_t> doomed;
    for (int32_t c : At(s).children)
      if (std::binary_search(erased.begin(), erased.end(), At(c).slot)) doomed.push_back(c);
    // Must come before Erase, which destroys the values these views still show.
    for (int32_t c : doomed) Orphan(c);
    doc->Erase(key);
    for (int32_t c : At(s).children) {
      State& child = At(c);
      // Each child moves down by the number of erased entries before it: with slots 1 and 3
      // erased, slot 4 becomes 2 and slot 2 becomes 1.
      child.slot -= static_cast<uint32_t>(std::lower_bound(erased.begin(), erased.end(), child.slot) - erased.begin());
    }
    Refresh(s);
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
}

LiveViews::Status LiveViews::StoreElement(int32_t s, uint32_t index, const Incoming& in) {
  common::Array* arr = Arr(s);
  if (!arr) return Status::kStale;
  // Only existing elements can be written, which keeps the length fixed and means the elements
  // never move, so no Refresh is needed here.
  if (index >= arr->size()) return Status::kRefused;
  Value* stored = &(*arr)[index];
  if (IsViewOf(in, stored)) return Status::kOk;
  if (in.kind == Incoming::kView && !NoteHolder(s)) return Status::kNoMemory;
  try {
    Value value;
    if (Status st = Build(in, &value); st != Status::kOk) return st;
    changed_ = true;
    if (auto it = by_value_.find(Key(stored, Role::kSelf)); it != by_value_.end()) Orphan(it->second);
    *stored = std::move(value);
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
}

LiveViews::Status LiveViews::StoreByte(int32_t s, uint32_t index, const Incoming& in) {
  std::string* bytes = Bytes(s);
  if (!bytes) return Status::kStale;
  if (index >= bytes->size()) return Status::kRefused;
  double d = 0;
  if (in.kind == Incoming::kNumber)
    d = in.number;
  else if (in.kind == Incoming::kBool)
    d = in.boolean ? 1 : 0;
  else if (in.kind != Incoming::kRemove)
    return Status::kRefused;
  // ToUint8 as typed arrays do it: modulo 256, NaN and infinities as 0.
  double wrapped = std::isfinite(d) ? std::fmod(std::trunc(d), 256.0) : 0;
  // fmod keeps the sign of its dividend, so -1 stays -1 and becomes 255 here, while 300 is already
  // 44.
  if (wrapped < 0) wrapped += 256;
  changed_ = true;
  (*bytes)[index] = static_cast<char>(static_cast<uint8_t>(wrapped));
  return Status::kOk;
}

bool LiveViews::MarkCountingKeys(const common::Document& doc) {
  try {
    seen_keys_.clear();
    counts_.assign(doc.size(), 0);
    // Walking backwards, the first sighting of a key is its last entry: keys a, b, a give counts
    // 0, 1, 1.
    for (size_t i = doc.size(); i-- > 0;) counts_[i] = seen_keys_.insert(doc.KeyAt(i)).second ? 1 : 0;
    // The set holds string views of the document's keys, which must not outlast a change to the
    // document.
    seen_keys_.clear();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quorvelle
