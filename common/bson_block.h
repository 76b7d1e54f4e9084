// Many read-only documents in one allocation: a reader that copies a run of
// documents out of a buffer it does not own (a cursor's reply) pays one
// allocation per block instead of two per document, and whoever drops the
// documents, on whatever thread, frees one block instead of each of them.
//
// Contract:
//  - BsonBlockWriter::Add copies one document into the writer's current
//    block and answers a read-only BsonDoc view of the copy (the same bytes,
//    so the same document for every reader). A document that does not fit
//    in what is left of the block starts a new one; one larger than a
//    quarter of a block gets an owned BsonDoc of its own instead, so no
//    block is left mostly empty.
//  - A block is freed when the writer has moved on from it (or is gone) and
//    the last view into it is dropped. Views may be dropped on any thread;
//    the count is atomic. So a view keeps at most one block alive: no more
//    than kBlockBytes.
//  - A writer belongs to one thread; the views it made are independent
//    values.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/bson.h"

namespace common {

// Made and filled by BsonBlockWriter alone.
class BsonBlock {
 public:
  BsonBlock(const BsonBlock&) = delete;
  BsonBlock& operator=(const BsonBlock&) = delete;

 private:
  friend class BsonDoc;
  friend class BsonBlockWriter;
  friend void ReleaseBsonBlock(BsonBlock* block) noexcept;
  explicit BsonBlock(size_t capacity) : capacity_(capacity) {}
  // A block with room for `capacity` bytes of entries, holding one
  // reference (the caller's).
  static BsonBlock* New(size_t capacity);
  uint8_t* entries() { return reinterpret_cast<uint8_t*>(this) + kHeaderBytes; }

  // The block's own bytes are padded to a bson_t's alignment, so every
  // entry (a bson_t followed by its document's bytes) starts aligned.
  static constexpr size_t kHeaderBytes = 128;

  std::atomic<uint32_t> refs_{1};
  size_t capacity_;
  size_t used_ = 0;
};

class BsonBlockWriter {
 public:
  // A block's whole allocation, header included: small enough that a view
  // holds little beyond its document alive, and of an allocator's size
  // class exactly; a find of a hundred 1 KiB documents takes four.
  static constexpr size_t kBlockBytes = 32 << 10;

  BsonBlockWriter() = default;
  BsonBlockWriter(const BsonBlockWriter&) = delete;
  BsonBlockWriter& operator=(const BsonBlockWriter&) = delete;
  ~BsonBlockWriter();

  BsonDoc Add(const bson_t* doc);

 private:
  // Far above any count of views a block can hold.
  static constexpr uint32_t kWriterBias = 1u << 30;

  // Hands the current block over to its views.
  void Leave();

  BsonBlock* current_ = nullptr;
  uint32_t views_ = 0;  // made from current_
};

}  // namespace common
