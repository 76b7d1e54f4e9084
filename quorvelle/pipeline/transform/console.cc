/*
 * Gives scripts a global `console` whose printing methods share one native function and whose
 * other methods share a no-op. A printed line is built on Duktape's value stack and handed to the
 * heap's sink, found through ScriptHeap::Of, or to standard output when no sink is set.
 */
#include "quorvelle/pipeline/transform/console.h"

#include <unistd.h>

#include <cerrno>

#include "quorvelle/pipeline/transform/heap.h"

namespace quorvelle {
namespace {

duk_ret_t PrintLine(duk_context* ctx) {
  duk_idx_t n = duk_get_top(ctx);
  // Converts in place and may throw, so it runs before the function makes any C++ object.
  for (duk_idx_t i = 0; i < n; ++i) duk_to_string(ctx, i);
  // duk_join wants the separator below the values, hence the insert at 0. log("a", 1) gives "a 1"
  // and then its line feed; with no arguments the join is empty and a bare line feed is written.
  duk_push_literal(ctx, " ");
  duk_insert(ctx, 0);
  duk_join(ctx, n);
  duk_push_literal(ctx, "\n");
  duk_concat(ctx, 2);
  duk_size_t len = 0;
  const char* line = duk_get_lstring(ctx, -1, &len);
  const ConsoleSink* sink = ScriptHeap::Of(ctx)->console;
  try {
    if (sink && *sink)
      (*sink)(std::string_view(line, len));
    else
      WriteConsoleLineToStdout(std::string_view(line, len));
  } catch (...) {
    // A sink that fails loses the line; it must not unwind into Duktape.
  }
  return 0;
}

duk_ret_t DoNothing(duk_context*) { return 0; }

}  // namespace

void WriteConsoleLineToStdout(std::string_view line) {
  // write may take only part of the line, so the rest is retried; an error other than EINTR drops
  // what is left.
  while (!line.empty()) {
    ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void InstallConsole(duk_context* ctx) {
  static const duk_function_list_entry kMethods[] = {{"log", PrintLine, DUK_VARARGS},
                                                     {"debug", PrintLine, DUK_VARARGS},
                                                     {"info", PrintLine, DUK_VARARGS},
                                                     {"error", PrintLine, DUK_VARARGS},
                                                     {"warn", PrintLine, DUK_VARARGS},
                                                     {"dir", DoNothing, DUK_VARARGS},
                                                     {"time", DoNothing, DUK_VARARGS},
                                                     {"timeEnd", DoNothing, DUK_VARARGS},
                                                     {"trace", DoNothing, DUK_VARARGS},
                                                     {"assert", DoNothing, DUK_VARARGS},
                                                     {nullptr, nullptr, 0}};
  duk_push_object(ctx);
  duk_put_function_list(ctx, -1, kMethods);
  duk_put_global_literal(ctx, "console");
}

}  // namespace quorvelle
