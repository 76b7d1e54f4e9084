// The listening server: accepts connections on 127.0.0.1, serves each on a
// thread of its own, and runs the periodic no-op writer and the TTL monitor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "testbed/mongod/commands.h"
#include "testbed/mongod/faults.h"
#include "testbed/mongod/options.h"
#include "testbed/mongod/store.h"
#include "testbed/mongod/transport.h"

namespace testbed::mongod {

class Server {
 public:
  // Binds the listening socket and prepares TLS and authentication; null
  // with *error when any of it fails.
  // With `runner`, every request goes to it instead of the store's commands.
  static std::unique_ptr<Server> Create(const Options& options, std::string* error, CommandRunner* runner = nullptr);
  ~Server();

  int port() const { return port_; }
  // Starts the accept loop and the background threads, and returns.
  void Start();

 private:
  Server() = default;
  void AcceptLoop();
  void Serve(int fd, int64_t id);
  void ServeMessages(Transport* transport, ConnectionState* state);
  void Execute(ConnectionState* state, const CommandRequest& request, bson_t* reply);
  void NoopLoop();
  void TtlLoop();
  void CloseConnections(int64_t except);
  int32_t NextRequestId() { return next_request_id_.fetch_add(1) + 1; }

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<Store> store_;
  Faults faults_;
  ServerState state_;
  std::unique_ptr<net::TlsContext> tls_;
  std::atomic<int64_t> next_connection_id_{0};
  std::atomic<int32_t> next_request_id_{0};
  std::mutex connections_mu_;
  std::unordered_map<int64_t, Transport*> connections_;
  std::thread accept_thread_, noop_thread_, ttl_thread_;
};

}  // namespace testbed::mongod
