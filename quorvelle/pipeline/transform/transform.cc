#include "quorvelle/pipeline/transform/transform.h"

#include <mutex>
#include <utility>

namespace quorvelle {

std::optional<std::map<std::string, executionEnv, std::less<>>> mapEnvs;

common::Status LoadScripts(const std::vector<javascript>& scripts) {
  mapEnvs.emplace();
  for (const javascript& entry : scripts) {
    if (entry.Namespace.empty() || entry.Script.empty()) return common::Status::Error(kScriptNeedsNamespaceAndScript);
    common::Result<std::unique_ptr<ScriptVm>> vm = ScriptVm::Load(entry.Script);
    if (!vm.ok()) return vm.status();
    executionEnv& env = (*mapEnvs)[entry.Namespace];
    env.Vm = std::move(vm).value();
    env.Script = entry.Script;
  }
  return common::Status();
}

common::Status MapData(tailer::Op& op) {
  if (!mapEnvs || !op.Data) return common::Status();
  auto env = mapEnvs->find(op.Namespace);
  if (env == mapEnvs->end()) return common::Status();

  // Only the top level is read now; the script reads what it reaches, and
  // what it never reaches goes back into BSON as the bytes it came in. The
  // document refers into op.Data, so that stays put until the document is
  // gone.
  common::Status deferred;
  common::Result<common::Document> read = common::Document::FromBsonShallow(op.Data->get(), &deferred);
  if (!read.ok()) return read.status().Prefixed("the document cannot be read for its transform: ");
  std::optional<common::Document> doc = std::move(read).value();
  common::Status failure;
  bool kept_unchanged = false;
  {
    // Reading the document before and writing it after touch only the
    // document: other calls of the namespace may run meanwhile.
    std::lock_guard<std::mutex> lock(env->second.Lock);
    failure = env->second.Vm->Transform(&doc);
    kept_unchanged = env->second.Vm->last_call_kept_unchanged();
  }
  if (failure.ok() && !deferred.ok()) failure = deferred.Prefixed("the document cannot be read for its transform: ");
  if (failure.ok() && !doc) {
    op.Data.reset();
    return common::Status();
  }
  if (failure.ok() && kept_unchanged) return common::Status();
  // Kept with changes, replaced, or failed after changing it in place.
  // Most results are about the size of what came in.
  common::Result<common::BsonDoc> bson = doc->ToBson(op.Data->get()->len + 256);
  doc.reset();
  if (!bson.ok()) return failure.ok() ? bson.status().Prefixed("the transformed document cannot be stored: ") : failure;
  op.Data = std::move(*bson);
  return failure;
}

}  // namespace quorvelle
