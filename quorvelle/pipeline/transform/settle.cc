// Settling a call: the references that assignments and exports of views
// stored become copies of the values those views show when the script has
// finished, so that every name of a shared value holds it as it finally
// stands.
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelle/pipeline/transform/views.h"
#include "quorvelle/pipeline/transform/views_internal.h"

namespace quorvelle {

using common::Value;

namespace {

constexpr const char kCyclePrefix[] = "TypeError: the document cannot hold itself: ";
constexpr const char kCycleSuffix[] = " refers to a value that contains it";
constexpr const char kTooDeep[] = "RangeError: the transformed document is nested too deeply";
constexpr const char kNoMemory[] = "RangeError: out of memory";

}  // namespace

// One settling pass, depth first. A reference to a view whose value
// encloses the place being settled would make the value contain itself:
// `enclosing_` counts, for every view, how many of the values being
// settled around this place it is (or contains in the document).
class LiveViews::Settler {
 public:
  explicit Settler(LiveViews& views) : lv_(views), enclosing_(views.states_.size(), 0) {}

  // Marks (+1) or unmarks (-1) view `s` and the views that contain it.
  void Enclose(int32_t s, int delta) {
    for (; s >= 0; s = lv_.At(s).parent) enclosing_[static_cast<size_t>(s)] += static_cast<uint32_t>(delta);
  }

  // Settles the value at `place`, which sits `depth` levels deep in the
  // result: a reference becomes a settled copy of what it shows; anything
  // else is walked for the references inside.
  bool Place(Value* place, int depth) {
    int32_t s = lv_.ReferenceIn(*place);
    if (s < 0) return Inside(place, depth);
    if (enclosing_[static_cast<size_t>(s)] > 0) {
      failure_ = Failure::kCycle;
      return false;
    }
    Value copy;
    if (Status st = lv_.CopyOf(s, &copy); st != Status::kOk) {
      failure_ = Failure::kStatus;
      status_ = st;
      return false;
    }
    Enclose(s, +1);
    bool settled = Inside(&copy, depth);
    Enclose(s, -1);
    if (settled) *place = std::move(copy);
    return settled;
  }

  bool Inside(Value* value, int depth) {
    common::Document* doc = value->AsDocument();
    common::Array* arr = value->AsArray();
    const char* prefix = ".";
    if (!doc && !arr && (doc = value->Scope())) prefix = ".Scope.";
    if (!doc && !arr) return true;
    if (depth >= common::kMaxNestingDepth) {
      failure_ = Failure::kTooDeep;
      return false;
    }
    size_t n = doc ? doc->size() : arr->size();
    for (size_t i = 0; i < n; ++i) {
      if (Place(doc ? &doc->ValueAt(i) : &(*arr)[i], depth + 1)) continue;
      trail_.push_back(doc ? prefix + std::string(doc->KeyAt(i)) : "[" + std::to_string(i) + "]");
      return false;
    }
    return true;
  }

  // The error text of the failure, `where` naming the place the failing
  // walk started from.
  std::string Message(std::string where) const {
    switch (failure_) {
      case Failure::kCycle: {
        for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) where += *it;
        std::string_view path = where;
        if (path.starts_with('.')) path.remove_prefix(1);
        return kCyclePrefix + std::string(path) + kCycleSuffix;
      }
      case Failure::kTooDeep: return kTooDeep;
      case Failure::kStatus: break;
    }
    if (status_ == Status::kStale) return std::string("TypeError: ") + StatusMessage(status_);
    return std::string("RangeError: ") + StatusMessage(status_);
  }

 private:
  enum class Failure { kCycle, kTooDeep, kStatus };
  LiveViews& lv_;
  std::vector<uint32_t> enclosing_;
  Failure failure_ = Failure::kStatus;
  Status status_ = Status::kOk;
  std::vector<std::string> trail_;  // the failing place below its start, innermost first
};

Value LiveViews::RefTo(int32_t state) {
  ++refs_made_;
  return Value::Opaque(std::make_shared<ViewRef>(call_, state));
}

int32_t LiveViews::ReferenceIn(const Value& value) const {
  const auto* ref = dynamic_cast<const ViewRef*>(value.AsOpaque());
  return ref && ref->call == call_ ? ref->state : -1;
}

bool LiveViews::NoteHolder(int32_t s) {
  if (At(s).holds_refs) return true;
  try {
    holders_.push_back(s);
  } catch (const std::bad_alloc&) {
    return false;
  }
  At(s).holds_refs = true;
  return true;
}

std::string LiveViews::SegmentIn(int32_t parent, uint32_t slot) {
  if (common::Document* doc = Doc(parent)) return slot < doc->size() ? "." + std::string(doc->KeyAt(slot)) : ".?";
  return "[" + std::to_string(slot) + "]";
}

std::string LiveViews::PathOf(int32_t s) {
  std::vector<std::string> segments;
  for (; At(s).parent >= 0; s = At(s).parent)
    segments.push_back(At(s).role == Role::kScope ? ".Scope" : SegmentIn(At(s).parent, At(s).slot));
  std::string path;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) path += *it;
  return path;
}

std::string LiveViews::SettleDocument() {
  if (holders_.empty()) return "";
  try {
    Settler settler(*this);
    for (int32_t h : holders_) {
      // A container removed from the document matters only through a
      // reference to it (or to what holds it), and settling that copies it.
      int depth = 0;
      int32_t top = h;
      for (; At(top).parent >= 0; top = At(top).parent) ++depth;
      if (!IsRoot(top)) continue;
      common::Document* doc = Doc(h);
      common::Array* arr = Arr(h);
      size_t n = doc ? doc->size() : arr ? arr->size() : 0;
      settler.Enclose(h, +1);
      for (size_t i = 0; i < n; ++i) {
        Value* member = doc ? &doc->ValueAt(i) : &(*arr)[i];
        if (ReferenceIn(*member) >= 0 && !settler.Place(member, depth + 1))
          return settler.Message(PathOf(h) + SegmentIn(h, static_cast<uint32_t>(i)));
      }
      settler.Enclose(h, -1);
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return "";
}

std::string LiveViews::SettleValue(Value* value) {
  if (refs_made_ == 0) return "";
  try {
    Settler settler(*this);
    if (!settler.Place(value, 0)) return settler.Message("");
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return "";
}

}  // namespace quorvelle
