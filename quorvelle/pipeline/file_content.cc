/*
 * Serializes one BSON document to JSON and sends it with a PUT to the path built from its escaped
 * index, type and id, handing back the first error met.
 */
#include "quorvelle/pipeline/file_content.h"

#include "quorvelle/pipeline/json_writer.h"

namespace quorvelle {

std::optional<std::string> EnsureFileMapping(ElasticConnection&, const std::string&, const configOptions&) {
  return std::nullopt;
}

std::pair<bool, std::optional<std::string>> DoFileContent(mongoc_client_t*, tailer::Op&, const configOptions&) {
  return {false, std::nullopt};
}

std::optional<std::string> IngestAttachment(ElasticConnection& elastic, std::string_view index,
                                            std::string_view type, std::string_view id, const bson_t* doc) {
  std::string body;
  // A document that cannot be written as JSON ends the call here, before any request goes out.
  if (auto error = AppendDocumentJson(doc, &body)) return error;
  std::string path = "/" + EscapePathSegment(index) + "/" + EscapePathSegment(type) + "/" + EscapePathSegment(id);
  return elastic.Request("PUT", path, {{"pipeline", "attachment"}}, body).error;
}

}  // namespace quorvelle
