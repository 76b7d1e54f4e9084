#include "quorvelle/pipeline/names.h"

#include "tailer/id_text.h"

namespace quorvelle {

indexTypeMapping DefaultIndexTypeMapping(const tailer::Op& op) {
  return indexTypeMapping{op.Namespace, NormalizeIndexName(op.Namespace), NormalizeTypeName(op.GetCollection())};
}

indexTypeMapping IndexTypeMapping(const tailer::Op& op) {
  if (const indexTypeMapping* configured = ConfiguredIndexTypeMapping(op.Namespace)) return *configured;
  return DefaultIndexTypeMapping(op);
}

std::string OpIdToString(const tailer::Op& op) {
  if (!op.Id) return "";
  // An ObjectId's hex digits never begin with "_".
  return std::string(WithoutOneUnderscore(tailer::IdText(op.Id->get(), tailer::OtherKindsAs::kRelaxedJson)));
}

}  // namespace quorvelle
