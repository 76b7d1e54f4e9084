// testbed-elasticsearch: an in-memory stand-in for an Elasticsearch node,
// started by tests as a separate process.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/server.h"
#include "testbed/elasticsearch/service.h"
#include "testbed/elasticsearch/stream.h"

int main(int argc, char** argv) {
  testbed_es::Options options;
  bool exit_now = false;
  std::string error;
  if (!testbed_es::ParseOptions(argc, argv, &options, &exit_now, &error)) {
    fprintf(stderr, "testbed-elasticsearch: %s\n%s", error.c_str(), testbed_es::UsageText().c_str());
    return 2;
  }
  if (exit_now) {
    fputs(error.c_str(), stdout);
    return 0;
  }

  // Signals are taken by sigwait below; threads started later inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<testbed_es::TlsContext> tls;
  if (!options.tls_cert.empty()) {
    tls = testbed_es::TlsContext::Create(options.tls_cert, options.tls_key, &error);
    if (!tls) {
      fprintf(stderr, "testbed-elasticsearch: %s\n", error.c_str());
      return 1;
    }
  }
  auto service = std::make_unique<testbed_es::Service>(options);
  auto server = std::make_unique<testbed_es::Server>(options, tls.get(), service.get());
  service->SetServer(server.get());
  if (!server->Listen(&error)) {
    fprintf(stderr, "testbed-elasticsearch: %s\n", error.c_str());
    return 1;
  }
  server->Start();
  printf("listening on %s:%d\n", options.host.c_str(), server->port());
  fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  if (options.verbose) fprintf(stderr, "signal %d: stopping\n", sig);
  if (!server->Stop()) {
    // A connection thread is stuck; the in-memory data dies with us anyway.
    fflush(stdout);
    fflush(stderr);
    _Exit(0);
  }
  server.reset();
  service.reset();
  return 0;
}
