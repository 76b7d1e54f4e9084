/*
 * Ties a Duktape heap to a C++ owner that supplies its allocator. The owner's address is the
 * allocator's user data, which lets the callbacks keep the byte count and lets native functions
 * get from a context back to the owner.
 */
#include "quorvelle/pipeline/transform/heap.h"

#include <malloc.h>

#include <cstdlib>

#include "common/log.h"

namespace quorvelle {

std::unique_ptr<ScriptHeap> ScriptHeap::Create(size_t limit_bytes) {
  // Duktape keeps this address as user data, so the object must stay where it is for as long as
  // the heap lives.
  std::unique_ptr<ScriptHeap> heap(new ScriptHeap(limit_bytes));
  heap->ctx_ =
      duk_create_heap(&ScriptHeap::Alloc, &ScriptHeap::Realloc, &ScriptHeap::Free, heap.get(), &ScriptHeap::Fatal);
  if (!heap->ctx_) return nullptr;
  return heap;
}

ScriptHeap::~ScriptHeap() {
  // Destroying the heap calls Free on this object, so it happens while the members are still
  // alive.
  if (ctx_) duk_destroy_heap(ctx_);
}

ScriptHeap* ScriptHeap::Of(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return static_cast<ScriptHeap*>(functions.udata);
}

// The usable size is what malloc really handed out, so the count stays exact
// across realloc without a header in front of every block.
void* ScriptHeap::Alloc(void* udata, duk_size_t size) {
  auto* heap = static_cast<ScriptHeap*>(udata);
  if (!heap->Fits(size)) return nullptr;
  void* block = std::malloc(size);
  if (block) heap->in_use_ += malloc_usable_size(block);
  return block;
}

void* ScriptHeap::Realloc(void* udata, void* ptr, duk_size_t size) {
  auto* heap = static_cast<ScriptHeap*>(udata);
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  // Read before realloc, after which the old block may be gone.
  size_t old_size = malloc_usable_size(ptr);
  // Only growth is checked, so shrinking works even at the cap. With a limit of 1000 and 900 in
  // use, growing a block from 64 to 200 needs 136 more and fails, leaving the old block and the
  // count untouched.
  if (size > old_size && !heap->Fits(size - old_size)) return nullptr;
  void* block = std::realloc(ptr, size);
  if (!block) return nullptr;
  heap->in_use_ = heap->in_use_ - old_size + malloc_usable_size(block);
  return block;
}

void ScriptHeap::Free(void* udata, void* ptr) {
  if (!ptr) return;
  static_cast<ScriptHeap*>(udata)->in_use_ -= malloc_usable_size(ptr);
  std::free(ptr);
}

void ScriptHeap::Fatal(void*, const char* message) {
  common::errorLog.Printf("script interpreter failed beyond recovery: %s", message ? message : "(no message)");
  std::abort();
}

}  // namespace quorvelle
