// The MongoDB session: one libmongoc client pool for the life of the
// process. Each long-lived task pops a client of its own from the pool (its
// "copy" of the session) and pushes it back when it ends.
//
// Session settings, fixed when the session is dialled:
//  - Reads prefer the primary and fall back to a secondary only while no
//    primary can be reached. libmongoc picks a server per operation, so
//    letting reads roam over secondaries could show history going backwards;
//    preferring the primary keeps every task's reads moving forward.
//  - Time limits: 10 s to reach a server and answer the ping at dial time;
//    afterwards 60 s to find a suitable server for an operation and 60 s for
//    any socket operation. The TLS path gets the same limits, so a dead server
//    never holds start-up for ever.
//  - TLS is on with a PEM file or a mongodb+srv URL. The PEM's certificates,
//    when there is one, are the only trusted roots, else the system's are;
//    the server's certificate must carry the host name it was dialled by.
//  - Writes are acknowledged. Resume saves go unacknowledged only when
//    `ResumeWritesAcknowledged()` says so (the resume code asks).
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/client_pool.h"
#include "common/mongoc_handles.h"
#include "common/status.h"

namespace quorvelle {

// mongoc_init once per process, and libmongoc's own log lines (warnings and
// worse) routed to the error log so every line keeps the log format.
void InitMongoc();

struct MongoDialSettings {
  std::string url;       // mongo-url; empty is the loopback host
  std::string pem_file;  // mongo-pem-file; TLS exactly when set
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds sync_timeout{60000};
  std::chrono::milliseconds socket_timeout{60000};
  // The most clients the caller will hold at once; a maxPoolSize below it
  // is refused before any server is dialled.
  int clients_held = 1;
};

class MongoSession : public common::ClientPool {
 public:
  MongoSession(const MongoSession&) = delete;
  MongoSession& operator=(const MongoSession&) = delete;
  // Every client popped must be back by now.
  ~MongoSession() override;

  // A client of the calling task's own, borrowed with common::PooledClient;
  // blocks while maxPoolSize clients are out. Null once the session is
  // closed.
  mongoc_client_t* Pop() override;
  void Push(mongoc_client_t* client) override;

  // The URL's database, else "test".
  const std::string& default_database() const { return default_database_; }

  // Whether saves of the resume position wait for the server's answer.
  bool ResumeWritesAcknowledged() const { return resume_writes_acknowledged_; }
  void SetResumeWritesAcknowledged(bool acknowledged) { resume_writes_acknowledged_ = acknowledged; }
  // {w: 1} or {w: 0} accordingly, for writes made with mongoc's own options.
  common::MongoWriteConcern ResumeWriteConcern() const;

  // The shutdown's close: no client is handed out afterwards. The pool and
  // its connections are released here when no client is out, otherwise
  // when the last one comes back.
  void Close();

 private:
  friend common::Result<std::unique_ptr<MongoSession>> DialMongo(const MongoDialSettings&);
  MongoSession() = default;

  std::mutex mu_;
  mongoc_client_pool_t* pool_ = nullptr;
  int clients_out_ = 0;
  bool closed_ = false;
  std::string default_database_;
  bool resume_writes_acknowledged_ = true;
};

// Opens the session: the URL is checked (mongo_url.h) after the PEM file, if
// any, has been read (so a missing PEM file fails first, whatever the URL);
// then the first reachable server is pinged within `dial_timeout`. Errors
// carry the text of the file's error, the URL's, libmongoc's, or
// "maxPoolSize=<n> is too small: this configuration holds up to
// <clients_held> MongoDB clients at once".
common::Result<std::unique_ptr<MongoSession>> DialMongo(const MongoDialSettings& settings);

// Resume saves are unacknowledged only with resume and resume-write-unsafe on
// and no cluster name: in cluster mode they always are acknowledged.
bool ResumeWritesAcknowledged(bool resume, bool resume_write_unsafe, const std::string& cluster_name);

}  // namespace quorvelle
