/*
 * Prepares Elasticsearch for file content, fills the "file" member of files documents from GridFS,
 * and sends documents through the ingest pipeline. The dialect flag ingest_attachment picks the
 * start-up request and also decides whether a filled document is marked for ingest. DoFileContent
 * filters operations and calls AddFileContent, which reads into a per-thread buffer and then
 * rebuilds the document around the text. IngestAttachment is a separate step for the caller, taken
 * once the document is final.
 */
#include "quorvelle/pipeline/files/file_content.h"

#include <bson/bson.h>

#include <cstdint>
#include <limits>

#include "common/log.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "quorvelle/pipeline/files/attachment_mapping.h"
#include "quorvelle/pipeline/files/gridfs.h"
#include "quorvelle/pipeline/names.h"

namespace quorvelle {

namespace {

constexpr char kFileKey[] = "file";

// The base64 text of the file being read; emptied before each read and
// reused, so it keeps the capacity of the largest file so far; one per
// thread that handles documents.
thread_local std::string gridByteBuffer;

// What a document can still take of a text member before libbson's limit
// of 2 GiB - 1 for a whole document: the member's type byte, key, length
// and terminating NUL come on top of the text.
uint64_t RoomForFileText(const bson_t* doc) {
  constexpr uint64_t kMaxDocument = std::numeric_limits<int32_t>::max();
  // sizeof kFileKey is 5 because it counts the key's NUL; the 16 covers the type byte, the
  // four-byte length and the text's NUL with some to spare. A 100-byte document leaves 2147483647
  // - 121 = 2147483526 bytes.
  const uint64_t overhead = uint64_t{doc->len} + sizeof kFileKey + 16;
  // Comparing first keeps the unsigned subtraction from wrapping around to a huge allowance.
  return overhead >= kMaxDocument ? 0 : kMaxDocument - overhead;
}

// Replaces every top-level "file" of `doc` with one text member at the end.
common::Status SetFileMember(common::BsonDoc& doc, std::string_view text) {
  // Sized for the old document plus the text, so that appending a large text need not grow the
  // buffer step by step.
  bson_t* replaced = bson_sized_new(doc.get()->len + text.size() + 16);
  if (replaced == nullptr) return common::Status::Error("unable to allocate the files document");
  // The noinit variant appends to a bson_t that is already initialized, as bson_sized_new leaves
  // it; the list of excluded keys must end with nullptr.
  bson_copy_to_excluding_noinit(doc.get(), replaced, kFileKey, nullptr);
  // bson_append_utf8 takes its length as an int, so the size is tested before the cast is
  // evaluated.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !bson_append_utf8(replaced, kFileKey, -1, text.data(), static_cast<int>(text.size()))) {
    bson_destroy(replaced);
    return common::Status::Error("the file content does not fit into the files document");
  }
  // The document is replaced only once the new one is complete; on the error returns above the
  // caller's document is unchanged.
  doc = common::BsonDoc(replaced);
  return common::Status();
}

// An empty text or a "file" of another type answers false, which keeps the document off the ingest
// path.
bool HasFileText(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, kFileKey) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  uint32_t len = 0;
  bson_iter_utf8(&it, &len);
  return len > 0;
}

}  // namespace

common::Status EnsureFileMapping(ElasticConnection& elastic, const std::string& ns,
                                 const configOptions& configuration) {
  if (configuration.ElasticDialect.ingest_attachment)
    return EnsureFileMappingIngestAttachment(elastic, ns, configuration);
  return EnsureFileMappingMapperAttachment(elastic, ns, configuration);
}

common::Status EnsureFileMappingIngestAttachment(ElasticConnection& elastic, const std::string&, const configOptions&) {
  return elastic.Request("PUT", "/_ingest/pipeline/attachment", {}, IngestPipelineBody()).error;
}

