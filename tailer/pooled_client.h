// A client borrowed from a mongoc_client_pool_t for as long as this object
// lives; it goes back to the pool on destruction.
#pragma once

#include <mongoc/mongoc.h>

#include <utility>

namespace tailer {

class PooledClient {
 public:
  // Blocks while the pool has no client to spare.
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() {
    if (client_) mongoc_client_pool_push(pool_, client_);
  }

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

}  // namespace tailer
