/*
 * Builds the single predicate that decides which operations the tailer lets through. BuildOpFilter
 * collects the built-in checks, the optional patterns and the worker filter in a vector and chains
 * them, returning the first error it meets. The built-in checks look at the database or collection
 * name, the pattern filters at the whole Namespace.
 */
#include "quorvelle/driver/op_filters.h"

#include <re2/re2.h>

#include <memory>

#include "common/log.h"
#include "tailer/consistent/consistent.h"

namespace quorvelle {
namespace {

// Compiled on the first call and shared afterwards; C++ makes the initialization of a local static
// thread-safe. "fs.chunks" matches, "fs.chunks.old" does not.
const RE2& ChunksRegex() {
  static const RE2 regex("\\.chunks$");
  return regex;
}

const RE2& SystemsRegex() {
  // There is no leading anchor, so "ecosystem.data" matches as well as "system.users"; "system."
  // alone does not.
  static const RE2 regex("system\\..+$");
  return regex;
}

// The compiled pattern, or the error naming it.
common::Result<std::shared_ptr<const RE2>> Compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error goes back to the caller instead
  // RE2 objects cannot be copied, so a shared pointer lets the lambda that captures the pattern be
  // copied, and keeps the pattern alive as long as any copy.
  auto regex = std::make_shared<const RE2>(pattern, options);
  if (!regex->ok())
    return common::Status::Error(
        common::Sprintf("Invalid regular expression \"%s\": %s", pattern.c_str(), regex->error().c_str()));
  return regex;
}

}  // namespace

bool NotQuorvelle(const tailer::Op& op) { return op.GetDatabase() != "quorvelle"; }

bool NotSystem(const tailer::Op& op) { return !RE2::PartialMatch(op.GetCollection(), SystemsRegex()); }

bool NotChunks(const tailer::Op& op) { return !RE2::PartialMatch(op.GetCollection(), ChunksRegex()); }

common::Result<tailer::OpFilter> FilterWithRegex(const std::string& pattern) {
  common::Result<std::shared_ptr<const RE2>> regex = Compile(pattern);
  if (!regex.ok()) return regex.status();
  return tailer::OpFilter(
      [regex = std::move(regex).value()](const tailer::Op& op) { return RE2::PartialMatch(op.Namespace, *regex); });
}

common::Result<tailer::OpFilter> FilterInverseWithRegex(const std::string& pattern) {
  common::Result<std::shared_ptr<const RE2>> regex = Compile(pattern);
  if (!regex.ok()) return regex.status();
  return tailer::OpFilter(
      [regex = std::move(regex).value()](const tailer::Op& op) { return !RE2::PartialMatch(op.Namespace, *regex); });
}

common::Result<tailer::OpFilter> BuildOpFilter(const FilterSettings& settings) {
  std::vector<tailer::OpFilter> filters = {NotQuorvelle, NotSystem, NotChunks};
  if (!settings.ns_regex.empty()) {
    common::Result<tailer::OpFilter> filter = FilterWithRegex(settings.ns_regex);
    if (!filter.ok()) return filter.status();
    filters.push_back(std::move(filter).value());
  }
  if (!settings.ns_exclude_regex.empty()) {
    common::Result<tailer::OpFilter> filter = FilterInverseWithRegex(settings.ns_exclude_regex);
    if (!filter.ok()) return filter.status();
    filters.push_back(std::move(filter).value());
  }
  if (!settings.worker.empty()) {
    common::Result<tailer::OpFilter> filter = tailer::consistent::ConsistentHashFilter(
        settings.worker, settings.workers.value_or(std::vector<std::string>{}));
    if (!filter.ok()) return filter.status();
    filters.push_back(std::move(filter).value());
  } else if (settings.workers) {
    // The test is on the list's presence, not its size, so an empty list without a worker name
    // also ends here.
    return common::Status::Error(kWorkerUndefined);
  }
  return tailer::ChainOpFilters(std::move(filters));
}

}  // namespace quorvelle
