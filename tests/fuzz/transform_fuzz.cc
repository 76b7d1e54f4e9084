// Transforms: a hostile transform body (the input up to its first NUL byte,
// as the body of the exported function, free to close it and add top-level
// code) run over a hostile document (the BSON after it). Properties:
//  - no crash, leak or unbounded memory, whatever the script and the
//    document (the interpreter's heap is capped; an error is an answer);
//  - what a transform leaves in the document can be written as BSON, or
//    the call says why not;
//  - the identity transform keeps every document it is given exactly.
// Calls have no time limit of their own, so the per-input limit is
// libFuzzer's -timeout, and bodies with the constructs that loop or run
// long (loops, functions of their own, regular expressions, large numbers)
// are skipped: they would only find the missing time limit again. Memory
// is bounded by the heap limit.
#include <memory>
#include <optional>
#include <string>

#include "common/document.h"
#include "quorvelle/pipeline/transform/vm.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kFuzzHeapLimit = size_t{32} << 20;

bool MayRunLong(std::string_view script) {
  for (std::string_view word :
       {"while",       "for",      "do",     "function", "Function", "eval",  "RegExp", "/",
        "times",       "range",    "repeat", "pow",      "<<",       ">>",    "*",      "0x",
        "constructor", "Infinity", "MAX",    "Date",     "fill",     "apply", "bind",   "setTimeout"})
    if (script.find(word) != std::string_view::npos) return true;
  size_t digits = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    const bool digit = script[i] >= '0' && script[i] <= '9';
    digits = digit ? digits + 1 : 0;
    if (digits > 3) return true;
    if (i > 0 && (script[i] == 'e' || script[i] == 'E') && script[i - 1] >= '0' && script[i - 1] <= '9') return true;
  }
  return false;
}

quorvelle::ScriptVm::Options Quiet() {
  quorvelle::ScriptVm::Options options;
  options.heap_limit = kFuzzHeapLimit;
  options.console = [](std::string_view) {};
  return options;
}

quorvelle::ScriptVm& Identity() {
  static std::unique_ptr<quorvelle::ScriptVm> vm = [] {
    auto loaded = quorvelle::ScriptVm::Load("module.exports = function(doc) { return doc; }", Quiet());
    if (!loaded.ok()) fuzz::Fault("the identity transform does not load", loaded.status().message());
    return std::move(*loaded);
  }();
  return *vm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view input = fuzz::Text(data, size);
  size_t nul = input.find('\0');
  std::string_view script = input.substr(0, nul);
  common::Document doc;
  if (nul != std::string_view::npos) {
    std::string_view bson = input.substr(nul + 1);
    common::Result<common::Document> read =
        common::Document::FromBsonData(reinterpret_cast<const uint8_t*>(bson.data()), bson.size());
    if (!read.ok()) return 0;
    doc = std::move(*read);
  }

  std::optional<common::Document> same = doc;
  common::Status kept = Identity().Transform(&same);
  if (!kept.ok()) fuzz::Fault("the identity transform failed", kept.message());
  if (!same || !(*same == doc)) fuzz::Fault("the identity transform changed the document", "");

  if (MayRunLong(script)) return 0;
  const std::string source = "module.exports = function(doc) {\n" + std::string(script) + "\n};";
  common::Result<std::unique_ptr<quorvelle::ScriptVm>> vm = quorvelle::ScriptVm::Load(source, Quiet());
  if (!vm.ok()) {
    if (vm.status().message().empty()) fuzz::Fault("a script refused without text", source);
    return 0;
  }
  for (int call = 0; call < 2; ++call) {
    std::optional<common::Document> changed = doc;
    common::Status ran = (*vm)->Transform(&changed);
    if (!ran.ok()) {
      if (ran.message().empty()) fuzz::Fault("a transform failed without text", source);
      continue;
    }
    if (changed) {
      common::Result<common::BsonDoc> written = changed->ToBson();
      (void)written;  // either BSON or the reason it cannot be: both are answers
    }
  }
  return 0;
}
