// Stand-in until transforms exist: every script list is accepted and no
// namespace has a transform.
#include "quorvelle/pipeline/transform.h"

namespace quorvelle {

std::optional<std::string> LoadScripts(const std::vector<javascript>&) { return std::nullopt; }

std::optional<std::string> MapData(tailer::Op&) { return std::nullopt; }

}  // namespace quorvelle
