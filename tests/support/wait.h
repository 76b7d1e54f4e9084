// Waiting for a condition with a bound, instead of sleeping a fixed time
// where the condition can be watched.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Asks `done` every `poll` (first right away) until it answers true; false
// once `timeout` has passed without that. `done` runs on the caller's
// thread.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace testsupport
