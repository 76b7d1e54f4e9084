// The loaded transform of one namespace: an interpreter instance that has
// run the script, and the call that passes one document through it.
//
// Contract:
//  - Load creates a Duktape heap with the ECMAScript built-ins (Duktape's
//    own extension objects, `Duktape` and `CBOR`, removed), `console`
//    (console.h), Underscore.js 1.4.4 as the global `_` (its source run
//    the first time a script reads `_`: most never do), and an
//    empty object as the global `module`; then runs the script's top level
//    once and evaluates `module.exports`. It fails with the interpreter's
//    error text ("SyntaxError: ...", or the form of Transform's errors for a
//    top-level throw), or with "module.exports must be a function" when
//    the value is not a function.
//  - Transform evaluates `module.exports` afresh and calls it with `this`
//    and the only argument both the live view (views.h) of *doc.
//    By the returned value:
//      the received document or `this`, any truthy value that is not an
//      object of class Object (true, a number, a string, an array or array
//      view, a function, a Date, ...): *doc keeps the document with the
//      script's changes;
//      an object of class Object made by the script: *doc becomes its
//      export (export.h);
//      a view of an embedded document: *doc becomes that document;
//      a host object (date, regular expression, ...): the error
//      "exported function must return an object";
//      false, 0, NaN, "", null, undefined: *doc becomes empty (dropped).
//  - On error *doc keeps every change the script made before failing, and
//    the error's text is its name, ": " and its message (the
//    name alone when the message is empty, the message alone when the
//    name is empty, "Error" when both are); for a thrown value that is not
//    an error object, that value converted to a string.
//  - Global state of the script lives on between calls.
//  - Calls have no time limit: a script that never returns holds up its
//    caller. Recursion, memory (Options::heap_limit) and the values a call
//    may copy are bounded and end the call with an error.
//  - One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/document.h"
#include "common/status.h"
#include "quorvelle/pipeline/transform/heap.h"
#include "quorvelle/pipeline/transform/views.h"

namespace quorvelle {

inline constexpr size_t kDefaultScriptHeapLimit = size_t{512} << 20;

class ScriptVm {
 public:
  struct Options {
    size_t heap_limit = kDefaultScriptHeapLimit;
    // Where console lines go; standard output when empty.
    ConsoleSink console;
  };

  // The loaded script, or the error that stops start-up.
  static common::Result<std::unique_ptr<ScriptVm>> Load(std::string_view source);
  static common::Result<std::unique_ptr<ScriptVm>> Load(std::string_view source, Options options);
  ~ScriptVm();
  ScriptVm(const ScriptVm&) = delete;
  ScriptVm& operator=(const ScriptVm&) = delete;

  // Runs the transform over **doc (which must hold a document).
  common::Status Transform(std::optional<common::Document>* doc);

  // Whether the last successful Transform left the document exactly as it
  // came (kept, and nothing written through any view).
  bool last_call_kept_unchanged() const { return kept_unchanged_; }
  // Bytes the interpreter holds after a full garbage collection, for leak
  // checks: reference counting frees most garbage at once, but cycles (an
  // `arguments` object and its function's scope, say) wait for the
  // periodic collection, so the plain figure saw-tooths.
  size_t CollectedHeapBytes();
  size_t heap_bytes() const { return heap_->bytes_in_use(); }

 private:
  struct CallResult;
  ScriptVm() = default;
  static duk_ret_t SetUpHeap(duk_context* ctx, void* vm);
  static duk_ret_t RunCall(duk_context* ctx, void* call);
  static duk_ret_t EndCall(duk_context* ctx, void* vm);

  Options options_;
  std::unique_ptr<LiveViews> views_;
  std::unique_ptr<ScriptHeap> heap_;  // after views_: destroyed first
  void* exports_program_ = nullptr;   // the compiled "module.exports"
  common::Value root_;                // the document of the running call
  bool kept_unchanged_ = false;
};

// The text of the error value at `idx`, by the rules above; never throws.
std::string ScriptErrorText(duk_context* ctx, duk_idx_t idx);

}  // namespace quorvelle
