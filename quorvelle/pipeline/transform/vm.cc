#include "quorvelle/pipeline/transform/vm.h"

#include <new>
#include <utility>

#include "quorvelle/pipeline/transform/console.h"
#include "quorvelle/pipeline/transform/export.h"
#include "quorvelle/pipeline/transform/literals.h"

// Underscore.js 1.4.4, embedded by the build (quorvelle/CMakeLists.txt).
extern const char kUnderscoreJs[];
extern const unsigned long kUnderscoreJs_size;

namespace quorvelle {

using common::Value;

namespace {

// Keys in the heap stash, which script code cannot reach. A value stored there stays reachable for
// the garbage collector, so raw heap pointers to it remain valid.
constexpr const char kStashExports[] = "quorvelleModuleExports";
constexpr const char kStashToString[] = "quorvelleObjectToString";
constexpr const char kNotAFunction[] = "module.exports must be a function";
constexpr const char kNotAnObject[] = "exported function must return an object";

// Underscore costs a fresh interpreter two thirds of its memory and nearly
// all of its start-up time, and most transforms never touch it. So `_`
// starts as an accessor that runs the library's source the first time a
// script reads it; a script that assigns `_` first gets a plain global
// holding its own value, as it would have over the loaded library. Either
// way the accessor replaces itself with an ordinary global property.
duk_ret_t ReadLazyUnderscore(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_del_prop_literal(ctx, -1, "_");
  duk_push_lstring(ctx, kUnderscoreJs, kUnderscoreJs_size);
  duk_push_literal(ctx, "underscore.js");
  duk_compile(ctx, 0);
  duk_call(ctx, 0);
  duk_pop(ctx);
  duk_get_prop_literal(ctx, -1, "_");
  return 1;
}

duk_ret_t WriteLazyUnderscore(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_del_prop_literal(ctx, -1, "_");
  duk_dup(ctx, 0);
  duk_put_prop_literal(ctx, -2, "_");
  return 0;
}

void InstallLazyUnderscore(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_literal(ctx, "_");
  duk_push_c_function(ctx, ReadLazyUnderscore, 0);
  duk_push_c_function(ctx, WriteLazyUnderscore, 1);
  duk_def_prop(
      ctx, -4,
      DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_CONFIGURABLE | DUK_DEFPROP_SET_ENUMERABLE);
  duk_pop(ctx);
}

// A protected C call shares its caller's value stack frame, so the safe-call
// functions here address their arguments from the top.

// [... value] -> [... value text]
duk_ret_t ErrorTextOf(duk_context* ctx, void*) {
  duk_idx_t value = duk_get_top(ctx) - 1;
  // A thrown value that is no error is simply converted. The conversion can itself throw, for
  // instance from a script's own toString, and the protected call in ScriptErrorText catches that.
  if (!duk_is_error(ctx, value)) {
    duk_dup(ctx, value);
    duk_to_string(ctx, -1);
    return 1;
  }
  duk_size_t name_len = 0, message_len = 0;
  // Fixed slots for the two pushes below: with the error at index 4, its name lands at 5 and its
  // message at 6.
  const duk_idx_t name = value + 1, message = value + 2;
  duk_get_prop_literal(ctx, value, "name");
  // An undefined name counts as empty instead of reading "undefined". duk_replace pops the new
  // string into the old slot, so the message still lands at value + 2.
  if (duk_is_undefined(ctx, name)) duk_push_literal(ctx, ""), duk_replace(ctx, name);
  duk_to_lstring(ctx, name, &name_len);
  duk_get_prop_literal(ctx, value, "message");
  if (duk_is_undefined(ctx, message)) duk_push_literal(ctx, ""), duk_replace(ctx, message);
  duk_to_lstring(ctx, message, &message_len);
  if (name_len == 0 && message_len == 0) {
    duk_push_literal(ctx, "Error");
  } else if (message_len == 0) {
    duk_dup(ctx, name);
  } else if (name_len > 0) {
    duk_dup(ctx, name);
    duk_push_literal(ctx, ": ");
    duk_dup(ctx, message);
    // Joins the three strings, as in "TypeError" + ": " + "x is undefined".
    duk_concat(ctx, 3);
  }
  return 1;  // with only a message, the message is on top already
}

duk_ret_t ClassIsObject(duk_context* ctx, void* to_string) {
  // [... value] -> [... value answer]; the built-in toString, not the script's.
  duk_idx_t value = duk_get_top(ctx) - 1;
  duk_push_heapptr(ctx, to_string);
  duk_dup(ctx, value);
  duk_call_method(ctx, 0);
  duk_size_t len = 0;
  const char* text = duk_get_lstring(ctx, -1, &len);
  constexpr std::string_view kObject = "[object object]";
  // Compares without regard to ASCII case. "[object Array]" has 14 characters against 15 and fails
  // on length; "[object Number]" has 15 and fails at the first letter of its class.
  bool is_object = len == kObject.size();
  for (size_t i = 0; is_object && i < len; ++i)
    is_object = (text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]) == kObject[i];
  duk_push_boolean(ctx, is_object);
  return 1;
}

}  // namespace

