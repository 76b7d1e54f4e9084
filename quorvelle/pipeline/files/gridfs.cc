/*
 * Finds a GridFS file by _id and streams its content into a caller's string as base64.
 * ReadGridFsFileBase64 first fetches the files document and checks its length, the size limits and
 * the chunk size; only then does it open the download stream and feed each block to a
 * Base64Encoder. The declared length sizes the buffer and is compared with the bytes that really
 * arrive, so a file that changes or lacks data ends as an error. Failures pass through Failed,
 * which empties the text, so partial content does not reach the caller.
 */
#include "quorvelle/pipeline/files/gridfs.h"

#include <mongoc/mongoc.h>

#include <cmath>
#include <memory>

#include "common/bson.h"
#include "common/log.h"
#include "common/mongoc_handles.h"
#include "quorvelle/pipeline/files/base64.h"

namespace quorvelle {

namespace {

using GridFsBucket = std::unique_ptr<mongoc_gridfs_bucket_t,
                                     common::MongocDeleter<mongoc_gridfs_bucket_t, mongoc_gridfs_bucket_destroy>>;
using MongoStream = std::unique_ptr<mongoc_stream_t, common::MongocDeleter<mongoc_stream_t, mongoc_stream_destroy>>;

constexpr std::string_view kFilesSuffix = ".files";

// No chunk can be larger than a BSON document. libmongoc allocates a buffer
// of the declared chunk size before it reads anything, so a corrupt files
// document must not get to ask for gigabytes.
constexpr int32_t kMaxChunkSize = 16 * 1024 * 1024;

// A multiple of three, so every read but the last feeds whole groups.
constexpr size_t kScratchSize = 3 * 16 * 1024;

// A missing member or one that is not text gives "", so a files document without "md5" is no
// error. The length from libbson is used, which keeps NUL bytes inside the text.
std::string TextMember(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  return std::string(text, len);
}

// The files document's length, checked before libmongoc acts on it.
common::Status ReadLength(const bson_t* doc, GridFsFile* file) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "length")) return common::Status::Error("the files document has no \"length\"");
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: file->length = bson_iter_as_int64(&it); break;
    case BSON_TYPE_DOUBLE: {
      const double length = bson_iter_double(&it);
      // Written as a negation so that NaN, for which both comparisons are false, is refused as
      // well. The bound lies just under 2^63, about 9.22e18, which keeps the cast below defined;
      // floor refuses fractions such as 1.5.
      if (!(length >= 0 && length < 9.2e18) || std::floor(length) != length)
        return common::Status::Error(common::Sprintf("the files document has an invalid \"length\" %g", length));
      file->length = static_cast<int64_t>(length);
      break;
    }
    default: return common::Status::Error("the files document's \"length\" is not a number");
  }
  // Catches negative integers; the double case has refused its own above.
  if (file->length < 0)
    return common::Status::Error(
        common::Sprintf("the files document has an invalid \"length\" %lld", static_cast<long long>(file->length)));
  return common::Status();
}

common::Status CheckChunkSize(const bson_t* doc) {
  bson_iter_t it;
  // A value of exactly 16 MiB passes; 16777217 is refused.
  if (bson_iter_init_find(&it, doc, "chunkSize") && BSON_ITER_HOLDS_INT32(&it) && bson_iter_int32(&it) > kMaxChunkSize)
    return common::Status::Error(
        common::Sprintf("the files document has an invalid \"chunkSize\" %d", bson_iter_int32(&it)));
  return common::Status();
}

// Drops whatever text was written so far but keeps result.file, so the caller still has the name
// and length that were read.
GridFsReadResult Failed(GridFsReadResult result, common::Status error, std::string* base64) {
  base64->clear();
  result.error = std::move(error);
  return result;
}

GridFsReadResult Failed(GridFsReadResult result, std::string error, std::string* base64) {
  return Failed(std::move(result), common::Status::Error(std::move(error)), base64);
}

}  // namespace

// "db.photos.files" gives bucket "photos", "db.fs.thumbs" gives "fs", and "db.fs" gives "fs".
GridFsLocation GridFsLocationOf(std::string_view ns) {
  GridFsLocation where;
  const size_t dot = ns.find('.');
  where.database = std::string(ns.substr(0, dot));
  std::string_view collection = dot == std::string_view::npos ? std::string_view() : ns.substr(dot + 1);
  // The strict size comparison demands at least one character before the suffix.
  if (collection.size() > kFilesSuffix.size() && collection.ends_with(kFilesSuffix))
    where.bucket = std::string(collection.substr(0, collection.size() - kFilesSuffix.size()));
  else
    where.bucket = std::string(collection.substr(0, collection.find('.')));
  return where;
}

