// Padded standard base64 (common/base64.h) written piece by piece, so a
// file can be encoded chunk by chunk as it is read without ever holding
// its raw bytes whole.
//
// Contract:
//  - Update() appends the text of every complete three-byte group seen so
//    far and keeps the one or two bytes left over for the next call, so any
//    split of the input gives the same text as one call with all of it.
//  - Finish() writes the last group with its padding; afterwards the
//    encoder must not be fed again. With no input at all the text is empty.
//  - Only `out` grows, by exactly the text each call adds (so a buffer
//    reserved for EncodedSize() is never reallocated); the encoder
//    allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.h"

namespace quorvelle {

static_assert(sizeof(size_t) == sizeof(uint64_t), "file lengths are counted in size_t");

class Base64Encoder {
 public:
  explicit Base64Encoder(std::string* out) : out_(out) {}
  Base64Encoder(const Base64Encoder&) = delete;
  Base64Encoder& operator=(const Base64Encoder&) = delete;

  void Update(const uint8_t* data, size_t len);
  void Finish();

  // The length of the text for `len` input bytes: 4 for every started group.
  static uint64_t EncodedSize(uint64_t len) { return common::Base64EncodedSize(static_cast<size_t>(len)); }

 private:
  std::string* out_;
  uint8_t pending_[3] = {0, 0, 0};
  size_t pending_len_ = 0;
};

}  // namespace quorvelle
