// GridFS file content: the attachment mapping or ingest pipeline put at
// start-up, and the base64 content added to files documents before they are
// indexed.
//
// Two modes, by the engine's dialect (engine_dialect.h; an unreadable
// Elasticsearch version counts as old):
//  - 4 and earlier, mapper-attachments: each file namespace's type maps
//    "file" as an "attachment"; the content travels in "file" through the
//    ordinary bulk indexing.
//  - 5 and later and every OpenSearch, ingest-attachment: one pipeline named
//    "attachment" serves every namespace; a files document with content is
//    sent at once on its own through it (IngestAttachment), not through the
//    bulk indexer. No mapping is sent, so nothing here names a type but
//    the ingest path, which is "_doc" on a typeless engine.
//
// "file" is always a text at the top level of the files document: the whole
// content in padded base64 on one line, or empty when there is none to send
// (empty file, file over max-file-size, or a failed read). A files document
// with an empty "file" goes through the bulk indexer in both modes.
//
// Everything here runs on the thread that handles the document (an encoding
// thread, or the event loop with none); the GridFS read, the encoding and
// the ingest request block it until they finish. Each thread has its own
// buffer for the base64 text; it keeps its capacity between files, so its
// memory is that of the largest file it read so far (max-file-size bounds
// it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_retry.h"
#include "tailer/op.h"

namespace quorvelle {

// Start-up for one file namespace: EnsureFileMappingIngestAttachment when
// the dialect takes the ingest pipeline, EnsureFileMappingMapperAttachment
// otherwise. The error
// stops start-up.
common::Status EnsureFileMapping(ElasticConnection& elastic, const std::string& ns, const configOptions& configuration);

// PUT "/_ingest/pipeline/attachment" with the pipeline body
// (attachment_mapping.h), replacing one of that name; `ns` is not used.
common::Status EnsureFileMappingIngestAttachment(ElasticConnection& elastic, const std::string& ns,
                                                 const configOptions& configuration);

// The attachment mapping of the namespace's index and type (configured
// mapping first, else the default names): when HEAD "/<index>" answers 200,
// PUT "/<index>/<type>/_mapping" with the type-keyed body; otherwise (any
// other answer or a failed check) PUT "/<index>" with the "mappings" body,
// creating the index. file-highlighting adds the "fields" member. A
// namespace without a collection is an error naming it.
common::Status EnsureFileMappingMapperAttachment(ElasticConnection& elastic, const std::string& ns,
                                                 const configOptions& configuration);

// What DoFileContent answers: whether the document takes the ingest path
// (the ingest dialect and a non-empty "file"), and AddFileContent's
// error, which the caller reports before indexing the document all the same.
struct FileContentResult {
  bool ingest = false;
  common::Status error;
};

// For an insert or update of a namespace in fileNamespaces (with
// index-files on): AddFileContent, and what it leaves for indexing. Any
// other operation is left alone: no ingest, no error.
FileContentResult DoFileContent(mongoc_client_t* client, tailer::Op& op, const configOptions& configuration);

// Sets "file" of op.Data to the empty text (replacing any "file" it had),
// reads the GridFS file whose files document has the operation's _id and
// sets "file" to its base64. A file longer than max-file-size (when above 0;
// equal is accepted) writes "file <filename> md5(<md5>) exceeds max file
// size. file content omitted." on the information log and is no error. A
// missing files document or a failed read is an error naming the file; in
// every such case "file" stays empty.
common::Status AddFileContent(mongoc_client_t* client, tailer::Op& op, const configOptions& configuration);

// The path segment of documents on a typeless engine, in place of a type.
inline constexpr std::string_view kTypelessDocumentPath = "_doc";

// PUT "/<index>/<type>/<id>?pipeline=attachment&version=<version>&
// version_type=external_gte" with the document's JSON (json_writer.h); the
// names are escaped here. `version` is the operation's oplog timestamp, so
// the request never overwrites a later state of the document; the 409 a
// later state answers counts as success. Without an id, or for a timestamp
// below 0, no version is sent (Elasticsearch takes neither). Retried as
// `retry` says while the answer is a retryable failure (elastic_retry.h);
// none when the retries were given up, else the final error (ok: indexed).
std::optional<common::Status> IngestAttachment(ElasticConnection& elastic, std::string_view index,
                                               std::string_view type, std::string_view id, const bson_t* doc,
                                               tailer::MongoTimestamp version, const RetryPolicy& retry);

}  // namespace quorvelle
