// Whether the daemon is healthy, as a supervisor or load balancer asks.
//
// Contract: unhealthy, with a one-line reason, while shutting down, once
// tailing has ended for good (a lost oplog position or a fatal failure:
// nothing more will be read), or once Elasticsearch or MongoDB has been
// failing for longer than the threshold. Healthy otherwise: a standby
// cluster member, and an idle one, are healthy. The first reason in that
// order is the one given.
#pragma once

#include <chrono>
#include <string>

#include "quorvelle/metrics/metrics.h"

namespace quorvelle::metrics {

inline constexpr std::chrono::seconds kDefaultUnreachableThreshold{60};

struct HealthInputs {
  bool stopping = false;
  bool tailing_ended = false;
  std::chrono::steady_clock::time_point now;
  std::chrono::seconds threshold = kDefaultUnreachableThreshold;
};

struct Health {
  bool ok = true;
  std::string reason;  // empty when ok
};

Health JudgeHealth(const Metrics& metrics, const HealthInputs& inputs);

}  // namespace quorvelle::metrics
