/*
 * Listens on the loopback address and answers MongoDB wire messages, with one detached thread per
 * connection. Create binds the socket and fills the shared ServerState; Start, called afterwards,
 * launches the accept loop and the two background loops. A message passes from Serve to
 * ServeMessages, which frames and parses it, and on to Execute, which hands the command to the
 * runner if there is one and to RunCommand otherwise. connections_ holds non-owning transport
 * pointers under its mutex, so that one thread can shut down connections served by others. The
 * background loops hold the store's lock while they work.
 */
#include "testbed/mongod/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/bson_util.h"

namespace testbed::mongod {

namespace {

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool IsHelloName(std::string_view name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

}  // namespace

std::unique_ptr<Server> Server::Create(const Options& options, std::string* error, CommandRunner* runner) {
  std::unique_ptr<Server> server(new Server());
  server->options_ = options;
  // TLS is set up before the socket exists, so a failure here has no descriptor to close.
  if (!options.tls_cert.empty()) {
    net::TlsError failure;
    server->tls_ = net::TlsContext::Create(options.tls_cert, options.tls_key, &failure);
    if (!server->tls_) {
      *error = TlsContextMessage(failure, options.tls_cert, options.tls_key);
      return nullptr;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return nullptr;
  }
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + strerror(errno);
    close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port, so the real one is read back. It also goes into
  // state.me: advertise "h" and port 40123 give "h:40123".
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  server->listen_fd_ = fd;
  server->port_ = ntohs(addr.sin_port);

  StoreOptions store_options;
  // Rounding up keeps a tiny positive size from becoming 0, which TrimCapped takes as no limit:
  // 0.001 MB is 1048.576 bytes and becomes 1049.
  store_options.oplog_size_bytes = static_cast<int64_t>(std::ceil(options.oplog_size_mb * 1024 * 1024));
  store_options.batched_deletes = BatchesDeletes(options);
  store_options.transaction_entry_limit_bytes = options.transaction_entry_limit_bytes;
  server->store_ = std::make_unique<Store>(store_options);

  ServerState& state = server->state_;
  state.options = options;
  state.me = options.advertise + ":" + std::to_string(server->port_);
  state.store = server->store_.get();
  state.faults = &server->faults_;
  state.started = std::chrono::steady_clock::now();
  state.runner = runner;
  if (!options.auth_user.empty())
    state.auth_user = std::make_unique<ScramUser>(options.auth_user, options.auth_password);
  if (options.verbose) state.request_log = std::make_unique<common::LineLog>(2, "");
  // The callback captures a plain pointer. It is stored in state_, a member of the same Server, so
  // the pointer is good for as long as the callback stays there.
  Server* raw = server.get();
  state.close_connections = [raw](int64_t except) { raw->CloseConnections(except); };
  return server;
}

// Destroying a std::thread that is still joinable calls std::terminate, hence the detach. The
// joinable test covers a Server that was created but never started.
Server::~Server() {
  // The process ends by exiting; the threads are never joined.
  for (std::thread* t : {&accept_thread_, &noop_thread_, &ttl_thread_})
    if (t->joinable()) t->detach();
}

void Server::Start() {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  noop_thread_ = std::thread([this] { NoopLoop(); });
  ttl_thread_ = std::thread([this] { TtlLoop(); });
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When descriptors or memory run out, the pending connection stays queued and accept4 would
      // fail again at once. The pause keeps the loop from spinning until something is freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int64_t id = ++next_connection_id_;
    std::thread([this, fd, id] { Serve(fd, id); }).detach();
  }
}

void Server::Serve(int fd, int64_t id) {
  std::string error;
  std::unique_ptr<Transport> transport = Transport::Open(fd, tls_.get(), &error);
  if (!transport) {
    if (state_.request_log) state_.request_log->Printf("conn%lld %s", static_cast<long long>(id), error.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(connections_mu_);
    connections_[id] = transport.get();
  }
  ConnectionState state;
  state.id = id;
  ServeMessages(transport.get(), &state);
  std::lock_guard<std::mutex> lock(connections_mu_);
  // The entry is removed under the mutex before the transport is destroyed at the end of the
  // scope, so CloseConnections cannot meet a dangling pointer.
  connections_.erase(id);
}

// Runs until a read or write fails, a message cannot be framed or parsed, the opcode is unknown,
// or a command asks for the close. Broken messages end the connection without a reply, whereas a
// well-formed message with a bad command gets an error document and the loop goes on.
void Server::ServeMessages(Transport* transport, ConnectionState* state) {
  std::vector<uint8_t> buffer;
  auto log = [&](const std::string& what) {
    if (state_.request_log)
      state_.request_log->Printf("conn%lld closing: %s", static_cast<long long>(state->id), what.c_str());
  };
  for (;;) {
    uint8_t header_bytes[kHeaderSize];
    if (!transport->ReadFull(header_bytes, sizeof header_bytes)) return;
    MessageHeader header = ParseHeader(header_bytes);
    if (header.length < static_cast<int32_t>(kHeaderSize) || header.length > kMaxMessageSize) {
      log("message length " + std::to_string(header.length) + " out of bounds");
      return;
    }
    buffer.resize(static_cast<size_t>(header.length) - kHeaderSize);
    if (!buffer.empty() && !transport->ReadFull(buffer.data(), buffer.size())) return;

    common::BsonDoc reply;
    std::string error;
    bool legacy = false;
    bool send_reply = true;
    if (header.op_code == kOpMsg) {
      OpMsgRequest msg;
      if (!ParseOpMsg(buffer.data(), buffer.size(), &msg, &error)) {
        log(error);
        return;
      }
      bson_t body;
      // The BSON is a view into buffer, not a copy. Whatever refers to the request is valid until
      // the next message resizes the buffer.
      bson_init_static(&body, msg.body.data, msg.body.len);
      CommandRequest request;
      request.body = &body;
      request.sequences = &msg.sequences;
      request.unacknowledged = msg.more_to_come();
      // A client that sets this flag does not wait for an answer. The command still runs, and its
      // reply is dropped.
      send_reply = !msg.more_to_come();
      bson_iter_t it;
      std::string_view db;
      // The first key names the command: {find: "c", $db: "x"} is "find".
      if (bson_iter_init(&it, &body) && bson_iter_next(&it)) request.name = bson_iter_key(&it);
      bool has_db = bson_iter_init_find(&it, &body, "$db") && ReadString(&it, &db);
      if (request.name.empty()) {
        AppendError(Status(kFailedToParse, "Command document is empty"), reply.get());
      } else if (!has_db) {
        AppendError(Status(kLocation40571, "OP_MSG requests require a $db argument"), reply.get());
      } else {
        request.db = std::string(db);
        Execute(state, request, reply.get());
      }
    } else if (header.op_code == kOpQuery) {
      legacy = true;
      OpQueryRequest query;
      if (!ParseOpQuery(buffer.data(), buffer.size(), &query, &error)) {
        log(error);
        return;
      }
      bson_t body;
      bson_init_static(&body, query.query.data, query.query.len);
      // Drivers may wrap the command as {$query: {...}, $readPreference: ...}.
      bson_t inner;
      bson_iter_t it;
      const bson_t* command = &body;
      // command may point at inner from here on, which is why inner is declared outside the
      // condition.
      if (bson_iter_init_find(&it, &body, "$query") && ViewIterDocument(&it, &inner)) command = &inner;
      const std::string& ns = query.full_collection_name;
      size_t dot = ns.find('.');
      CommandRequest request;
      request.body = command;
      request.legacy = true;
      // "admin.$cmd" gives "admin". Without a dot the whole name is taken, and the check below
      // turns the request down.
      request.db = ns.substr(0, dot);
      if (bson_iter_init(&it, command) && bson_iter_next(&it)) request.name = bson_iter_key(&it);
      if (dot != std::string::npos && ns.substr(dot + 1) == "$cmd" && IsHelloName(request.name)) {
        Execute(state, request, reply.get());
      } else {
        std::string what = request.name.empty() ? ns : std::string(request.name);
        std::string message = "Unsupported OP_QUERY command: " + what +
                              ". The client driver may require an upgrade. For more details see "
                              "https://dochub.mongodb.org/core/legacy-opcode-removal";
        AppendError(Status(kUnsupportedOpQueryCommand, message), reply.get());
      }
    } else {
      log("unsupported opCode " + std::to_string(header.op_code));
      return;
    }
    if (send_reply) {
      std::string message = legacy ? BuildOpReply(NextRequestId(), header.request_id, reply.get())
                                   : BuildOpMsg(NextRequestId(), header.request_id, reply.get());
      if (!transport->WriteAll(message.data(), message.size())) return;
    }
    // Tested after the write, so that the client receives the reply before the connection ends.
    if (state->close_after_reply) return;
  }
}

void Server::Execute(ConnectionState* state, const CommandRequest& request, bson_t* reply) {
  if (state_.runner) {
    state_.runner->Run(*state, request, reply);
  } else {
    RunCommand(state_, *state, request, reply);
  }
}

// Shuts transports down but leaves their entries alone; each Serve thread removes its own once its
// loop has ended. That removal needs the same mutex, so the transports stay alive during this
// walk.
void Server::CloseConnections(int64_t except) {
  std::lock_guard<std::mutex> lock(connections_mu_);
  for (auto& [id, transport] : connections_)
    if (id != except) transport->Shutdown();
}

void Server::NoopLoop() {
  // The writer looks twice per interval, so an idle stretch of one interval
  // is noticed within half an interval of its end.
  double interval = options_.noop_interval_secs;
  // An interval of 10 s gives steps of 1 s, and 0.5 s gives 0.25 s. With an interval of 0 or less
  // the loop still wakes every second to reap cursors and transactions, but writes no no-ops.
  auto step = interval > 0 ? Seconds(std::min(interval / 2, 1.0))
                           : std::chrono::steady_clock::duration(std::chrono::seconds(1));
  for (;;) {
    std::this_thread::sleep_for(step);
    // Released at the end of each round, so commands can take the lock during the sleep.
    auto lock = store_->Lock();
    store_->ReapIdleCursors(std::chrono::minutes(10));
    // transactionLifetimeLimitSeconds: 60.
    store_->ReapTransactions(std::chrono::seconds(60));
    if (interval > 0 && std::chrono::steady_clock::now() - store_->last_write_time() >= Seconds(interval))
      store_->AppendNoop("periodic noop");
  }
}

void Server::TtlLoop() {
  for (;;) {
    std::this_thread::sleep_for(Seconds(options_.ttl_monitor_sleep_secs));
    auto lock = store_->Lock();
    store_->ExpireTtl(Store::NowMillis());
  }
}

}  // namespace testbed::mongod
