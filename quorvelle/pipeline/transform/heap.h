// The owner of one Duktape heap: the interpreter instance of one namespace's
// transform.
//
// Contract:
//  - Create makes a heap whose allocations are counted and capped at
//    `limit_bytes`. An allocation past the cap fails; Duktape then collects
//    garbage, retries, and finally throws "Error: alloc failed" into the
//    script, so a script that hoards memory fails its own call instead of
//    taking the process down.
//  - A fatal interpreter error (Duktape's last resort, reached only when it
//    cannot even raise an error) is written to the error log and aborts the
//    process: the heap's state can no longer be trusted.
//  - The heap carries two pointers for the native functions installed in
//    it (the live views and the console), found again through Of(ctx) from
//    any thread context of the heap.
//  - Not thread-safe: one thread uses a heap at a time.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvelle {

class LiveViews;

// Where console.log and its relatives write one finished line (line feed
// included).
using ConsoleSink = std::function<void(std::string_view line)>;

class ScriptHeap {
 public:
  // Null when Duktape cannot create a heap (out of memory).
  static std::unique_ptr<ScriptHeap> Create(size_t limit_bytes);
  ~ScriptHeap();
  ScriptHeap(const ScriptHeap&) = delete;
  ScriptHeap& operator=(const ScriptHeap&) = delete;

  duk_context* ctx() const { return ctx_; }
  // Bytes the interpreter holds right now.
  size_t bytes_in_use() const { return in_use_; }

  // The heap that owns `ctx`.
  static ScriptHeap* Of(duk_context* ctx);

  LiveViews* views = nullptr;
  const ConsoleSink* console = nullptr;

 private:
  explicit ScriptHeap(size_t limit_bytes) : limit_(limit_bytes) {}
  // Usable sizes can run a little past the requested ones, so in_use_ may
  // exceed the cap by a few bytes; that counts as full.
  bool Fits(size_t more) const { return in_use_ < limit_ && more <= limit_ - in_use_; }
  static void* Alloc(void* udata, duk_size_t size);
  static void* Realloc(void* udata, void* ptr, duk_size_t size);
  static void Free(void* udata, void* ptr);
  static void Fatal(void* udata, const char* message);

  duk_context* ctx_ = nullptr;
  size_t limit_;
  size_t in_use_ = 0;
};

}  // namespace quorvelle