common::Status EnsureFileMappingMapperAttachment(ElasticConnection& elastic, const std::string& ns,
                                                 const configOptions& configuration) {
  common::Result<indexTypeMapping> names = FileMappingNames(ns);
  if (!names.ok()) return names.status();
  const std::string index_path = "/" + EscapePathSegment(names->Index);
  // The two requests differ because an existing index takes the mapping on its type's path, while
  // a missing one is created with the mapping in its body.
  if (elastic.Exists(index_path)) {
    return elastic
        .Request("PUT", index_path + "/" + EscapePathSegment(names->Type) + "/_mapping", {},
                 AttachmentMappingBody(names->Type, configuration.FileHighlighting, false))
        .error;
  }
  return elastic
      .Request("PUT", index_path, {}, AttachmentMappingBody(names->Type, configuration.FileHighlighting, true))
      .error;
}

FileContentResult DoFileContent(mongoc_client_t* client, tailer::Op& op, const configOptions& configuration) {
  if (!configuration.IndexFiles || !op.Data || !IsFileNamespace(op.Namespace)) return {};
  common::Status error = AddFileContent(client, op, configuration);
  // Looks at the document itself instead of the error: after a failed read or an oversized file
  // the text is empty, so ingest comes out false.
  const bool ingest = configuration.ElasticDialect.ingest_attachment && op.Data && HasFileText(op.Data->get());
  return {ingest, std::move(error)};
}

common::Status AddFileContent(mongoc_client_t* client, tailer::Op& op, const configOptions& configuration) {
  if (!op.Data)
    return common::Status::Error(common::Sprintf("file %s in %s: the operation has no document",
                                                 OpIdToString(op).c_str(), op.Namespace.c_str()));
  // The empty text goes in before anything can fail, so each later return leaves a well-formed
  // "file" and no stale content from the source document.
  if (common::Status error = SetFileMember(*op.Data, ""); !error.ok()) return error;
  gridByteBuffer.clear();
  auto failure = [&op](const std::string& cause) {
    return common::Status::Error(common::Sprintf("Unable to read the content of file %s in %s: %s",
                                                 OpIdToString(op).c_str(), op.Namespace.c_str(), cause.c_str()));
  };
  if (!op.Id) return failure("the operation has no _id");

  GridFsReadLimits limits;
  limits.max_file_size = configuration.MaxFileSize;
  // Measured with the empty "file" already in the document, so that member is counted twice and
  // the limit errs on the small side.
  limits.max_base64 = RoomForFileText(op.Data->get());
  GridFsReadResult read =
      ReadGridFsFileBase64(client, GridFsLocationOf(op.Namespace), op.Id->get(), limits, &gridByteBuffer);
  if (!read.error.ok()) return failure(read.error.message());
  if (read.over_limit) {
    common::infoLog.Printf("file %s md5(%s) exceeds max file size. file content omitted.", read.file.filename.c_str(),
                           read.file.md5.c_str());
    return common::Status();
  }
  // Appending copies the text, so the content is held twice from here on: in the document and in
  // the thread's buffer.
  if (common::Status error = SetFileMember(*op.Data, gridByteBuffer); !error.ok()) return failure(error.message());
  return common::Status();
}

std::optional<common::Status> IngestAttachment(ElasticConnection& elastic, std::string_view index,
                                               std::string_view type, std::string_view id, const bson_t* doc,
                                               tailer::MongoTimestamp version, const RetryPolicy& retry) {
  std::string body;
  if (common::Status written = AppendDocumentJson(doc, &body); !written.ok()) return written;
  std::string path = "/" + EscapePathSegment(index) + "/" + EscapePathSegment(type) + "/" + EscapePathSegment(id);
  // Path, query and body are built once and captured by reference below, so each attempt sends the
  // same request.
  QueryParams query{{"pipeline", "attachment"}};
  if (!id.empty() && version >= 0) {
    query.emplace_back("version", std::to_string(version));
    query.emplace_back("version_type", "external_gte");
  }
  // The names are string views without a guaranteed NUL, hence the explicit lengths in the format.
  std::optional<ElasticAnswer> answer = SendWithRetry(
      common::Sprintf("Ingest request for file %.*s in %.*s", static_cast<int>(id.size()), id.data(),
                      static_cast<int>(index.size()), index.data()),
      [&] { return elastic.Request("PUT", path, query, body); }, retry);
  if (!answer) return std::nullopt;
  // Tested ahead of the error, so that a version conflict is not passed on as a failure.
  if (answer->answered && answer->status == 409) return common::Status();  // a later state is there already
  return answer->error;
}

}  // namespace quorvelle
