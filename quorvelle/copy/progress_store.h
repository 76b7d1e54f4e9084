// The saved progress of collection copies: one record per resume name and
// namespace in quorvelle's database (collection "copies"), so that a
// restart, or a cluster member taking over, continues where the last batch
// Elasticsearch acknowledged ended, and a finished copy is not repeated.
//
// A record holds the oplog position the copy started at (T0, the version of
// every document it indexes), the last _id of an acknowledged batch (with
// its BSON type, so the copy goes on in the server's order across types),
// the documents copied and whether the copy is done.
//
// Calls are made on the caller's client, from any thread that owns it;
// writes are acknowledged.
#pragma once

#include <mongoc/mongoc.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/status.h"
#include "tailer/op.h"

namespace quorvelle {

inline constexpr const char* kCopyDatabase = "quorvelle";
inline constexpr const char* kCopyCollection = "copies";

struct CopyRecord {
  std::string ns;
  // 0 until the copy has started; then the newest oplog position seen
  // before its first read.
  tailer::MongoTimestamp t0 = 0;
  // The last _id copied and acknowledged; absent before the first batch.
  std::optional<common::BsonValue> last_id;
  int64_t copied = 0;
  bool done = false;
};

class CopyProgressStore {
 public:
  explicit CopyProgressStore(std::string resume_name) : resume_name_(std::move(resume_name)) {}

  // The record of `ns`; absent when there is none.
  common::Result<std::optional<CopyRecord>> Load(mongoc_client_t* client, const std::string& ns) const;
  // Every record of this resume name, in namespace order.
  common::Result<std::vector<CopyRecord>> LoadAll(mongoc_client_t* client) const;
  // Writes the whole record (an upsert).
  common::Status Save(mongoc_client_t* client, const CopyRecord& record) const;

  const std::string& resume_name() const { return resume_name_; }

 private:
  std::string resume_name_;
};

}  // namespace quorvelle
