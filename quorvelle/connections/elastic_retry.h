// Retrying Elasticsearch requests that may succeed later: the rule the bulk
// indexer's senders and the synchronous requests (index deletions of drops,
// ingest requests of file content) share, over the common back-off
// (common/backoff.h).
//
// Contract:
//  - Retryable: no HTTP answer, or 429, 502, 503 or 504. Anything else is
//    the request's final outcome, success or not.
//  - SendWithRetry sends a synchronous request until its answer is not
//    Retryable, waiting the back-off's time between attempts: the first
//    failure of the outage goes on the error log in full, each later one as
//    the back-off's short line. It waits through the caller's `sleep`, so
//    the caller's shutdown can cut a wait short and give up: the outcome is
//    then unknown and nothing is answered.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "quorvelle/connections/elastic.h"

namespace quorvelle {

bool RetryableStatus(int status);
bool Retryable(const ElasticAnswer& answer);

struct RetryPolicy {
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{30000};
  // Waits `wait` before the next attempt; false, as soon as it can, when
  // the caller gives up. Without it the first answer is final.
  std::function<bool(std::chrono::milliseconds wait)> sleep;
};

// The final answer of `send` (see the contract); none when the policy's
// sleep gave up. The first failure is written as "<what>: <error>".
std::optional<ElasticAnswer> SendWithRetry(std::string_view what, const std::function<ElasticAnswer()>& send,
                                           const RetryPolicy& policy);

}  // namespace quorvelle
