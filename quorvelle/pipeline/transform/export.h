// The export rules: what a transform's returned object becomes as a stored
// value.
//
// Contract:
//  - A live view (of a document, an array, a byte array or a host value)
//    becomes a reference to the value it shows (LiveViews::RefTo), which
//    LiveViews::SettleValue turns into that value with the call's changes.
//  - An ECMAScript Array becomes an array of its converted elements in
//    index order; missing indexes are skipped, undefined elements become
//    null.
//  - Any other object (plain objects, functions, dates, regular
//    expressions, the script's own proxies) becomes a document of its own
//    enumerable string-keyed members, converted recursively, in
//    enumeration order; members that are undefined (or symbols) are left
//    out. Functions, dates and regular expressions thus become {}.
//  - Numbers, strings and booleans follow the write rules of the views
//    (LiveViews::NumberValue, LiveViews::StringFromScript); null is null.
//  - Nesting deeper than common::kMaxNestingDepth (a cycle, for one) and
//    exports past the views' copy budget fail with an error text.
//  - Reading members may run script code (getters, the script's own
//    Proxy traps), which may throw into Duktape: call it only inside a
//    protected call. `out` is filled in place, so a throw leaves it a
//    partly built but whole value that its owner destroys as usual. C++
//    allocation failures surface as std::bad_alloc, for the caller to
//    catch before it returns into Duktape.
#pragma once

#include <duktape.h>

#include "common/document.h"
#include "quorvelle/pipeline/transform/views.h"

namespace quorvelle {

// Exports the script object at `idx` into *out. Answers null on success, or
// the text of the error that fails the call.
const char* ExportScriptObject(duk_context* ctx, duk_idx_t idx, LiveViews& views, common::Value* out);

}  // namespace quorvelle
