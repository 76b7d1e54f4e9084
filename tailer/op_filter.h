// Predicates that decide which operations the tailer delivers.
//
// Contract:
//  - An OpFilter sees the Op as ParseLogEntry left it, before its document is
//    read: it may look at Namespace, Operation, Id, Timestamp and, for drop
//    commands, Data. True lets the operation pass.
//  - Filters run on the tailing thread while other threads run. A filter
//    may keep state of its own (verdicts it remembers) only in itself, so
//    that each copy of it serves one thread: each Tailer runs its own copy
//    of the Options. State reached through a pointer and shared between
//    copies must not change.
#pragma once

#include <functional>
#include <vector>

#include "tailer/op.h"

namespace tailer {

using OpFilter = std::function<bool(const Op&)>;

// All of `filters` in order; the first that answers false ends the
// evaluation with false (later ones are not called). An empty list, and an
// entry that holds no function, let everything pass.
OpFilter ChainOpFilters(std::vector<OpFilter> filters);

}  // namespace tailer
