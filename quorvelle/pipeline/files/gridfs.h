// Reading one GridFS file as base64 through libmongoc's bucket API.
//
// The bucket API reads only: unlike mongoc_gridfs_t it never creates the
// GridFS indexes, so a read-only user and a secondary serve as well.
//
// Memory: the file's bytes pass through a fixed scratch block on the stack
// straight into the encoder, so the only copy of the content this code holds
// is the base64 text in the caller's buffer, which grows once to the text's
// size and is otherwise reused as it is (its capacity stays).
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

typedef struct _mongoc_client_t mongoc_client_t;

namespace quorvelle {

// Where the files document of a files namespace lives and which bucket
// holds its chunks: database "<db>", collections "<bucket>.files" and
// "<bucket>.chunks".
struct GridFsLocation {
  std::string database;
  std::string bucket;
};

// For "<db>.<collection>": a collection named "<bucket>.files" belongs to
// that bucket (dots in the bucket name included: "a.b.files" is bucket
// "a.b"); any other collection name is the bucket up to its first "." (the
// whole name when it has none).
GridFsLocation GridFsLocationOf(std::string_view ns);

// The members of the files document the caller reports.
struct GridFsFile {
  std::string filename;  // empty unless the files document has a text
  std::string md5;       // empty unless the files document has a text
  int64_t length = 0;
};

struct GridFsReadLimits {
  // A file longer than this (when above 0) is not read; equal is read.
  int64_t max_file_size = 0;
  // The longest base64 text the caller can take; a longer one is an error
  // before anything is read.
  uint64_t max_base64 = UINT64_MAX;
};

struct GridFsReadResult {
  // True when the file was longer than max_file_size and left unread.
  bool over_limit = false;
  // Failed, with *base64 empty, when the file could not be found or read.
  common::Status error;
  GridFsFile file;
};

// Empties *base64, finds the files document whose _id equals `id`, and,
// unless it is over the limit, streams the file chunk by chunk into *base64
// as padded base64. The client is used by the calling thread alone.
GridFsReadResult ReadGridFsFileBase64(mongoc_client_t* client, const GridFsLocation& where, const bson_value_t* id,
                                      const GridFsReadLimits& limits, std::string* base64);

}  // namespace quorvelle
