// Borrowed MongoDB clients: ClientPool is where a task borrows the client it
// works on, PooledClient the borrowing, which gives the client back when it
// goes out of scope.
//
// A libmongoc client serves one thread at a time, so every long-lived task
// borrows a client of its own for as long as it runs. The pool must outlive
// every client borrowed from it. Pop and Push are thread-safe.
#pragma once

#include <mongoc/mongoc.h>

#include <utility>

namespace common {

class ClientPool {
 public:
  virtual ~ClientPool() = default;
  // A client, waiting while every client is out; null when the pool can
  // hand out none any more (it was closed).
  virtual mongoc_client_t* Pop() = 0;
  // Gives back a client Pop handed out.
  virtual void Push(mongoc_client_t* client) = 0;
};

class PooledClient {
 public:
  PooledClient() = default;
  explicit PooledClient(ClientPool& pool) : pool_(&pool), client_(pool.Pop()) {}
  PooledClient(PooledClient&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), client_(std::exchange(o.client_, nullptr)) {}
  PooledClient& operator=(PooledClient&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      client_ = std::exchange(o.client_, nullptr);
    }
    return *this;
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() { Release(); }

  // Null when the pool handed out none.
  mongoc_client_t* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  void Release() {
    if (pool_ && client_) pool_->Push(client_);
    client_ = nullptr;
  }

  ClientPool* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

// A ClientPool over a libmongoc pool it owns; for programs and tests that
// need no more than that.
class MongocClientPool : public ClientPool {
 public:
  // Takes ownership of `pool`.
  explicit MongocClientPool(mongoc_client_pool_t* pool) : pool_(pool) {}
  MongocClientPool(const MongocClientPool&) = delete;
  MongocClientPool& operator=(const MongocClientPool&) = delete;
  ~MongocClientPool() override {
    if (pool_) mongoc_client_pool_destroy(pool_);
  }

  mongoc_client_t* Pop() override { return mongoc_client_pool_pop(pool_); }
  void Push(mongoc_client_t* client) override { mongoc_client_pool_push(pool_, client); }

 private:
  mongoc_client_pool_t* pool_;
};

}  // namespace common
