#include "quorvelle/pipeline/transform/transform.h"

#include <utility>

namespace quorvelle {

std::optional<std::map<std::string, executionEnv, std::less<>>> mapEnvs;

std::optional<std::string> LoadScripts(const std::vector<javascript>& scripts) {
  mapEnvs.emplace();
  for (const javascript& entry : scripts) {
    if (entry.Namespace.empty() || entry.Script.empty()) return std::string(kScriptNeedsNamespaceAndScript);
    std::string error;
    std::unique_ptr<ScriptVm> vm = ScriptVm::Load(entry.Script, &error);
    if (!vm) return error;
    (*mapEnvs)[entry.Namespace] = executionEnv{std::move(vm), entry.Script};
  }
  return std::nullopt;
}

std::optional<std::string> MapData(tailer::Op& op) {
  if (!mapEnvs || !op.Data) return std::nullopt;
  auto env = mapEnvs->find(op.Namespace);
  if (env == mapEnvs->end()) return std::nullopt;

  common::Result<common::Document> read = common::Document::FromBson(op.Data->get());
  if (!read.ok()) return "the document cannot be read for its transform: " + read.status().message();
  std::optional<common::Document> doc = std::move(read).value();
  std::optional<std::string> failure = env->second.Vm->Transform(&doc);
  if (!failure && !doc) {
    op.Data.reset();
    return std::nullopt;
  }
  if (!failure && env->second.Vm->last_call_kept_unchanged()) return std::nullopt;
  // Kept with changes, replaced, or failed after changing it in place.
  common::Result<common::BsonDoc> bson = doc->ToBson();
  if (!bson.ok()) return failure ? failure : "the transformed document cannot be stored: " + bson.status().message();
  op.Data = std::move(*bson);
  return failure;
}

}  // namespace quorvelle
