// JavaScript transforms: one interpreter per configured namespace, run over
// each document of that namespace before it is indexed.
//
// Contract:
//  - LoadScripts builds mapEnvs from the configuration file's [[script]]
//    list, in file order: each entry gets an interpreter of its own in which
//    its top level runs once (ScriptVm::Load, vm.h). A later entry
//    for the same namespace replaces the earlier one; both top levels have
//    run by then. Keys are the namespaces as written, compared exactly.
//  - MapData passes op.Data through the transform of op.Namespace
//    (ScriptVm::Transform). A namespace without a transform, or a process
//    without a script list, leaves the document untouched. Its cost follows
//    what the script touches, not the document's size: only the top level
//    is read before the call (Document::FromBsonShallow), and the parts the
//    script never reached are copied into the result as they are.
//  - LoadScripts runs alone, during start-up, and is the only writer of
//    mapEnvs. MapData may run on several threads at once: each namespace's
//    interpreter is taken by one call at a time (its own lock, held around
//    the call alone), so the transforms of different namespaces run side
//    by side, and the calls of one namespace take turns. The order of a
//    namespace's calls is the order in which they take its lock: a caller
//    that needs an order (one document's changes) makes the calls in that
//    order from one thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/pipeline/transform/vm.h"
#include "tailer/op.h"

namespace quorvelle {

// The loaded transform of one namespace.
struct executionEnv {
  std::unique_ptr<ScriptVm> Vm;  // has run Script; holds its global state
  std::string Script;
  std::mutex Lock;  // held by the call running in Vm
};

// The process-wide table from namespace to its transform; absent unless the
// configuration file had a script list.
extern std::optional<std::map<std::string, executionEnv, std::less<>>> mapEnvs;

inline constexpr const char kScriptNeedsNamespaceAndScript[] = "scripts must specify namespace and script attributes";

// Builds the process-wide script table (mapEnvs) from the configuration
// file's [[script]] list, in file order; a later entry for the same namespace
// replaces the earlier one. Called once at start-up, only when the file has
// a script list, before LoadIndexTypes. Answers the error that must stop the
// process with status 2: "scripts must specify namespace and script
// attributes", the interpreter's error text, or "module.exports must be a
// function".
common::Status LoadScripts(const std::vector<javascript>& scripts);

// Runs the transform of the operation's namespace over op.Data, which must
// be present. On success op.Data holds the document to index (changed or
// replaced), or is absent when the transform dropped it; a namespace without
// a transform leaves the document unchanged. On error op.Data keeps whatever
// the script changed before it failed, and the operation is not indexed.
// Errors also cover documents the transform cannot carry: BSON that does not
// decode (below the top level: a part the script reaches), and results BSON
// cannot hold (a NUL byte in a key, say).
common::Status MapData(tailer::Op& op);

}  // namespace quorvelle
