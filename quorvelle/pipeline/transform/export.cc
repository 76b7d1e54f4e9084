/*
 * Walks a script's returned value recursively and builds the matching stored value in place.
 * Export decides by Duktape type: scalars convert at once, live views become references to be
 * settled later, and arrays and other objects go to their own walkers, which call Export again for
 * each element or member. Errors travel back as static texts, while script exceptions unwind
 * through Duktape.
 */
#include "quorvelle/pipeline/transform/export.h"

#include <new>
#include <string_view>

namespace quorvelle {
namespace {

using common::Value;

constexpr const char kTooDeep[] = "RangeError: the returned object is nested too deeply (a cycle?)";
constexpr const char kTooLarge[] = "RangeError: the returned object holds too many values";

// An array still gets a null element for such a value, whereas a document omits the member.
bool LeftOut(duk_context* ctx, duk_idx_t idx) { return duk_is_undefined(ctx, idx) || duk_is_symbol(ctx, idx); }

const char* Export(duk_context* ctx, duk_idx_t idx, LiveViews& views, int depth, Value* out);

const char* ExportArray(duk_context* ctx, duk_idx_t idx, LiveViews& views, int depth, Value* out) {
  *out = Value::Arr({});
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_ARRAY_INDICES_ONLY | DUK_ENUM_SORT_ARRAY_INDICES);
  while (duk_next(ctx, -1, 1)) {  // [... enum key value]
    common::Array* elements = out->AsArray();
    // The element exists before its value is converted, so a throw from a getter leaves a whole
    // array. The pointer to it stays good during the recursion, which appends only inside that
    // element.
    elements->emplace_back();
    if (!LeftOut(ctx, -1)) {
      if (const char* error = Export(ctx, -1, views, depth + 1, &elements->back())) return error;
    }
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  return nullptr;
}

const char* ExportMembers(duk_context* ctx, duk_idx_t idx, LiveViews& views, int depth, Value* out) {
  *out = Value::Doc({});
  // A light function cannot carry properties of its own, so it stays the empty document.
  if (duk_is_lightfunc(ctx, idx)) return nullptr;
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 1)) {
    if (!LeftOut(ctx, -1)) {
      duk_size_t len = 0;
      const char* key = duk_get_lstring(ctx, -2, &len);
      common::Document* doc = out->AsDocument();
      Value& member = doc->Append(LiveViews::StringFromScript(key, len), Value());
      if (const char* error = Export(ctx, -1, views, depth + 1, &member)) return error;
    }
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  return nullptr;
}

const char* Export(duk_context* ctx, duk_idx_t idx, LiveViews& views, int depth, Value* out) {
  // A relative index such as -1 would point at something else once an enumerator is pushed, so it
  // is made absolute first.
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL:
    case DUK_TYPE_UNDEFINED: *out = Value::Null(); return nullptr;
    case DUK_TYPE_BOOLEAN: *out = Value::Bool(duk_get_boolean(ctx, idx) != 0); return nullptr;
    case DUK_TYPE_NUMBER: *out = views.NumberValue(duk_get_number(ctx, idx)); return nullptr;
    case DUK_TYPE_STRING: {
      if (duk_is_symbol(ctx, idx)) {
        *out = Value::Null();
        return nullptr;
      }
      duk_size_t len = 0;
      const char* text = duk_get_lstring(ctx, idx, &len);
      *out = Value::String(LiveViews::StringFromScript(text, len));
      return nullptr;
    }
    default: break;
  }
  // Tested before depth and budget, so a reference uses up neither here, and before the object
  // walk, which would otherwise copy the view member by member.
  if (int32_t view = views.StateOfValue(ctx, idx); view >= 0) {
    // Settled once the export is done, so that what a later member's
    // getter changes through the view shows here too.
    *out = views.RefTo(view);
    return nullptr;
  }
  // The root has depth 0, so containers may sit at depths 0 to kMaxNestingDepth - 1; scalars have
  // returned already and may sit one level deeper.
  if (depth >= common::kMaxNestingDepth) return kTooDeep;
  if (!views.Spend(1)) return kTooLarge;
  duk_require_stack(ctx, 4);  // an enumerator, a key and a value per level
  // Arrays are objects too, so this test must come first.
  if (duk_is_array(ctx, idx)) return ExportArray(ctx, idx, views, depth, out);
  if (duk_is_object(ctx, idx) || duk_is_lightfunc(ctx, idx)) return ExportMembers(ctx, idx, views, depth, out);
  // Plain buffers and pointers come only from Duktape's own extensions.
  *out = Value::Doc({});
  return nullptr;
}

}  // namespace

const char* ExportScriptObject(duk_context* ctx, duk_idx_t idx, LiveViews& views, Value* out) {
  return Export(ctx, idx, views, 0, out);
}

}  // namespace quorvelle
