#include "quorvelle/driver/op_filters.h"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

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

namespace {

// The chain split where its inputs change: the filters that read the
// namespace (and, for commands, the command), then the worker filter,
// which reads the Id (empty when no worker is named).
struct SplitChain {
  tailer::OpFilter by_namespace;
  tailer::OpFilter by_id;
};

common::Result<SplitChain> BuildSplitChain(const FilterSettings& settings) {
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
  SplitChain chain;
  if (!settings.worker.empty()) {
    common::Result<tailer::OpFilter> filter = tailer::consistent::ConsistentHashFilter(
        settings.worker, settings.workers.value_or(std::vector<std::string>{}));
    if (!filter.ok()) return filter.status();
    chain.by_id = std::move(filter).value();
  } else if (settings.workers) {
    return common::Status::Error(kWorkerUndefined);
  }
  chain.by_namespace = tailer::ChainOpFilters(std::move(filters));
  return chain;
}

// The namespace filters' verdicts on writes, by namespace. Every write of
// the oplog passes here, nearly always in runs of one namespace, and the
// patterns cost far more than a lookup.
class RememberedVerdicts {
 public:
  explicit RememberedVerdicts(tailer::OpFilter judge) : judge_(std::move(judge)) {}

  bool operator()(const tailer::Op& op) {
    // For a write every filter before the worker's reads the namespace
    // alone; a drop or rename reads its command too.
    if (!op.IsInsert() && !op.IsUpdate() && !op.IsDelete()) return judge_(op);
    if (has_last_ && op.Namespace == last_) return last_verdict_;
    auto found = verdicts_.find(std::string_view(op.Namespace));
    bool verdict;
    if (found != verdicts_.end()) {
      verdict = found->second;
    } else {
      verdict = judge_(op);
      if (verdicts_.size() >= kRememberedNamespaces) verdicts_.clear();
      verdicts_.emplace(op.Namespace, verdict);
    }
    last_ = op.Namespace;
    last_verdict_ = verdict;
    has_last_ = true;
    return verdict;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  tailer::OpFilter judge_;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> verdicts_;
  std::string last_;
  bool last_verdict_ = false;
  bool has_last_ = false;
};

}  // namespace

common::Result<tailer::OpFilter> BuildOpFilter(const FilterSettings& settings) {
  common::Result<SplitChain> chain = BuildSplitChain(settings);
  if (!chain.ok()) return chain.status();
  return tailer::ChainOpFilters({std::move(chain->by_namespace), std::move(chain->by_id)});
}

common::Result<tailer::OpFilter> BuildTailingFilter(const FilterSettings& settings) {
  common::Result<SplitChain> chain = BuildSplitChain(settings);
  if (!chain.ok()) return chain.status();
  return tailer::OpFilter([remembered = RememberedVerdicts(std::move(chain->by_namespace)),
                           by_id = std::move(chain->by_id)](const tailer::Op& op) mutable {
    return remembered(op) && (!by_id || by_id(op));
  });
}

}  // namespace quorvelle
