// GridFS file content: the attachment mapping or ingest pipeline put at
// start-up, and the base64 content added to files documents before they are
// indexed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "tailer/op.h"

namespace quorvelle {

// Puts what indexing file content needs for `ns`: from Elasticsearch 5 on the
// shared "attachment" ingest pipeline, below 5 the attachment mapping of the
// namespace's index and type.
std::optional<std::string> EnsureFileMapping(ElasticConnection& elastic, const std::string& ns,
                                             const configOptions& configuration);

// For an operation on a file namespace: adds the file's content as base64
// under "file" and answers whether the document must go through the ingest
// path. Other operations are left alone (false, no error).
std::pair<bool, std::optional<std::string>> DoFileContent(mongoc_client_t* client, tailer::Op& op,
                                                          const configOptions& configuration);

// PUT "/<index>/<type>/<id>?pipeline=attachment" with the document's JSON.
std::optional<std::string> IngestAttachment(ElasticConnection& elastic, std::string_view index,
                                            std::string_view type, std::string_view id, const bson_t* doc);

}  // namespace quorvelle
