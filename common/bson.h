// RAII owners for libbson handles. Every bson_t and bson_value_t the program
// keeps beyond one statement lives in one of these.
#pragma once

#include <bson/bson.h>

#include <string>
#include <utility>

namespace common {

// Storage that read-only documents share (common/bson_block.h).
class BsonBlock;
// Drops one reference to `block`; the last one frees it.
void ReleaseBsonBlock(BsonBlock* block) noexcept;

// Owns one heap bson_t, or holds a read-only view whose bson_t and bytes
// live in a BsonBlock it keeps a reference to (BsonBlockWriter makes those:
// many documents in one allocation, freed with the last of them). A view
// is read-only: libbson stops the process on an append to one, so code that
// changes a document replaces it (the initial copy's documents have been
// such views all along).
// Move-only; Clone() makes an explicit deep copy (an owned one, of a view
// too).
class BsonDoc {
 public:
  BsonDoc() : doc_(bson_new()) {}
  // Takes ownership of a bson_t from bson_new()/bson_copy()/bson_new_from_*.
  // A read-only bson_t (bson_init_static) is left alone at the end, so its
  // bytes and the bson_t itself must outlive this owner.
  explicit BsonDoc(bson_t* adopt) : doc_(adopt ? adopt : bson_new()) {}
  static BsonDoc Copy(const bson_t* doc) { return BsonDoc(bson_copy(doc)); }
  static BsonDoc FromData(const uint8_t* data, size_t len) {
    bson_t* b = bson_new_from_data(data, len);
    return BsonDoc(b);
  }

  BsonDoc(BsonDoc&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)), block_(std::exchange(o.block_, nullptr)) {}
  BsonDoc& operator=(BsonDoc&& o) noexcept {
    if (this != &o) {
      Reset();
      doc_ = std::exchange(o.doc_, nullptr);
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc() { Reset(); }

  BsonDoc Clone() const { return Copy(doc_); }
  // The same document once more: a view shares its block, an owned
  // document is copied.
  BsonDoc Share() const;
  // True for a view into a BsonBlock.
  bool shared() const { return block_ != nullptr; }
  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }
  // The caller's to bson_destroy; a view hands out an owned copy.
  bson_t* release() {
    if (block_ == nullptr) return std::exchange(doc_, nullptr);
    bson_t* copy = bson_copy(doc_);
    Reset();
    return copy;
  }

  // Relaxed extended JSON, for messages and test output only.
  std::string ToJson() const {
    if (!doc_) return "{}";
    size_t len = 0;
    char* s = bson_as_relaxed_extended_json(doc_, &len);
    std::string out(s ? s : "", s ? len : 0);
    bson_free(s);
    return out;
  }

 private:
  friend class BsonBlockWriter;
  // A view of `block` (the reference is the caller's, handed over).
  BsonDoc(bson_t* view, BsonBlock* block) noexcept : doc_(view), block_(block) {}

  void Reset() {
    if (block_ != nullptr) {
      ReleaseBsonBlock(std::exchange(block_, nullptr));
    } else if (doc_) {
      bson_destroy(doc_);
    }
    doc_ = nullptr;
  }
  bson_t* doc_;
  BsonBlock* block_ = nullptr;
};

// Owns a deep copy of one bson_value_t (strings, binaries, nested documents
// included).
class BsonValue {
 public:
  BsonValue() { value_.value_type = BSON_TYPE_EOD; }
  explicit BsonValue(const bson_value_t* v) { bson_value_copy(v, &value_); }
  static BsonValue Utf8(std::string_view s) {
    std::string tmp(s);
    bson_value_t v;
    v.value_type = BSON_TYPE_UTF8;
    v.value.v_utf8.str = tmp.data();
    v.value.v_utf8.len = static_cast<uint32_t>(tmp.size());
    return BsonValue(&v);
  }

  BsonValue(const BsonValue& o) { bson_value_copy(&o.value_, &value_); }
  BsonValue& operator=(const BsonValue& o) {
    if (this != &o) {
      bson_value_destroy(&value_);
      bson_value_copy(&o.value_, &value_);
    }
    return *this;
  }
  BsonValue(BsonValue&& o) noexcept : value_(o.value_) { o.value_.value_type = BSON_TYPE_EOD; }
  BsonValue& operator=(BsonValue&& o) noexcept {
    if (this != &o) {
      bson_value_destroy(&value_);
      value_ = o.value_;
      o.value_.value_type = BSON_TYPE_EOD;
    }
    return *this;
  }
  ~BsonValue() { bson_value_destroy(&value_); }

  const bson_value_t* get() const { return &value_; }
  bson_type_t type() const { return value_.value_type; }
  bool IsUtf8(std::string_view s) const {
    return value_.value_type == BSON_TYPE_UTF8 &&
           std::string_view(value_.value.v_utf8.str, value_.value.v_utf8.len) == s;
  }

 private:
  bson_value_t value_;
};

}  // namespace common
