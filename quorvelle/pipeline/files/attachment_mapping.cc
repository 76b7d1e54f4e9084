/*
 * Writes the JSON bodies that prepare Elasticsearch for file content and works out which index and
 * type a file namespace maps to. The bodies are assembled as text, so key order and brace balance
 * are kept by hand.
 */
#include "quorvelle/pipeline/files/attachment_mapping.h"

#include "common/log.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "quorvelle/pipeline/names.h"

namespace quorvelle {

namespace {

// Members are written in ascending key order, as the document encoder
// writes them; the only free text, the type name, goes through its escaping.
constexpr std::string_view kFileField = R"({"type":"attachment"})";
constexpr std::string_view kHighlightedFileField =
    R"({"fields":{"content":{"store":true,"term_vector":"with_positions_offsets","type":"string"}},)"
    R"("type":"attachment"})";

}  // namespace

std::string IngestPipelineBody() {
  return R"({"description":"Extract file information","processors":[{"attachment":{"field":"file"}}]})";
}

// For type "files" without highlighting and with new_index the result is
// {"mappings":{"files":{"properties":{"file":{"type":"attachment"}}}}}.
std::string AttachmentMappingBody(std::string_view type, bool highlighting, bool new_index) {
  std::string body;
  if (new_index) body += R"({"mappings":)";
  body += '{';
  AppendJsonString(type, &body);
  body += R"(:{"properties":{"file":)";
  body += highlighting ? kHighlightedFileField : kFileField;
  // Closes "properties", the type's object and the outer object; the "mappings" wrapper has its
  // own brace below.
  body += "}}}";
  if (new_index) body += '}';
  return body;
}

common::Result<indexTypeMapping> FileMappingNames(const std::string& ns) {
  indexTypeMapping names;
  names.Namespace = ns;
  const size_t dot = ns.find('.');
  // The second test catches "db.", where the dot is the last character.
  if (dot == std::string::npos || dot + 1 == ns.size())
    return common::Status::Error(
        common::Sprintf("file-namespaces entry \"%s\" has no collection, so it names no type to map: "
                        "entries are <database>.<collection>",
                        ns.c_str()));
  if (const indexTypeMapping* configured = ConfiguredIndexTypeMapping(ns)) {
    names.Index = configured->Index;
    names.Type = configured->Type;
  } else {
    names.Index = NormalizeIndexName(ns);
    // Everything after the first dot counts as the collection, so "db.fs.files" passes on
    // "fs.files".
    names.Type = NormalizeTypeName(std::string_view(ns).substr(dot + 1));
  }
  // Checked after both branches, because a configured entry can hold an empty name too.
  if (names.Index.empty() || names.Type.empty())
    return common::Status::Error(
        common::Sprintf("file-namespaces entry \"%s\" gives an empty index or type name", ns.c_str()));
  return names;
}

}  // namespace quorvelle
