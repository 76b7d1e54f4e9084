// JavaScript transforms: one interpreter per configured namespace, run over
// each document of that namespace before it is indexed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvelle/config/options.h"
#include "tailer/op.h"

namespace quorvelle {

// Builds the process-wide script table (mapEnvs) from the configuration
// file's [[script]] list, in file order; a later entry for the same namespace
// replaces the earlier one. Called once at start-up, only when the file has
// a script list, before LoadIndexTypes. Answers the error that must stop the
// process with status 2: "scripts must specify namespace and script
// attributes", the interpreter's error text, or "module.exports must be a
// function".
std::optional<std::string> LoadScripts(const std::vector<javascript>& scripts);

// Runs the transform of the operation's namespace over op.Data, which must
// be present. On success op.Data holds the document to index (changed or
// replaced), or is absent when the transform dropped it; a namespace without
// a transform leaves the document unchanged. On error op.Data keeps whatever
// the script changed before it failed, and the operation is not indexed.
std::optional<std::string> MapData(tailer::Op& op);

}  // namespace quorvelle
