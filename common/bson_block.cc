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

}  // namespace

BsonBlock* BsonBlock::New(size_t capacity) {
  void* memory = ::operator new(kHeaderBytes + capacity, std::align_val_t{kViewAlign});
  static_assert(sizeof(BsonBlock) <= kHeaderBytes);
  return new (memory) BsonBlock(capacity);
}

void ReleaseBsonBlock(BsonBlock* block) noexcept {
  // The last holder sees every other holder's reads finished.
  if (block->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~BsonBlock();
  ::operator delete(block, std::align_val_t{kViewAlign});
}

BsonDoc BsonDoc::Share() const {
  if (block_ == nullptr) return Clone();
  block_->refs_.fetch_add(1, std::memory_order_relaxed);
  return BsonDoc(doc_, block_);
}

BsonBlockWriter::~BsonBlockWriter() {
  if (current_ != nullptr) ReleaseBsonBlock(current_);
}

BsonDoc BsonBlockWriter::Add(const bson_t* doc) {
  const size_t entry = EntryBytes(doc->len);
  if (entry > kBlockBytes / 4) return BsonDoc::Copy(doc);
  if (current_ == nullptr || current_->capacity_ - current_->used_ < entry) {
    if (current_ != nullptr) ReleaseBsonBlock(current_);
    current_ = BsonBlock::New(kBlockBytes);
  }
  uint8_t* at = current_->entries() + current_->used_;
  current_->used_ += entry;
  bson_t* view = new (at) bson_t;
  uint8_t* bytes = at + sizeof(bson_t);
  std::memcpy(bytes, bson_get_data(doc), doc->len);
  // A copy of a document libbson already holds: its length prefix fits.
  if (!bson_init_static(view, bytes, doc->len)) return BsonDoc::Copy(doc);
  current_->refs_.fetch_add(1, std::memory_order_relaxed);
  return BsonDoc(view, current_);
}

}  // namespace common
