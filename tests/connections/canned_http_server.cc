/*
 * Serves scripted HTTP/1.1 answers on a loopback port and keeps a copy of each request. One thread
 * accepts connections and starts a thread per connection, which reads requests in a loop, records
 * them, asks the handler and writes the answer, keeping the connection open for the next request.
 * The request list, client descriptors and thread list are shared under one mutex, while the stop
 * flag and connection counter are atomic. Shutdown relies on waking blocked threads through their
 * sockets before joining them.
 */
#include "tests/connections/canned_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace conntest {
namespace {

// Returns the listening descriptor, or -1 with *port left untouched if the socket cannot be set
// up.
int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers running at once do not collide;
  // getsockname below reads back the choice.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Buffered reads from one connection; false once the peer is gone.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Yields the line without its CRLF. Bytes read beyond it stay in the buffer for the next Line or
  // Bytes call, since one read may deliver headers, body and even the next request together.
  bool Line(std::string* line) {
    while (true) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Appends to *out instead of replacing it, which lets Serve collect a chunked body piece by
  // piece.
  bool Bytes(size_t n, std::string* out) {
    while (buf_.size() < n)
      if (!Fill()) return false;
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A write may accept part of the data, so this goes on from the first unsent byte.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// The socket must be listening before the thread starts, because AcceptLoop uses listen_fd_ at
// once.
CannedHttpServer::CannedHttpServer(Handler handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const RecordedRequest&) { return CannedAnswer{}; };
  listen_fd_ = ListenLoopback(&port_);
  acceptor_ = std::thread(&CannedHttpServer::AcceptLoop, this);
}

// The order matters: the acceptor is joined first, so no client or thread is added afterwards.
// Shutting the clients down then ends reads that are blocked, and descriptors are closed only
// after their threads have finished.
CannedHttpServer::~CannedHttpServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  {
    // Released before the joins, because a Serve thread may still need this mutex to record a
    // request.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : servers_) t.join();
  for (int fd : client_fds_) close(fd);
}

std::vector<RecordedRequest> CannedHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void CannedHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ at least every 100 ms while idle.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    client_fds_.push_back(fd);
    servers_.emplace_back(&CannedHttpServer::Serve, this, fd, connection);
  }
}

void CannedHttpServer::Serve(int fd, int connection) {
  Reader reader(fd);
  while (!stopping_) {
    RecordedRequest req;
    req.connection = connection;
    std::string line;
    if (!reader.Line(&line)) return;
    // For "POST /_bulk HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
    // from 5.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (reader.Line(&line) && !line.empty()) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    if (req.Header("transfer-encoding") == "chunked") {
      req.chunked = true;
      while (true) {
        if (!reader.Line(&line)) return;
        // Chunk sizes are hexadecimal: "1a" announces 26 bytes, followed by a CRLF that is read
        // and dropped.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          reader.Line(&line);  // the blank line after the last chunk
          break;
        }
        if (!reader.Bytes(size, &req.body) || !reader.Line(&line)) return;
      }
    } else if (req.Has("content-length")) {
      size_t size = std::strtoul(req.Header("content-length").c_str(), nullptr, 10);
      if (!reader.Bytes(size, &req.body)) return;
    }
    {
      // Recorded before the handler runs, so a request that is never answered still shows up; the
      // lock is released first so that handlers may run in parallel.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    CannedAnswer answer = handler_(req);
    if (answer.never_answer) {
      while (!stopping_) usleep(10000);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
    // HEAD gets the Content-Length of the body but not the body itself.
    if (!WriteAll(fd, head + (req.method == "HEAD" ? "" : answer.body))) return;
  }
}

// Binding and closing again yields a port number that was free a moment ago.
int RefusingPort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  close(fd);
  return port;
}

SilentListener::SilentListener() { fd_ = ListenLoopback(&port_); }
SilentListener::~SilentListener() { close(fd_); }

}  // namespace conntest
