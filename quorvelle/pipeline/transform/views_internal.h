// Pieces shared by the files of the live views (views.cc and
// traps.cc); not for other components.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/document.h"

namespace quorvelle {

// The hidden property of a view's proxy target (and of a host object) that
// holds its state index. Scripts cannot name hidden symbols, and Proxy traps
// never see them, so reading it from a script's own proxy runs no script.
inline constexpr const char kViewStateKey[] = DUK_HIDDEN_SYMBOL("quorvelleView");

// A script value stored into a document unconverted: its place in the
// per-call table of the call that stored it.
class ScriptValueRef final : public common::OpaqueScriptValue {
 public:
  ScriptValueRef(uint64_t call_index, uint32_t slot_index) : call(call_index), slot(slot_index) {}
  const uint64_t call;
  const uint32_t slot;
};

// A view stored into a document, or into an exported value, by the call
// that stored it: the value that view shows, until the call settles.
class ViewRef final : public common::OpaqueScriptValue {
 public:
  ViewRef(uint64_t call_index, int32_t state_index) : call(call_index), state(state_index) {}
  const uint64_t call;
  const int32_t state;
};

// The index of the member that counts for `key` (the later of two equal
// keys), or -1.
inline ptrdiff_t FindSlot(const common::Document& doc, std::string_view key) {
  for (size_t i = doc.size(); i-- > 0;)
    if (doc.KeyAt(i) == key) return static_cast<ptrdiff_t>(i);
  return -1;
}

}  // namespace quorvelle
