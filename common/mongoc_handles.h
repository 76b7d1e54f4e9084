// unique_ptr owners for the libmongoc handles held beyond one statement.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace common {

// Deleter with the destroy function as a template argument, so it holds no state and a handle type
// cannot be paired with another type's destroy function. An owner made from one of the aliases
// below calls that function when it is destroyed or reset, unless the pointer was released first.
template <class T, void (*Destroy)(T*)>
struct MongocDeleter {
  // unique_ptr itself skips null; the test covers direct calls.
  void operator()(T* p) const {
    if (p) Destroy(p);
  }
};

using MongoCollection =
    std::unique_ptr<mongoc_collection_t, MongocDeleter<mongoc_collection_t, mongoc_collection_destroy>>;
using MongoCursor = std::unique_ptr<mongoc_cursor_t, MongocDeleter<mongoc_cursor_t, mongoc_cursor_destroy>>;
using MongoWriteConcern =
    std::unique_ptr<mongoc_write_concern_t, MongocDeleter<mongoc_write_concern_t, mongoc_write_concern_destroy>>;
using MongoReadPrefs =
    std::unique_ptr<mongoc_read_prefs_t, MongocDeleter<mongoc_read_prefs_t, mongoc_read_prefs_destroy>>;
using MongoUri = std::unique_ptr<mongoc_uri_t, MongocDeleter<mongoc_uri_t, mongoc_uri_destroy>>;
using MongoDatabase = std::unique_ptr<mongoc_database_t, MongocDeleter<mongoc_database_t, mongoc_database_destroy>>;
using MongoClientSession =
    std::unique_ptr<mongoc_client_session_t, MongocDeleter<mongoc_client_session_t, mongoc_client_session_destroy>>;

}  // namespace common
