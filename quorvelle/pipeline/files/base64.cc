#include "quorvelle/pipeline/files/base64.h"

namespace quorvelle {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64Encoder::AppendGroup(const uint8_t group[3], size_t bytes) {
  const uint32_t bits = (uint32_t{group[0]} << 16) | (uint32_t{group[1]} << 8) | uint32_t{group[2]};
  char text[4] = {kAlphabet[(bits >> 18) & 0x3f], kAlphabet[(bits >> 12) & 0x3f],
                  bytes > 1 ? kAlphabet[(bits >> 6) & 0x3f] : '=', bytes > 2 ? kAlphabet[bits & 0x3f] : '='};
  out_->append(text, 4);
}

void Base64Encoder::Update(const uint8_t* data, size_t len) {
  // Complete the group left over from the previous piece first.
  while (pending_len_ > 0 && pending_len_ < 3 && len > 0) {
    pending_[pending_len_++] = *data++;
    --len;
  }
  if (pending_len_ == 3) {
    AppendGroup(pending_, 3);
    pending_len_ = 0;
  }
  for (; len >= 3; data += 3, len -= 3) AppendGroup(data, 3);
  for (size_t i = 0; i < len; ++i) pending_[pending_len_++] = data[i];
}

void Base64Encoder::Finish() {
  if (pending_len_ == 0) return;
  for (size_t i = pending_len_; i < 3; ++i) pending_[i] = 0;
  AppendGroup(pending_, pending_len_);
  pending_len_ = 0;
}

}  // namespace quorvelle
