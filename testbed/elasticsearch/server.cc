/*
 * Listens on one TCP port and gives each accepted connection a detached thread that reads requests
 * in turn and writes back the handler's answers. Once Start has run, the accept thread does all
 * closing and reopening of the listener; other threads set flags under mu_ and wake it through a
 * pipe, since it may be blocked in poll, or through cv_. Sockets of live connections stay in
 * connections_, so that Stop and RefuseConnections can shut them down from outside. Listen must
 * succeed before Start is called.
 */
#include "testbed/elasticsearch/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testbed::elasticsearch {

Server::Server(const Options& options, const net::TlsContext* tls, RequestHandler* handler)
    : options_(options), tls_(tls), handler_(handler) {
  int fds[2];
  // Both ends are non-blocking: AcceptLoop drains the pipe until read has nothing more to give,
  // which would otherwise hang. If this fails, the ends stay -1 and Listen reports it.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
}

Server::~Server() {
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

int Server::OpenListener(int port, int* bound_port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // Lets bind succeed while old connections of the port linger in TIME_WAIT, which matters when
  // AcceptLoop reopens the port it has just closed.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    *error = "bad listen address: " + options_.host;
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "bind " + options_.host + ":" + std::to_string(ntohs(addr.sin_port)) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  if (listen(fd, 512) != 0) {
    *error = std::string("listen: ") + strerror(errno);
    close(fd);
    return -1;
  }
  // Asks the kernel for the port, because with port 0 the number is chosen at bind.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

bool Server::Listen(std::string* error) {
  if (wake_read_ < 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  int fd = OpenListener(options_.port, &port_, error);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  listen_fd_ = fd;
  return true;
}

void Server::Start() {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Server::Wake() {
  char c = 1;
  ssize_t ignored = write(wake_write_, &c, 1);
  (void)ignored;
}

void Server::AcceptLoop() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) break;
      if (refuse_requested_ && listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        refuse_requested_ = false;
        cv_.notify_all();
      }
      if (listen_fd_ < 0) {
        // Checked again after every wake, so a later RefuseConnections call that moves the
        // deadline is honoured.
        if (std::chrono::steady_clock::now() < refuse_until_) {
          cv_.wait_until(lock, refuse_until_);
          continue;
        }
        std::string error;
        int same_port;
        // Reopens port_, not options_.port: the option may be 0, which would pick a different
        // port.
        int reopened = OpenListener(port_, &same_port, &error);
        if (reopened < 0) {
          // Someone else may hold the port for a moment; keep trying.
          fprintf(stderr, "testbed-elasticsearch: cannot listen again: %s\n", error.c_str());
          cv_.wait_for(lock, std::chrono::milliseconds(50));
          continue;
        }
        listen_fd_ = reopened;
        if (options_.verbose) fprintf(stderr, "listening again on port %d\n", port_);
      }
      fd = listen_fd_;
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // A wake carries no message. Going round again rereads stopping_ and refuse_requested_ under
    // the lock.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have run since the check at the top of the loop; its shutdown pass could not see
    // this socket, so it is closed here.
    if (stopping_) {
      close(client);
      break;
    }
    uint64_t id = next_connection_id_++;
    connections_[id] = client;
    // Counted before the thread exists and under the same lock, so Stop cannot see zero while a
    // connection is about to start.
    ++running_threads_;
    std::thread([this, client, id] { Serve(client, id); }).detach();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  cv_.notify_all();
}

void Server::Serve(int fd, uint64_t id) {
  std::unique_ptr<Stream> stream;
  if (tls_) {
    std::string error;
    stream = TlsStream::Accept(*tls_, fd, &error);
    if (!stream && options_.verbose) fprintf(stderr, "%s\n", error.c_str());
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  if (stream) {
    RequestReader reader(stream.get(), options_.max_content_length);
    HttpRequest request;  // one for the connection, its buffers reused
    for (;;) {
      HttpResponse response;
      RequestReader::Result r = reader.Next(&request, &response);
      if (r == RequestReader::Result::kClosed) break;
      // The reader has filled in the error answer; it is sent and the connection ends.
      if (r == RequestReader::Result::kBad) {
        WriteResponse(stream.get(), response, false, false);
        break;
      }
      response = handler_->Handle(request, id);
      bool head_only = request.method == "HEAD";
      bool keep_alive = request.keep_alive && !response.close;
      if (options_.verbose) {
        fprintf(stderr, "%s %s -> %d (%zu bytes in, %zu out)\n", request.method.c_str(), request.target.c_str(),
                response.status, request.body.size(), response.body.size());
      }
      if (!WriteResponse(stream.get(), response, head_only, keep_alive) || !keep_alive) break;
    }
  }
  {
    // Out of the registry first, so nobody shuts down a reused descriptor.
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
  }
  if (stream) {
    stream.reset();
  } else if (!tls_) {
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Comes last, and notifies with the lock held, because the Server may be destroyed once Stop
  // sees zero.
  --running_threads_;
  cv_.notify_all();
}

void Server::RefuseConnections(std::chrono::milliseconds period, uint64_t keep_connection) {
  std::unique_lock<std::mutex> lock(mu_);
  auto until = std::chrono::steady_clock::now() + period;
  // The deadline only moves later: a 5 s call followed 2 s later by a 1 s call still ends at 5 s.
  if (until > refuse_until_) refuse_until_ = until;
  if (listen_fd_ >= 0) {
    refuse_requested_ = true;
    Wake();
    cv_.wait(lock, [&] { return listen_fd_ < 0 || stopping_; });
  }
  cv_.notify_all();
  // Uses shutdown rather than close: a blocked read returns, while the descriptor stays with its
  // own thread. The spared connection can still carry its answer.
  for (const auto& [id, fd] : connections_) {
    if (id != keep_connection) shutdown(fd, SHUT_RDWR);
  }
}

void Server::Sleep(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, period, [&] { return stopping_; });
}

bool Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      for (const auto& entry : connections_) shutdown(entry.second, SHUT_RDWR);
    }
    cv_.notify_all();
  }
  // cv_ reaches a loop waiting to listen again, the pipe one blocked in poll. Repeated calls are
  // fine, as the destructor makes one too: the join is guarded by joinable.
  if (wake_write_ >= 0) Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(3), [&] { return running_threads_ == 0; });
}

}  // namespace testbed::elasticsearch
