// Status: the outcome of an operation that can fail, returned beside its
// result; ordinary failures never unwind. Either ok, or an error with its
// text and, when the failure comes from a store, that store's own code (a
// MongoDB server error code such as 136, an HTTP status from
// Elasticsearch); 0 where there is none.
//
// Result<T>: a value, or the error that kept it from being made.
//
// Both are plain values: copy them, keep them, post them on channels.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace common {

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;

  static Status Error(std::string message, int code = 0) { return Status(std::move(message), code); }

  bool ok() const { return !failed_; }
  // The error's text; empty when ok.
  const std::string& message() const { return message_; }
  // The store's code of the error; 0 when ok or when it has none.
  int code() const { return code_; }

  // The same error with `context` written before its text (nothing is added
  // to an ok status).
  Status Prefixed(const std::string& context) const { return failed_ ? Status(context + message_, code_) : Status(); }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_ && a.code_ == b.code_;
  }

 private:
  Status(std::string message, int code) : failed_(true), message_(std::move(message)), code_(code) {}

  bool failed_ = false;
  std::string message_;
  int code_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  // `error` must not be ok.
  Result(Status error) : status_(std::move(error)) { assert(!status_.ok()); }  // NOLINT: an error converts

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // Only when ok.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace common
