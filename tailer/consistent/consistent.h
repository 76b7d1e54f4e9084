// The worker filter: several processes configured with the same worker list
// split the operations between them by a consistent hash of each document's
// _id, so every document is indexed by exactly one worker, always the same
// one while the list stays the same.
//
// Contract:
//  - ConsistentHashFilter fails with kEmptyWorkers for an empty list and with
//    kWorkerMissing when `name` is not an entry of the list (letter case
//    counts); the daemon aborts with the error's text.
//  - The filter lets an Op without Id pass on every worker. Otherwise it
//    passes exactly when the ring (ring.h) gives `name` for IdKey(Id)
//    (id_key.h). A drop carries the empty text as Id, so one worker takes it.
//  - The filter holds its ring and name read-only; it needs no lock.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "tailer/op.h"
#include "tailer/op_filter.h"

namespace tailer::consistent {

inline constexpr const char* kEmptyWorkers = "config not found or workers empty";
inline constexpr const char* kWorkerMissing = "the specified worker was not found in the config";
// For configurations whose worker list is not a list of texts.
inline constexpr const char* kInvalidWorkers = "workers must be an array of string";

common::Result<OpFilter> ConsistentHashFilter(const std::string& name, const std::vector<std::string>& workers);

}  // namespace tailer::consistent
