// The Document model read from BSON. Properties:
//  - no crash, leak or unbounded work for any bytes;
//  - the model accepts exactly the BSON that a plain walk with libbson's
//    iterator reads to the end (every nested document framed, within the
//    nesting limit): the two readers agree on what is corrupt;
//  - what it accepts it writes back byte for byte, when the arrays carry
//    the keys "0", "1", ... (the only thing the model does not keep);
//  - a copy equals the original, and Find answers a key's later member.
#include <bson/bson.h>

#include <cstring>
#include <string>

#include "common/document.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Walk {
  bool readable = true;
  bool canonical_arrays = true;
  bool too_deep = false;
};

// A document as libbson frames it: declared length, trailing NUL.
bool Framed(const uint8_t* data, size_t len) {
  if (len < 5 || data[len - 1] != 0) return false;
  uint32_t declared;
  std::memcpy(&declared, data, 4);
  return BSON_UINT32_FROM_LE(declared) == len;
}

void WalkDocument(const uint8_t* data, size_t len, int depth, bool is_array, Walk* walk) {
  if (depth > common::kMaxNestingDepth) {
    walk->too_deep = true;
    return;
  }
  bson_iter_t it;
  if (!Framed(data, len) || !bson_iter_init_from_data(&it, data, len)) {
    walk->readable = false;
    return;
  }
  uint32_t index = 0;
  while (bson_iter_next(&it)) {
    if (is_array && std::string(bson_iter_key(&it)) != std::to_string(index)) walk->canonical_arrays = false;
    ++index;
    const bson_type_t type = bson_iter_type(&it);
    const uint8_t* child = nullptr;
    uint32_t child_len = 0;
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_document(&it, &child_len, &child);
    } else if (type == BSON_TYPE_ARRAY) {
      bson_iter_array(&it, &child_len, &child);
    } else if (type == BSON_TYPE_CODEWSCOPE) {
      uint32_t code_len = 0;
      const char* code = bson_iter_codewscope(&it, &code_len, &child_len, &child);
      if (!code || code[code_len] != '\0') {
        walk->readable = false;
        return;
      }
    } else {
      continue;
    }
    if (!child) {
      walk->readable = false;
      return;
    }
    WalkDocument(child, child_len, depth + 1, type == BSON_TYPE_ARRAY, walk);
    if (!walk->readable || walk->too_deep) return;
  }
  if (it.err_off != 0) walk->readable = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  common::Result<common::Document> doc = common::Document::FromBsonData(data, size);

  Walk walk;
  WalkDocument(data, size, 1, false, &walk);
  if (walk.too_deep) {
    if (doc.ok()) fuzz::Fault("accepted nesting past the limit", "");
    return 0;
  }
  if (walk.readable != doc.ok())
    fuzz::Fault("the model and libbson disagree on corrupt input",
                doc.ok() ? "model accepted" : doc.status().message());
  if (!doc.ok()) return 0;

  common::Result<common::BsonDoc> back = doc->ToBson();
  if (!back.ok()) fuzz::Fault("what was read cannot be written", back.status().message());
  if (walk.canonical_arrays && (back->get()->len != size || std::memcmp(bson_get_data(back->get()), data, size) != 0))
    fuzz::Fault("written back differently", back->ToJson());

  common::Document copy = *doc;
  if (!(copy == *doc)) fuzz::Fault("a copy differs", "");
  for (const auto& entry : doc->entries()) {
    const common::Value* found = doc->Find(entry.key);
    const common::Value* last = nullptr;
    for (const auto& other : doc->entries())
      if (other.key == entry.key) last = &other.value;
    if (found != last) fuzz::Fault("Find answered another member", entry.key);
  }
  return 0;
}
