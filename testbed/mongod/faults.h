// Faults that tests switch on through the testbedFault admin command:
// failing the next N commands of a name, stalling replies, and losing the
// position of the next oplog getMore. (Closing every connection is done by
// the server at once and needs no state here.) Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "testbed/mongod/errors.h"

namespace testbed::mongod {

class Faults {
 public:
  // The next `times` commands named `command` fail with `code`/`message`.
  void FailCommand(std::string command, int64_t times, int32_t code, std::string message);
  // True (with the failure in *status) when `command` is armed to fail; uses
  // up one of its times.
  bool TakeFailure(std::string_view command, Status* status);

  // Every reply waits `ms` milliseconds before it is sent, for the next
  // `times` replies (-1: until cleared).
  void StallReplies(int64_t ms, int64_t times);
  // The wait for the reply about to be sent; 0 when none.
  int64_t TakeStall();

  // The next getMore on the oplog fails with CappedPositionLost.
  void LoseNextOplogPosition();
  bool TakeLostOplogPosition();

  void Clear();

 private:
  struct Failure {
    int64_t times;
    int32_t code;
    std::string message;
  };
  std::mutex mu_;
  std::map<std::string, Failure, std::less<>> failures_;
  int64_t stall_ms_ = 0;
  int64_t stall_times_ = 0;
  bool lose_oplog_position_ = false;
};

}  // namespace testbed::mongod
