/*
 * Judges health from the caller's flags and the two failing-since stamps in Metrics, asking no
 * store anything itself.
 */
#include "quorvelle/metrics/health.h"

#include <cinttypes>
#include <cstdio>

namespace quorvelle::metrics {

namespace {

// How long the store has been failing; 0 while it answers.
std::chrono::nanoseconds Failing(const std::atomic<int64_t>& since, std::chrono::steady_clock::time_point now) {
  const int64_t at = since.load(std::memory_order_relaxed);
  if (at == 0) return {};
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A failure can be stamped after the caller took `now`; that counts as 0 rather than a negative
  // time.
  return std::chrono::nanoseconds(now_ns > at ? now_ns - at : 0);
}

Health Unreachable(const char* store, std::chrono::nanoseconds failing) {
  char text[128];
  std::snprintf(text, sizeof text, "%s unreachable for %" PRId64 " s", store,
                static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(failing).count()));
  return {false, text};
}

}  // namespace

Health JudgeHealth(const Metrics& metrics, const HealthInputs& in) {
  if (in.stopping) return {false, "shutting down"};
  if (in.tailing_ended) return {false, "tailing has stopped: the oplog position was lost or cannot be read"};
  // Strictly longer: at exactly 60 s with the default threshold the daemon is still healthy. The
  // reason drops the fraction, so 61.9 s reads as 61 s.
  if (auto failing = Failing(metrics.elastic_failing_since, in.now); failing > in.threshold)
    return Unreachable("Elasticsearch", failing);
  if (auto failing = Failing(metrics.mongo_failing_since, in.now); failing > in.threshold)
    return Unreachable("MongoDB", failing);
  return {};
}

}  // namespace quorvelle::metrics
