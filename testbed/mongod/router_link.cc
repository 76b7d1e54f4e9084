/*
 * Carries commands to a shard over blocking TCP sockets and turns each reply into a Status. Send
 * takes an idle socket or opens a new one and hands it to the ShardCall; Receive reads the answer
 * from that socket and puts it back in idle_. Whoever holds the descriptor owns it: a call closes
 * its own on destruction, the link closes the idle ones. mu_ guards idle_ and the request counter
 * and is not held during network I/O.
 */
#include "testbed/mongod/router_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/wire.h"

namespace testbed::mongod {

namespace {

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE, which by default ends the process.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed while bytes were still due, so the message is cut short and
    // counts as failed.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ParseShardUrl(const std::string& url, std::string* host, int* port) {
  const std::string scheme = "mongodb://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t end = rest.find_first_of(",/?");
  std::string first = rest.substr(0, end);
  size_t colon = first.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* tail = nullptr;
  long p = strtol(first.c_str() + colon + 1, &tail, 10);
  // An empty port as in "host:" parses as 0 and "27017x" leaves a tail, so both are refused.
  if (*tail || p <= 0 || p > 65535) return false;
  *host = first.substr(0, colon);
  *port = static_cast<int>(p);
  return true;
}

ShardLink::~ShardLink() {
  for (int fd : idle_) close(fd);
}

int ShardLink::Connect(std::string* error) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found); rc != 0) {
    *error = gai_strerror(rc);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the first address found is tried. The error text is taken before close, which may change
  // errno.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    *error = strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// An unanswered socket is closed, not pooled: its late reply would be read as the answer to the
// next command.
ShardCall::~ShardCall() {
  if (fd_ >= 0) close(fd_);
}

bool ShardLink::ReadReply(int fd, std::string* body) {
  uint8_t header_bytes[kHeaderSize];
  if (!ReadAll(fd, header_bytes, sizeof header_bytes)) return false;
  MessageHeader header = ParseHeader(header_bytes);
  // The length counts the header too. Checking it before the subtraction keeps a short or negative
  // length from wrapping into a huge resize.
  if (header.length < static_cast<int32_t>(kHeaderSize) || header.length > kMaxMessageSize) return false;
  body->resize(static_cast<size_t>(header.length) - kHeaderSize);
  return body->empty() || ReadAll(fd, reinterpret_cast<uint8_t*>(body->data()), body->size());
}

std::string ShardLink::Unreachable() const { return "cannot reach shard at " + host_ + ":" + std::to_string(port_); }

Status ShardLink::Run(const std::string& db, const bson_t* command, common::BsonDoc* reply) {
  ShardCall call;
  if (Status s = Send(db, command, &call); !s.ok()) return s;
  return Receive(&call, reply);
}

Status ShardLink::Send(const std::string& db, const bson_t* command, ShardCall* call) {
  common::BsonDoc full = common::BsonDoc::Copy(command);
  bson_append_utf8(full.get(), "$db", 3, db.data(), static_cast<int>(db.size()));
  int fd = -1;
  int32_t request_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      fd = idle_.back();
      idle_.pop_back();
    }
    request_id = ++next_request_id_;
  }
  std::string error;
  if (fd < 0 && (fd = Connect(&error)) < 0) return Status(kHostUnreachable, Unreachable() + ": " + error);
  // The call owns the socket before the write starts, so a failed write leaves it to the call's
  // destructor.
  call->fd_ = fd;
  const std::string message = BuildOpMsg(request_id, 0, full.get());
  if (!WriteAll(fd, message.data(), message.size()))
    return Status(kHostUnreachable, Unreachable() + ": connection lost");
  return Status::Ok();
}

Status ShardLink::Receive(ShardCall* call, common::BsonDoc* reply) {
  std::string body;
  if (call->fd_ < 0 || !ReadReply(call->fd_, &body))
    return Status(kHostUnreachable, Unreachable() + ": connection lost");
  OpMsgRequest answer;
  std::string error;
  // Framing only: the documents go on to clients, which check them again.
  if (!ParseOpMsg(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &answer, &error, BsonCheck::kFraming))
    return Status(kHostUnreachable, Unreachable() + ": " + error);
  *reply = common::BsonDoc::FromData(answer.body.data, answer.body.len);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Pooled only once a whole reply has been read and parsed, even one with ok 0. The exchange
    // leaves -1 behind so that the call does not close a pooled socket.
    idle_.push_back(std::exchange(call->fd_, -1));
  }
  bson_iter_t it;
  // A reply without a readable "ok" keeps 0 here and is reported as a failure, with kBadValue
  // unless it carries a code.
  double ok = 0;
  if (bson_iter_init_find(&it, reply->get(), "ok")) ReadDouble(&it, &ok);
  if (ok == 1) return Status::Ok();
  std::string_view message;
  int64_t code = kBadValue;
  if (bson_iter_init_find(&it, reply->get(), "errmsg")) ReadString(&it, &message);
  if (bson_iter_init_find(&it, reply->get(), "code")) ReadInt64(&it, &code);
  return Status(static_cast<int32_t>(code), std::string(message));
}

}  // namespace testbed::mongod
