#include "quorvelle/driver/op_filters.h"

#include <re2/re2.h>

#include <memory>

#include "common/log.h"
#include "tailer/consistent/consistent.h"

namespace quorvelle {
namespace {

const RE2& ChunksRegex() {
  static const RE2 regex("\\.chunks$");
  return regex;
}

const RE2& SystemsRegex() {
  static const RE2 regex("system\\..+$");
  return regex;
}

// The compiled pattern, or the error naming it.
std::pair<std::shared_ptr<const RE2>, std::optional<std::string>> Compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error goes back to the caller instead
  auto regex = std::make_shared<const RE2>(pattern, options);
  if (!regex->ok())
    return {nullptr, common::Sprintf("Invalid regular expression \"%s\": %s", pattern.c_str(), regex->error().c_str())};
  return {std::move(regex), std::nullopt};
}

}  // namespace

bool NotQuorvelle(const tailer::Op& op) { return op.GetDatabase() != "quorvelle"; }

bool NotSystem(const tailer::Op& op) { return !RE2::PartialMatch(op.GetCollection(), SystemsRegex()); }

bool NotChunks(const tailer::Op& op) { return !RE2::PartialMatch(op.GetCollection(), ChunksRegex()); }

std::pair<tailer::OpFilter, std::optional<std::string>> FilterWithRegex(const std::string& pattern) {
  auto [regex, error] = Compile(pattern);
  if (error) return {nullptr, error};
  return {[regex = std::move(regex)](const tailer::Op& op) { return RE2::PartialMatch(op.Namespace, *regex); },
          std::nullopt};
}

std::pair<tailer::OpFilter, std::optional<std::string>> FilterInverseWithRegex(const std::string& pattern) {
  auto [regex, error] = Compile(pattern);
  if (error) return {nullptr, error};
  return {[regex = std::move(regex)](const tailer::Op& op) { return !RE2::PartialMatch(op.Namespace, *regex); },
          std::nullopt};
}

std::pair<tailer::OpFilter, std::optional<std::string>> BuildOpFilter(const FilterSettings& settings) {
  std::vector<tailer::OpFilter> filters = {NotQuorvelle, NotSystem, NotChunks};
  if (!settings.ns_regex.empty()) {
    auto [filter, error] = FilterWithRegex(settings.ns_regex);
    if (error) return {nullptr, error};
    filters.push_back(std::move(filter));
  }
  if (!settings.ns_exclude_regex.empty()) {
    auto [filter, error] = FilterInverseWithRegex(settings.ns_exclude_regex);
    if (error) return {nullptr, error};
    filters.push_back(std::move(filter));
  }
  if (!settings.worker.empty()) {
    auto filter =
        tailer::consistent::ConsistentHashFilter(settings.worker, settings.workers.value_or(std::vector<std::string>{}));
    if (!filter.ok()) return {nullptr, filter.status().message()};
    filters.push_back(std::move(filter).value());
  } else if (settings.workers) {
    return {nullptr, std::string(kWorkerUndefined)};
  }
  return {tailer::ChainOpFilters(std::move(filters)), std::nullopt};
}

}  // namespace quorvelle