std::string ScriptErrorText(duk_context* ctx, duk_idx_t idx) {
  // The copy puts the error on top, where ErrorTextOf looks for it. The protected call replaces it
  // with one value on success and failure alike, so a single pop restores the stack and the
  // caller's error stays in place.
  duk_dup(ctx, idx);
  std::string text = "uncaught exception whose text cannot be read";
  if (duk_safe_call(ctx, &ErrorTextOf, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    if (s) text = LiveViews::StringFromScript(s, len);
  }
  duk_pop(ctx);
  return text;
}

// What one call came to. RunCall may return without touching it, and the default then keeps the
// document. The replacement counts only under kReplace, the error text only under kError.
struct ScriptVm::CallResult {
  enum Outcome { kKeep, kReplace, kDrop, kError };
  ScriptVm* vm;
  Outcome outcome = kKeep;
  std::string error;
  Value replacement;

  // Overrides an outcome set earlier: a replacement that cannot be settled turns into an error,
  // and the caller gets the received document back.
  void Fail(std::string text) {
    outcome = kError;
    error = std::move(text);
  }
};

common::Result<std::unique_ptr<ScriptVm>> ScriptVm::Load(std::string_view source) { return Load(source, Options()); }

common::Result<std::unique_ptr<ScriptVm>> ScriptVm::Load(std::string_view source, Options options) {
  std::unique_ptr<ScriptVm> vm(new ScriptVm);
  vm->options_ = std::move(options);
  vm->views_ = std::make_unique<LiveViews>(ScanIntegerLiterals(source));
  vm->heap_ = ScriptHeap::Create(vm->options_.heap_limit);
  if (!vm->heap_) return common::Status::Error("cannot create the script interpreter: out of memory");
  // The heap borrows both pointers. They point into the ScriptVm or to what it owns, so they stay
  // valid when the unique_ptr is handed to the caller; options_ must be filled before this.
  vm->heap_->views = vm->views_.get();
  vm->heap_->console = &vm->options_.console;
  duk_context* ctx = vm->heap_->ctx();

  // Each early return from here on may leave values on the interpreter's stack, since the whole
  // heap goes away with vm.
  if (duk_safe_call(ctx, &ScriptVm::SetUpHeap, vm.get(), 0, 1) != DUK_EXEC_SUCCESS)
    return common::Status::Error("cannot set up the script interpreter: " + ScriptErrorText(ctx, -1));
  duk_pop(ctx);

  // The script's top level runs now, once.
  duk_push_literal(ctx, "script");
  // A failed compile skips the call, so in both cases the error is on top of the stack.
  if (duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) != 0 || duk_pcall(ctx, 0) != 0)
    return common::Status::Error(ScriptErrorText(ctx, -1));
  duk_pop(ctx);

  duk_push_heapptr(ctx, vm->exports_program_);
  // Protected, because the script may have set module to null or undefined, and reading exports
  // then throws.
  if (duk_pcall(ctx, 0) != 0) return common::Status::Error(ScriptErrorText(ctx, -1));
  bool is_function = duk_is_function(ctx, -1);
  duk_pop(ctx);
  // This holds for load time only. A script that reassigns module.exports later gets its error
  // from the call in RunCall.
  if (!is_function) return common::Status::Error(kNotAFunction);
  return vm;
}

