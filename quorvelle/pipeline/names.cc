/*
 * Derives a document's index, type and id from its operation alone, keeping no state between
 * calls; IsValidIndexName is a separate check that the naming functions here do not apply to their
 * results.
 */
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
  // An ObjectId's hex digits never begin with "_": the text is nearly always
  // answered as it was built.
  std::string text = tailer::IdText(op.Id->get(), tailer::OtherKindsAs::kRelaxedJson);
  // The size difference is the number of leading bytes to drop, so the text is trimmed in place:
  // "_a" gives "a", "__a" gives "_a", and "_" becomes the empty id.
  text.erase(0, text.size() - WithoutOneUnderscore(text).size());
  return text;
}

bool IsValidIndexName(std::string_view name) {
  constexpr size_t kMaxBytes = 255;
  if (name.empty() || name.size() > kMaxBytes || name == "." || name == "..") return false;
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') return false;
  for (char c : name) {
    // Bytes of multi-byte UTF-8 characters match neither test and pass.
    if ((c >= 'A' && c <= 'Z') || std::string_view("\\/*?\"<>|,# ").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace quorvelle
