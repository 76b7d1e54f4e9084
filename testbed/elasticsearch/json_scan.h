// A fast reading of the JSON that bulk requests carry by the thousand:
// one pass over the bytes that records every value in a flat tape, without
// the tree ParseJson builds. Scan answers only for text it fully
// understands, and then the full parser would accept the same text and
// hold the same values. Anything else (an error of any kind, an escaped
// key, a surrogate escape, a number the parser would round or refuse, a
// nesting deeper than kMaxDepth, a byte-order mark) makes Scan return
// false and says nothing about the text: the caller then takes ParseJson,
// whose answer and error message stay the node's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {

struct JsonToken {
  enum class Kind : uint8_t { kObject, kArray, kString, kInteger, kUnsigned, kFloat, kTrue, kFalse, kNull };
  static constexpr uint32_t kNoKey = UINT32_MAX;

  Kind kind = Kind::kNull;
  bool escaped = false;  // kString: the bytes hold escapes still to decode
  // A member whose key holds no '.' and is not all blanks (nor empty): the
  // names the mapping's checks take without a second look.
  bool plain_key = false;
  // A member of an object: its key's bytes (keys never hold escapes).
  uint32_t key_offset = kNoKey;
  uint32_t key_size = 0;
  // kString: the bytes between the quotes; numbers: the number's text.
  uint32_t offset = 0;
  uint32_t size = 0;
  // kObject and kArray: the index of the first token after the last
  // descendant, so that members can be stepped over.
  uint32_t end = 0;
  union {
    int64_t integer;    // kInteger (negative numbers)
    uint64_t unsigned_value;  // kUnsigned (numbers without a sign)
    double number = 0;  // kFloat
  };

  bool IsContainer() const { return kind == Kind::kObject || kind == Kind::kArray; }
  bool HasKey() const { return key_offset != kNoKey; }
};

class JsonTape {
 public:
  static constexpr size_t kMaxDepth = 64;

  // Replaces the tape with `text`'s values, the first token being the
  // top value, containers before their members. False: see the header.
  bool Scan(std::string_view text);
  // As Scan, but the tokens are appended to *pool, which the tapes of many
  // texts share (a bulk body's documents), so that a tape allocates
  // nothing of its own. The tape reads them there from then on: *pool must
  // outlive its use, and meanwhile change only by further appends. On
  // false *pool is as before.
  bool ScanInto(std::vector<JsonToken>* pool, std::string_view text);
  void Clear() {
    own_.clear();
    pool_ = nullptr;
    first_ = size_ = 0;
  }
  bool empty() const { return tokens().empty(); }
  std::span<const JsonToken> tokens() const {
    return pool_ ? std::span<const JsonToken>(pool_->data() + first_, size_) : std::span<const JsonToken>(own_);
  }

  // The index of the token after `index` and its descendants.
  uint32_t Next(uint32_t index) const {
    const JsonToken& token = tokens()[index];
    return token.IsContainer() ? token.end : index + 1;
  }

  // The views below read `text`, the same bytes as were scanned (which
  // may have moved since: the tape keeps offsets, not pointers).
  static std::string_view Key(std::string_view text, const JsonToken& token) {
    return text.substr(token.key_offset, token.key_size);
  }
  // A string's value; escaped ones are decoded into *scratch.
  static std::string_view String(std::string_view text, const JsonToken& token, std::string* scratch);
  // A scalar as the parser's tree holds it (containers come back null).
  static Json Scalar(std::string_view text, const JsonToken& token);

 private:
  std::vector<JsonToken> own_;
  // Set by ScanInto: the tokens are (*pool_)[first_, first_ + size_).
  const std::vector<JsonToken>* pool_ = nullptr;
  size_t first_ = 0;
  size_t size_ = 0;
};

}  // namespace testbed::elasticsearch
