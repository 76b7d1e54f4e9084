/*
 * Claims, renews and releases this process's cluster role, held as one record per resume name in
 * MongoDB. The TTL index from EnsureClusterTTL has to exist for an abandoned role to lapse. A
 * member then tries IsEnabledProcess until its insert is accepted, calls ResumeWork to start
 * tailing, renews with IsEnabledProcessId, and gives the role up through ResetClusterState. No
 * state is kept here between calls: each works out the member's identity anew and lets the server
 * decide.
 */
#include "quorvelle/resume/cluster.h"

#include <limits.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "common/mongoc_handles.h"
#include "quorvelle/resume/resume_state.h"

namespace quorvelle {

namespace {

constexpr uint32_t kDuplicateKey = 11000;

// Wall-clock time, because the server compares the stored date with its own clock. On a host
// running 10 seconds slow, a record may expire 20 seconds after it was written instead of 30.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::MongoCollection ClusterCollection(mongoc_client_t* client) {
  return common::MongoCollection(mongoc_client_get_collection(client, kStateDatabase, kClusterCollection));
}

// {_id, pid, host}: the selector that names exactly this member's record.
common::BsonDoc MemberSelector(const ClusterMember& m) {
  common::BsonDoc sel;
  BSON_APPEND_UTF8(sel.get(), "_id", m.resume_name.c_str());
  BSON_APPEND_INT32(sel.get(), "pid", m.pid);
  BSON_APPEND_UTF8(sel.get(), "host", m.host.c_str());
  return sel;
}

// Cluster decisions hang on the server's answer, whatever the session's
// default write concern is.
void AppendAcknowledged(bson_t* opts) {
  common::MongoWriteConcern wc(mongoc_write_concern_new());
  // Waits for the primary's confirmation. Without it a duplicate key or a match count would never
  // come back.
  mongoc_write_concern_set_w(wc.get(), 1);
  mongoc_write_concern_append(wc.get(), opts);
}

}  // namespace

common::Result<ClusterMember> ThisClusterMember(const std::string& resume_name) {
  ClusterMember m;
  m.resume_name = resume_name;
  m.pid = static_cast<int>(getpid());
  char host[HOST_NAME_MAX + 1] = {0};
  // The last byte stays zero, so a truncated name is still terminated.
  if (gethostname(host, sizeof host - 1) != 0)
    return common::Status::Error(std::string("unable to read the host name: ") + strerror(errno));
  m.host = host;
  return m;
}

common::Status EnsureClusterTTL(mongoc_client_t* client) {
  common::BsonDoc cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", kClusterCollection);
  // Children write into their parent's buffer and must be closed innermost first, before cmd is
  // used. Repeating the command for an identical index changes nothing, but the server refuses the
  // same index with another expireAfterSeconds, so changing kClusterRecordSeconds needs the old
  // index dropped or altered.
  bson_t indexes, index, key;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, "expireAt", 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", "expireAt_1");
  BSON_APPEND_INT32(&index, "expireAfterSeconds", kClusterRecordSeconds);
  BSON_APPEND_BOOL(&index, "background", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);

  common::MongoDatabase db(mongoc_client_get_database(client, kStateDatabase));
  bson_error_t error;
  if (!mongoc_database_write_command_with_opts(db.get(), cmd.get(), nullptr, nullptr, &error))
    return common::Status::Error(error.message);
  return common::Status();
}

common::Result<bool> IsEnabledProcess(mongoc_client_t* client, const std::string& resume_name) {
  common::Result<ClusterMember> this_member = ThisClusterMember(resume_name);
  if (!this_member.ok()) return this_member.status();
  const ClusterMember& member = *this_member;

  common::BsonDoc record;
  BSON_APPEND_UTF8(record.get(), "_id", member.resume_name.c_str());
  BSON_APPEND_DATE_TIME(record.get(), "expireAt", NowMillis());
  BSON_APPEND_INT32(record.get(), "pid", member.pid);
  BSON_APPEND_UTF8(record.get(), "host", member.host.c_str());

  common::BsonDoc opts;
  AppendAcknowledged(opts.get());
  common::MongoCollection coll = ClusterCollection(client);
  bson_error_t error;
  if (mongoc_collection_insert_one(coll.get(), record.get(), opts.get(), nullptr, &error)) return true;
  // Any existing record refuses the insert, even this process's own, so a second claim by the
  // holder also answers false. An expired record blocks claims until the server deletes it.
  if (error.code == kDuplicateKey) return false;
  return common::Status::Error(error.message);
}

bool IsEnabledProcessId(mongoc_client_t* client, const std::string& resume_name) {
  common::Result<ClusterMember> member = ThisClusterMember(resume_name);
  if (!member.ok()) {
    common::errorLog.Print(member.status().message());
    return false;
  }
  common::BsonDoc update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_DATE_TIME(&set, "expireAt", NowMillis());
  bson_append_document_end(update.get(), &set);

  common::BsonDoc opts;
  AppendAcknowledged(opts.get());
  bson_t reply;  // initialised by the driver, destroyed here in every case
  bson_error_t error;
  common::MongoCollection coll = ClusterCollection(client);
  bool ok =
      mongoc_collection_update_one(coll.get(), MemberSelector(*member).get(), update.get(), opts.get(), &reply, &error);
  bson_iter_t it;
  // Counts matches, not modifications: two renewals in the same millisecond change nothing the
  // second time, yet the role is still held. No match means the record is gone or names another
  // member.
  bool renewed = ok && bson_iter_init_find(&it, &reply, "matchedCount") && bson_iter_as_int64(&it) == 1;
  bson_destroy(&reply);
  return renewed;
}

common::Status ResetClusterState(mongoc_client_t* client, const std::string& resume_name) {
  common::Result<ClusterMember> member = ThisClusterMember(resume_name);
  if (!member.ok()) return member.status();
  common::BsonDoc opts;
  AppendAcknowledged(opts.get());
  common::MongoCollection coll = ClusterCollection(client);
  bson_error_t error;
  // Deleting nothing is also success, so a member without the role may call this.
  if (!mongoc_collection_delete_one(coll.get(), MemberSelector(*member).get(), opts.get(), nullptr, &error))
    return common::Status::Error(error.message);
  return common::Status();
}

void ResumeWork(mongoc_client_t* client, const std::string& resume_name, tailer::Source& tail) {
  // Seeks before the pause ends, so that tailing starts from the saved position. Without one, the
  // tailer goes on from where it stands.
  if (auto saved = LoadSavedTimestamp(client, resume_name)) tail.SeekTail(*saved);
  tail.ResumeTail();
}

}  // namespace quorvelle
