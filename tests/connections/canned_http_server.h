// A loopback HTTP/1.1 server for unit tests of the Elasticsearch client: it
// records every request exactly as it arrived (headers, raw body, framing,
// which connection carried it) and answers what the test's handler says.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conntest {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // after de-chunking, still compressed if it was
  bool chunked = false;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct CannedAnswer {
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";
  std::string body = "{}";
  bool never_answer = false;  // hold the request without answering
};

class CannedHttpServer {
 public:
  using Handler = std::function<CannedAnswer(const RecordedRequest&)>;
  explicit CannedHttpServer(Handler handler = nullptr);
  ~CannedHttpServer();

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests();
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> client_fds_;
  std::vector<std::thread> servers_;
};

// A loopback port on which nothing listens, so connecting is refused.
int RefusingPort();

// A loopback port that takes connections (the kernel's backlog) and never
// says a word: a server that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace conntest
