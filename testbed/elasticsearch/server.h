// The listening socket and one thread per accepted connection. The server
// can stop listening for a while and listen again on the same port, which
// is how tests make the node refuse connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testbed/elasticsearch/http.h"
#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/stream.h"

namespace testbed::elasticsearch {

// Called on the connection's thread for every request read.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual HttpResponse Handle(const HttpRequest& request, uint64_t connection_id) = 0;
};

class Server {
 public:
  // `tls` may be null (plain HTTP). Neither is owned.
  Server(const Options& options, const net::TlsContext* tls, RequestHandler* handler);
  ~Server();  // stops when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; afterwards port() is the bound port.
  bool Listen(std::string* error);
  int port() const { return port_; }

  // Starts accepting on a background thread.
  void Start();
  // Stops accepting, ends every connection and waits (at most a few seconds)
  // for their threads. Returns false when some thread did not finish.
  bool Stop();

  // Closes the listening socket before returning, drops every open
  // connection except `keep_connection`, and listens again on the same port
  // once `period` has passed. A later call extends the period.
  void RefuseConnections(std::chrono::milliseconds period, uint64_t keep_connection);

  // Waits `period` or until Stop, whichever is first.
  void Sleep(std::chrono::milliseconds period);

 private:
  void AcceptLoop();
  void Serve(int fd, uint64_t id);
  // Binds `port` (0: any free one) and listens; *bound_port is the result.
  int OpenListener(int port, int* bound_port, std::string* error);
  void Wake();

  const Options& options_;
  const net::TlsContext* tls_;
  RequestHandler* handler_;
  int port_ = 0;  // set by Listen before any thread starts, then only read
  int wake_read_ = -1, wake_write_ = -1;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  int listen_fd_ = -1;
  bool stopping_ = false;
  bool refuse_requested_ = false;
  std::chrono::steady_clock::time_point refuse_until_;
  uint64_t next_connection_id_ = 1;
  std::map<uint64_t, int> connections_;  // id -> socket, while its thread runs
  int running_threads_ = 0;
};

}  // namespace testbed::elasticsearch
