// The operation filters the daemon chains in front of the tailer: its own
// state database, system and GridFS chunk collections, the user's namespace
// patterns, and the worker filter.
//
// Contract:
//  - Patterns are RE2 syntax and match anywhere in the text (no implicit
//    anchors). They are compiled once, at start-up, and only read afterwards,
//    so the filters are safe on the tailing thread.
//  - A pattern that does not compile is an error naming the pattern and
//    RE2's message; the daemon aborts with its text.
//  - The filters see the Op before its document is read: drops are judged by
//    their command namespace ("db.$cmd") in the regex filters and by the
//    dropped database / collection in the built-in ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "tailer/op.h"
#include "tailer/op_filter.h"

namespace quorvelle {

// False for every operation in the database "quorvelle" (exact case).
bool NotQuorvelle(const tailer::Op& op);
// False when the collection holds "system." followed by at least one
// character, anywhere in its name.
bool NotSystem(const tailer::Op& op);
// False when the collection name ends in ".chunks".
bool NotChunks(const tailer::Op& op);

// Passes operations whose Namespace the pattern matches.
common::Result<tailer::OpFilter> FilterWithRegex(const std::string& pattern);
// Passes operations whose Namespace the pattern does not match.
common::Result<tailer::OpFilter> FilterInverseWithRegex(const std::string& pattern);

inline constexpr const char* kWorkerUndefined =
    "workers configured but this worker is undefined. worker must be set to one of the workers.";

// What the filter chain is built from (the namespace-regex,
// namespace-exclude-regex, worker and workers settings).
struct FilterSettings {
  std::string ns_regex;
  std::string ns_exclude_regex;
  std::string worker;
  // Present when the configuration names a worker list, even an empty one.
  std::optional<std::vector<std::string>> workers;
};

// The daemon's chain, in order: NotQuorvelle, NotSystem, NotChunks, the
// namespace pattern when set, the exclusion pattern when set, the worker
// filter when a worker is named. Fails with the pattern error, the worker
// filter's error (an absent list counts as empty), or kWorkerUndefined when a
// worker list is present but no worker is named.
common::Result<tailer::OpFilter> BuildOpFilter(const FilterSettings& settings);

// BuildOpFilter's chain for one tailing thread: the same verdict for every
// Op, with the verdict of the filters before the worker filter remembered
// per namespace for inserts, updates and deletes (their only input there is
// the namespace; commands are judged in full each time, and the worker
// filter judges every Op by its Id). What it remembers lives in the filter
// itself: each copy of it (each tailer's Options) remembers on its own, so
// one copy must serve one thread. At most kRememberedNamespaces are kept;
// past that it starts afresh.
common::Result<tailer::OpFilter> BuildTailingFilter(const FilterSettings& settings);

inline constexpr size_t kRememberedNamespaces = 4096;

}  // namespace quorvelle
