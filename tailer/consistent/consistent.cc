/*
 * Builds the worker filter: the returned lambda and its copies share one immutable ring and
 * compare each _id's owner with this worker's name.
 */
#include "tailer/consistent/consistent.h"

#include <algorithm>
#include <memory>

#include "tailer/consistent/id_key.h"
#include "tailer/consistent/ring.h"

namespace tailer::consistent {

common::Result<OpFilter> ConsistentHashFilter(const std::string& name, const std::vector<std::string>& workers) {
  if (workers.empty()) return common::Status::Error(kEmptyWorkers);
  auto ring = std::make_shared<const Ring>(workers);
  if (std::find(workers.begin(), workers.end(), name) == workers.end()) return common::Status::Error(kWorkerMissing);
  OpFilter filter = [ring, name](const Op& op) {
    if (!op.Id) return true;
    // The view points into the ring's own copy of the worker names, which the captured pointer
    // keeps alive.
    std::optional<std::string_view> owner = ring->Get(IdKey(op.Id->get()));
    return owner && *owner == name;
  };
  return filter;
}

}  // namespace tailer::consistent
