/*
 * Encodes input arriving in pieces of any size by carrying incomplete three-byte groups between
 * calls.
 */
#include "quorvelle/pipeline/files/base64.h"

namespace quorvelle {

void Base64Encoder::Update(const uint8_t* data, size_t len) {
  // Complete the group left over from the previous piece first.
  while (pending_len_ > 0 && pending_len_ < 3 && len > 0) {
    pending_[pending_len_++] = *data++;
    --len;
  }
  if (pending_len_ == 3) {
    common::AppendBase64(pending_, 3, out_);
    pending_len_ = 0;
  }
  // Of 8 bytes, 6 are encoded and 2 wait. If pending_ is still partly filled here, len is already
  // 0.
  const size_t whole = len / 3 * 3;
  common::AppendBase64(data, whole, out_);
  for (size_t i = whole; i < len; ++i) pending_[pending_len_++] = data[i];
}

void Base64Encoder::Finish() {
  if (pending_len_ == 0) return;
  common::AppendBase64(pending_, pending_len_, out_);
  pending_len_ = 0;
}

}  // namespace quorvelle