GridFsReadResult ReadGridFsFileBase64(mongoc_client_t* client, const GridFsLocation& where, const bson_value_t* id,
                                      const GridFsReadLimits& limits, std::string* base64) {
  base64->clear();
  GridFsReadResult result;
  bson_error_t error{};

  // The handles are declared in the order they depend on each other; destruction runs in reverse,
  // so the stream goes before its bucket and the bucket before its database.
  common::MongoDatabase db(mongoc_client_get_database(client, where.database.c_str()));
  common::BsonDoc bucket_opts;
  BSON_APPEND_UTF8(bucket_opts.get(), "bucketName", where.bucket.c_str());
  GridFsBucket bucket(mongoc_gridfs_bucket_new(db.get(), bucket_opts.get(), nullptr, &error));
  if (!bucket) return Failed(std::move(result), error.message, base64);

  // "$eq" keeps an _id that is itself a document from reading as operators.
  common::BsonDoc filter;
  // eq writes into filter's own buffer, so filter must not be used until the matching end call.
  bson_t eq;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &eq);
  BSON_APPEND_VALUE(&eq, "$eq", id);
  bson_append_document_end(filter.get(), &eq);
  common::BsonDoc find_opts;
  // At most one document is wanted, and a single batch lets the server close the cursor at once.
  BSON_APPEND_INT64(find_opts.get(), "limit", 1);
  BSON_APPEND_BOOL(find_opts.get(), "singleBatch", true);
  common::MongoCursor cursor(mongoc_gridfs_bucket_find(bucket.get(), filter.get(), find_opts.get()));
  const bson_t* files_doc = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &files_doc)) {
    // mongoc_cursor_next answers false both for a failure and for no match; only the cursor's
    // error tells them apart.
    if (mongoc_cursor_error(cursor.get(), &error)) return Failed(std::move(result), error.message, base64);
    return Failed(std::move(result), "no files document has this _id", base64);
  }
  // Copied into the result because files_doc belongs to the cursor and is gone after the reset
  // below.
  result.file.filename = TextMember(files_doc, "filename");
  result.file.md5 = TextMember(files_doc, "md5");
  if (common::Status invalid = ReadLength(files_doc, &result.file); !invalid.ok())
    return Failed(std::move(result), std::move(invalid), base64);
  // The length is already validated, and the base64 text is still empty from the start of the
  // call. With a limit of 1000, a 1000-byte file is read and a 1001-byte file is not.
  if (limits.max_file_size > 0 && result.file.length > limits.max_file_size) {
    result.over_limit = true;
    return result;
  }
  if (common::Status invalid = CheckChunkSize(files_doc); !invalid.ok())
    return Failed(std::move(result), std::move(invalid), base64);
  // files_doc must not be touched from here on.
  cursor.reset();
  // Ten bytes make four started groups, so 16 characters. The comparison comes before the reserve,
  // so a huge declared length is refused without allocating for it.
  const uint64_t text_size = Base64Encoder::EncodedSize(static_cast<uint64_t>(result.file.length));
  if (text_size > limits.max_base64)
    return Failed(std::move(result),
                  common::Sprintf("the file's %lld bytes are too many to index in one document",
                                  static_cast<long long>(result.file.length)),
                  base64);

  MongoStream stream(mongoc_gridfs_bucket_open_download_stream(bucket.get(), id, &error));
  if (!stream) return Failed(std::move(result), error.message, base64);

  base64->reserve(static_cast<size_t>(text_size));
  Base64Encoder encoder(base64);
  uint8_t scratch[kScratchSize];
  int64_t total = 0;
  for (;;) {
    const ssize_t n = mongoc_stream_read(stream.get(), scratch, sizeof scratch, 0, -1);
    if (n < 0) {
      // The bucket's own message is preferred; the generic one stands in when the stream reports
      // none, so the error text is not empty.
      if (!mongoc_gridfs_bucket_stream_error(stream.get(), &error) || error.message[0] == '\0')
        bson_snprintf(error.message, sizeof error.message, "the GridFS stream failed");
      return Failed(std::move(result), error.message, base64);
    }
    if (n == 0) break;
    total += n;
    // The stream goes by the files document it found itself; the bound the
    // buffer was sized and checked for must hold all the same.
    if (total > result.file.length) return Failed(std::move(result), "the file grew while it was read", base64);
    encoder.Update(scratch, static_cast<size_t>(n));
  }
  // Too few bytes, say 100 of 120, is an error too; otherwise a truncated file would be indexed as
  // if complete.
  if (total != result.file.length)
    return Failed(std::move(result),
                  common::Sprintf("read %lld of the file's %lld bytes", static_cast<long long>(total),
                                  static_cast<long long>(result.file.length)),
                  base64);
  // Runs only after the byte count matches, since the padding closes the text.
  encoder.Finish();
  return result;
}

}  // namespace quorvelle