ScriptVm::~ScriptVm() = default;

size_t ScriptVm::CollectedHeapBytes() {
  // The second pass frees what the first one only found unreachable.
  duk_gc(heap_->ctx(), 0);
  duk_gc(heap_->ctx(), 0);
  return heap_->bytes_in_use();
}

duk_ret_t ScriptVm::SetUpHeap(duk_context* ctx, void* p) {
  auto* vm = static_cast<ScriptVm*>(p);
  // Duktape's own extensions (garbage collector control, finalizers,
  // coroutines, CBOR) are no part of the scripts' ECMAScript 5 world.
  duk_push_global_object(ctx);
  duk_del_prop_literal(ctx, -1, "Duktape");
  duk_del_prop_literal(ctx, -1, "CBOR");
  duk_pop(ctx);

  duk_get_global_literal(ctx, "Object");
  duk_get_prop_literal(ctx, -1, "prototype");
  duk_get_prop_literal(ctx, -1, "toString");
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_literal(ctx, -2, kStashToString);
  duk_pop_n(ctx, 4);

  vm->views_->Install(ctx);
  InstallConsole(ctx);

  InstallLazyUnderscore(ctx);

  duk_push_object(ctx);
  duk_put_global_literal(ctx, "module");

  // Compiled once, run for every document: module.exports is looked up
  // afresh each time, exactly as the expression reads.
  duk_push_literal(ctx, "module.exports");
  duk_push_literal(ctx, "module.exports");
  duk_compile(ctx, 0);
  vm->exports_program_ = duk_get_heapptr(ctx, -1);
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_literal(ctx, -2, kStashExports);
  duk_pop_2(ctx);
  return 0;
}

common::Status ScriptVm::Transform(std::optional<common::Document>* doc) {
  kept_unchanged_ = false;
  if (!doc || !doc->has_value()) return common::Status();
  // From here *doc holds a moved-from document, so each case of the switch below has to refill or
  // reset it.
  root_ = Value::Doc(std::move(**doc));
  CallResult result;
  result.vm = this;
  duk_context* ctx = heap_->ctx();
  if (duk_safe_call(ctx, &ScriptVm::RunCall, &result, 0, 1) != DUK_EXEC_SUCCESS) result.Fail(ScriptErrorText(ctx, -1));
  duk_pop(ctx);
  // Views stored under second names become what they show now, while the
  // views still know their values. A failed call keeps its changes too.
  if (result.outcome == CallResult::kReplace) {
    if (std::string error = views_->SettleValue(&result.replacement); !error.empty()) result.Fail(std::move(error));
  }
  // Not an else branch: a replacement that failed to settle has just become kError, and the
  // received document must then be settled as well.
  if (result.outcome == CallResult::kKeep || result.outcome == CallResult::kError) {
    std::string error = views_->SettleDocument();
    // After a failed call the script's own error is the one reported, and a settling error is
    // dropped.
    if (!error.empty() && result.outcome == CallResult::kKeep) result.Fail(std::move(error));
  }
  (void)duk_safe_call(ctx, &ScriptVm::EndCall, this, 0, 1);
  duk_pop(ctx);

  common::Status error;
  switch (result.outcome) {
    case CallResult::kKeep:
      // Read after EndCall, so ending the views must leave this flag intact.
      kept_unchanged_ = !views_->changed();
      doc->emplace(std::move(*root_.AsDocument()));
      break;
    case CallResult::kReplace: doc->emplace(std::move(*result.replacement.AsDocument())); break;
    case CallResult::kDrop: doc->reset(); break;
    case CallResult::kError:
      doc->emplace(std::move(*root_.AsDocument()));
      error = common::Status::Error(std::move(result.error));
      break;
  }
  root_ = Value();
  return error;
}

