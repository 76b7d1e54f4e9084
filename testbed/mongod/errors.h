// Server error codes and the outcome of a command, as MongoDB 6.0 reports
// them: every failure carries a numeric code, its codeName and an errmsg.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace testbed::mongod {

enum ErrorCode : int32_t {
  kOk = 0,
  kBadValue = 2,
  kHostUnreachable = 6,
  kFailedToParse = 9,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kAuthenticationFailed = 18,
  kIllegalOperation = 20,
  kNamespaceNotFound = 26,
  kCursorNotFound = 43,
  kNamespaceExists = 48,
  kMaxTimeMSExpired = 50,
  kCommandNotFound = 59,
  kShardKeyNotFound = 61,
  kImmutableField = 66,
  kShardNotFound = 70,
  kInvalidOptions = 72,
  kInvalidNamespace = 73,
  kInvalidLength = 16,
  kIndexNotFound = 27,
  kIndexOptionsConflict = 85,
  kIndexKeyPatternConflict = 86,
  kWriteConflict = 112,
  kConflictingOperationInProgress = 117,
  kCappedPositionLost = 136,
  kQueryPlanKilled = 175,
  kTransactionTooOld = 225,
  kCursorKilled = 237,
  kNoSuchTransaction = 251,
  kTransactionCommitted = 256,
  kOperationNotSupportedInTransaction = 263,
  kUnsupportedOpQueryCommand = 352,
  kLocation40324 = 40324,  // unrecognized pipeline stage
  kLocation40571 = 40571,  // OP_MSG without $db
  kNotWritablePrimary = 10107,
  kDuplicateKey = 11000,
};

// The errmsg of a WriteConflict between a transaction and another writer.
inline constexpr const char* kWriteConflictMessage =
    "Caused by :: Write conflict during plan execution and yielding is disabled. :: Please retry your operation or "
    "multi-document transaction.";

// The codeName MongoDB gives `code`; "Location<code>" for codes without one.
std::string CodeName(int32_t code);

// The outcome of one command or one step of it. A default Status is success.
class Status {
 public:
  Status() = default;
  Status(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return code_ == kOk; }
  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int32_t code_ = kOk;
  std::string message_;
};

}  // namespace testbed::mongod
