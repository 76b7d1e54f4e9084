// Internal to the JSON writer (json_writer.cc and the json_* files beside
// it): the output buffer every piece of the writer appends to.
//
// Contract:
//  - A Sink writes into the caller's std::string through a raw cursor. The
//    string is grown ahead of the writing (the bytes past the cursor are
//    scratch) and cut back to what was written by Commit(), or to what it
//    held before by Rollback(); one of the two must be called before the
//    string is used again.
//  - Reserve(n) makes room for n bytes and returns the cursor; the caller
//    writes at most n bytes there and hands the new cursor to SetCursor().
//    Each token checks for room once, not once per byte, which is why the
//    room check stays inline here.
//  - One Sink per string and thread; it owns nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace quorvelle::json_internal {

class Sink {
 public:
  Sink(std::string* s, size_t expected) : s_(s), start_(s->size()) {
    s_->resize(start_ + std::max<size_t>(expected, 64));
    p_ = s_->data() + start_;
    end_ = s_->data() + s_->size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes; returns the cursor to write them at.
  [[gnu::always_inline]] char* Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
      Grow(n);
    return p_;
  }
  // The bytes that fit before the sink must grow.
  size_t Room() const { return static_cast<size_t>(end_ - p_); }
  void SetCursor(char* p) { p_ = p; }
  void Put(char c) {
    Reserve(1);
    *p_++ = c;
  }
  void Append(const char* data, size_t n) {
    Reserve(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }
  template <size_t N>
  void Literal(const char (&text)[N]) {
    Append(text, N - 1);
  }

  void Commit() { s_->resize(static_cast<size_t>(p_ - s_->data())); }
  void Rollback() { s_->resize(start_); }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - s_->data());
    s_->resize(std::max(s_->size() * 2, used + n + 64));
    p_ = s_->data() + used;
    end_ = s_->data() + s_->size();
  }

  std::string* s_;
  const size_t start_;
  char* p_;
  char* end_;
};

}  // namespace quorvelle::json_internal