// Ends the views inside a protected call, after settling and before root_ gives up its document,
// because the views were begun on root_.
duk_ret_t ScriptVm::EndCall(duk_context* ctx, void* vm) {
  static_cast<ScriptVm*>(vm)->views_->End(ctx);
  return 0;
}

// Runs in a protected call and keeps no C++ object of its own: anything
// that must outlive a throw lives in the CallResult.
duk_ret_t ScriptVm::RunCall(duk_context* ctx, void* p) {
  auto* r = static_cast<CallResult*>(p);
  LiveViews& views = *r->vm->views_;
  // The index Begin's view will take. Starting from an empty stack, the view is at 0, the function
  // at 1, and the copies for this and the argument at 2 and 3; after the call the result is at 1.
  const duk_idx_t view = duk_get_top(ctx);
  views.Begin(ctx, &r->vm->root_);  // [... view]
  duk_push_heapptr(ctx, r->vm->exports_program_);
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    r->Fail(ScriptErrorText(ctx, -1));
    return 0;
  }
  duk_dup(ctx, view);  // this
  duk_dup(ctx, view);  // the argument
  if (duk_pcall_method(ctx, 1) != DUK_EXEC_SUCCESS) {
    r->Fail(ScriptErrorText(ctx, -1));
    return 0;
  }  // [view result]

  // Views are recognised first, by their state number, so the class test below sees only other
  // values.
  if (int32_t s = views.StateOfValue(ctx, -1); s >= 0) {
    switch (views.KindOf(s)) {
      case ViewKind::kDocument:
        // The received document or this came back: the default outcome already keeps it.
        if (views.IsRoot(s)) break;
        try {
          r->replacement = views.RefTo(s);  // settled by Transform
        } catch (const std::bad_alloc&) {
          r->Fail("RangeError: out of memory");
          return 0;
        }
        r->outcome = CallResult::kReplace;
        break;
      case ViewKind::kHost: r->Fail(kNotAnObject); break;
      case ViewKind::kArray:
      case ViewKind::kBytes: break;  // truthy, and not of class Object
    }
    return 0;
  }

  if (duk_is_object(ctx, -1)) {
    duk_push_heap_stash(ctx);
    duk_get_prop_literal(ctx, -1, kStashToString);
    // Still valid after the pops, as the stash holds the function.
    void* to_string = duk_get_heapptr(ctx, -1);
    duk_pop_2(ctx);
    // The protected call consumes this copy and leaves its answer there; the original stays on top
    // for the export.
    duk_dup(ctx, -1);
    if (duk_safe_call(ctx, &ClassIsObject, to_string, 1, 1) != DUK_EXEC_SUCCESS) {
      r->Fail(ScriptErrorText(ctx, -1));
      return 0;
    }
    bool class_object = duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    if (!class_object) return 0;  // an array, a function, a Date: truthy
    const char* error = nullptr;
    try {
      error = ExportScriptObject(ctx, -1, views, &r->replacement);
    } catch (const std::bad_alloc&) {
      error = "RangeError: out of memory";
    }
    if (error) {
      r->Fail(error);
    } else if (!r->replacement.AsDocument()) {
      r->Fail(kNotAnObject);
    } else {
      r->outcome = CallResult::kReplace;
    }
    return 0;
  }

  // A function that ends without a return statement yields undefined, so its document is dropped.
  if (!duk_to_boolean(ctx, -1)) r->outcome = CallResult::kDrop;
  return 0;
}

}  // namespace quorvelle
