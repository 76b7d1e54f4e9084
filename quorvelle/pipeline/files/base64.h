// Standard base64 (RFC 4648 alphabet, '=' padding, one line, no breaks)
// written piece by piece, so a file can be encoded chunk by chunk as it is
// read without ever holding its raw bytes whole.
//
// Contract:
//  - Update() appends the text of every complete three-byte group seen so
//    far and keeps the one or two bytes left over for the next call, so any
//    split of the input gives the same text as one call with all of it.
//  - Finish() writes the last group with its padding; afterwards the
//    encoder must not be fed again. With no input at all the text is empty.
//  - Only `out` grows; the encoder allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvelle {

class Base64Encoder {
 public:
  explicit Base64Encoder(std::string* out) : out_(out) {}
  Base64Encoder(const Base64Encoder&) = delete;
  Base64Encoder& operator=(const Base64Encoder&) = delete;

  void Update(const uint8_t* data, size_t len);
  void Finish();

  // The length of the text for `len` input bytes: 4 for every started group.
  static uint64_t EncodedSize(uint64_t len) { return (len / 3 + (len % 3 != 0)) * 4; }

 private:
  void AppendGroup(const uint8_t group[3], size_t bytes);

  std::string* out_;
  uint8_t pending_[3] = {0, 0, 0};
  size_t pending_len_ = 0;
};

}  // namespace quorvelle
