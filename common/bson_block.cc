#include "common/bson_block.h"

#include <cstring>
#include <new>

namespace common {
namespace {

constexpr size_t kViewAlign = alignof(bson_t);
static_assert(kViewAlign <= 128 && sizeof(bson_t) % kViewAlign == 0);

constexpr size_t RoundUp(size_t n) { return (n + kViewAlign - 1) / kViewAlign * kViewAlign; }

// An entry: the view, then the document's bytes, padded so the next entry's
// view is aligned.
size_t EntryBytes(uint32_t len) { return sizeof(bson_t) + RoundUp(len); }

void Free(BsonBlock* block) {
  block->~BsonBlock();
  ::operator delete(block, std::align_val_t{kViewAlign});
}

}  // namespace

BsonBlock* BsonBlock::New(size_t capacity) {
  void* memory = ::operator new(kHeaderBytes + capacity, std::align_val_t{kViewAlign});
  static_assert(sizeof(BsonBlock) <= kHeaderBytes);
  return new (memory) BsonBlock(capacity);
}

void ReleaseBsonBlock(BsonBlock* block) noexcept {
  // The last holder sees every other holder's reads finished.
  if (block->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(block);
}

BsonDoc BsonDoc::Share() const {
  if (block_ == nullptr) return Clone();
  block_->refs_.fetch_add(1, std::memory_order_relaxed);
  return BsonDoc(doc_, block_);
}

BsonBlockWriter::~BsonBlockWriter() { Leave(); }

void BsonBlockWriter::Leave() {
  if (current_ == nullptr) return;
  // The views made meanwhile hold their references from now on; those
  // already dropped took theirs off the bias.
  const uint32_t unused = kWriterBias - views_;
  if (current_->refs_.fetch_sub(unused, std::memory_order_acq_rel) == unused) Free(current_);
  current_ = nullptr;
}

BsonDoc BsonBlockWriter::Add(const bson_t* doc) {
  const uint32_t len = doc->len;
  const size_t entry = EntryBytes(len);
  if (entry > kBlockBytes / 4) return BsonDoc::Copy(doc);
  if (current_ == nullptr || current_->capacity_ - current_->used_ < entry) {
    Leave();
    current_ = BsonBlock::New(kBlockBytes - BsonBlock::kHeaderBytes);
    // While the writer holds the block, its count carries a bias in place
    // of one atomic step per view (each would wait for the copy before it
    // to reach memory); the views made are counted here and settled when
    // the writer moves on.
    current_->refs_.store(kWriterBias, std::memory_order_relaxed);
    views_ = 0;
  }
  uint8_t* at = current_->entries() + current_->used_;
  const uint8_t* data = bson_get_data(doc);
  bson_t* view = new (at) bson_t;
  uint8_t* bytes = at + sizeof(bson_t);
  // The view is set up over the length prefix and the final byte, copied
  // first: libbson reads both, and reading them behind the whole copy
  // would wait for all of it.
  std::memcpy(bytes, data, 4);
  bytes[len - 1] = data[len - 1];
  if (!bson_init_static(view, bytes, len)) return BsonDoc::Copy(doc);
  std::memcpy(bytes, data, len);
  current_->used_ += entry;
  ++views_;
  return BsonDoc(view, current_);
}

}  // namespace common
