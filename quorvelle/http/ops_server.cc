/*
 * Serves the operators' endpoints with httplib. Start parses the address, sets limits and routes,
 * binds, and only then starts the thread that accepts connections. Each request calls one of the
 * Sources on a pool thread, so the answers are built afresh every time and the Sources must bear
 * concurrent calls.
 */
#include "quorvelle/http/ops_server.h"

#include <httplib.h>

#include <charconv>

namespace quorvelle::http {

namespace {

constexpr const char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

common::Status BadAddress(const std::string& text) {
  return common::Status::Error("Invalid http-listen address '" + text + "': expected host:port");
}

}  // namespace

// Splits at the last colon, so "[::1]:9090" gives host "::1" and port 9090. "::1:9090" is refused,
// because the host left over still holds a colon.
common::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return BadAddress(text);
  ListenAddress address;
  address.host = text.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  else if (address.host.find(':') != std::string::npos)
    return BadAddress(text);  // an IPv6 host needs its brackets
  // ":9090" listens on all IPv4 addresses.
  if (address.host.empty()) address.host = "0.0.0.0";
  const std::string port = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  // The number must use up the whole text: "80x" stops at the x and is refused, and "70000" parses
  // but fails the range check.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || address.port < 0 ||
      address.port > 65535)
    return BadAddress(text);
  return address;
}

OpsServer::OpsServer(Sources sources) : sources_(std::move(sources)), server_(std::make_unique<httplib::Server>()) {}

OpsServer::~OpsServer() {
  // The thread exists only after a successful bind. stop() makes listen_after_bind return; without
  // it the join would wait forever.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

common::Status OpsServer::Start(const std::string& listen) {
  common::Result<ListenAddress> address = ParseListenAddress(listen);
  if (!address.ok()) return address.status();

  httplib::Server& s = *server_;
  // httplib takes ownership of the pool and deletes it when listening ends.
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_payload_max_length(kMaxBody);
  // The head and the body of an answer go in separate writes; without this
  // the body waits for the client's delayed acknowledgement of the head.
  s.set_tcp_nodelay(true);
  // A stalled client would otherwise keep one of the few pool threads for itself.
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  // Runs before routing, so another method gets 405 even on an unknown path. Unhandled passes the
  // request on to the routes, where httplib serves HEAD through the Get handlers.
  s.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("only GET and HEAD are served\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(sources_.metrics(), kExpositionType);
  });
  s.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const metrics::Health health = sources_.health();
    response.status = health.ok ? 200 : 503;
    response.set_content(health.ok ? std::string("ok\n") : health.reason + "\n", "text/plain");
  });
  s.Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(sources_.status(), "application/json");
  });
  // httplib answers an unknown path with a bare 404; a short body says why.
  s.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.status == 404) response.set_content("not found\n", "text/plain");
  });

  if (address->port == 0) {
    port_ = s.bind_to_any_port(address->host);
    // httplib reports failure as a negative port; turning it into 0 lets the check below cover
    // both ways of binding.
    if (port_ <= 0) port_ = 0;
  } else if (s.bind_to_port(address->host, address->port)) {
    port_ = address->port;
  }
  if (port_ == 0) return common::Status::Error("Unable to listen on http-listen address " + listen);
  // listen_after_bind blocks until the server is stopped, so it needs its own thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return common::Status();
}

}  // namespace quorvelle::http
