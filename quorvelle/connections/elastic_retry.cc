/*
 * Repeats a request until its outcome is final or the caller gives up. The back-off state belongs
 * to one SendWithRetry call, so an earlier outage does not lengthen the waits of a later request.
 */
#include "quorvelle/connections/elastic_retry.h"

#include "common/backoff.h"
#include "common/log.h"

namespace quorvelle {

bool RetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool Retryable(const ElasticAnswer& answer) { return !answer.answered || RetryableStatus(answer.status); }

std::optional<ElasticAnswer> SendWithRetry(std::string_view what, const std::function<ElasticAnswer()>& send,
                                           const RetryPolicy& policy) {
  common::Backoff backoff(policy.first_wait, policy.max_wait);
  for (;;) {
    ElasticAnswer answer = send();
    // Without a sleep function, even a 503 is handed back at once.
    if (!Retryable(answer) || !policy.sleep) return answer;
    const std::string error = answer.error.ok() ? "no answer from Elasticsearch" : answer.error.message();
    const std::chrono::milliseconds wait = backoff.Failed();
    if (backoff.FirstOfOutage())
      common::errorLog.Printf("%.*s: %s", static_cast<int>(what.size()), what.data(), error.c_str());
    else
      common::errorLog.Print(backoff.AgainLine(what, error));
    // Giving up drops the last failed answer, so callers must handle nullopt separately from an
    // error.
    if (!policy.sleep(wait)) return std::nullopt;
  }
}

}  // namespace quorvelle
