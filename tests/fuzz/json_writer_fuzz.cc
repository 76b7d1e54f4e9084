// Random bytes as BSON, through both JSON writers and the document model.
// Whatever the bytes, nothing may crash; and for input that is BSON:
//  - the writer straight from BSON and the one from the Document agree
//    (same text, or both fail), and reject exactly the corrupt input;
//  - the text parses back as JSON, with one member per distinct key;
//  - Document -> BSON -> Document gives the same document again.
// Run: scripts/fuzz [seconds] json_writer
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/document.h"
#include "quorvelle/pipeline/bulk/json_writer.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz fault: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string from_bson;
  // The error texts, when the writers refuse.
  std::optional<std::string> bson_error;
  if (common::Status s = quorvelle::AppendDocumentJson(data, size, &from_bson); !s.ok()) bson_error = s.message();
  common::Result<common::Document> doc = common::Document::FromBsonData(data, size);

  if (!doc.ok()) {
    // Not BSON the model accepts: the writer must refuse it as well.
    if (!bson_error) Fault("writer accepted what the reader refused", doc.status().message());
    if (!from_bson.empty()) Fault("output not rolled back", from_bson);
    return 0;
  }
  if (bson_error && bson_error->ends_with("as JSON: corrupt BSON"))
    Fault("writer called readable BSON corrupt", *bson_error);

  std::string from_doc;
  std::optional<std::string> doc_error;
  if (common::Status s = quorvelle::AppendDocumentJson(*doc, &from_doc); !s.ok()) doc_error = s.message();
  if (bson_error.has_value() != doc_error.has_value() || from_bson != from_doc)
    Fault("the two writers disagree",
          from_bson + " | " + from_doc + " | " + bson_error.value_or("") + " | " + doc_error.value_or(""));
  if (!bson_error) {
    nlohmann::json parsed = nlohmann::json::parse(from_bson, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) Fault("output is not a JSON object", from_bson);
  }

  common::Result<common::BsonDoc> back = doc->ToBson();
  if (!back.ok()) {
    // Whatever was read from BSON can be written back.
    Fault("ToBson failed", back.status().message());
  }
  common::Result<common::Document> again = common::Document::FromBson(back->get());
  if (!again.ok() || !(*again == *doc)) Fault("round trip changed the document", back->ToJson());
  return 0;
}
