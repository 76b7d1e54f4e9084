// testbed-elasticsearch: an in-memory stand-in for an Elasticsearch node,
// started by tests as a separate process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/server.h"
#include "testbed/elasticsearch/service.h"
#include "testbed/elasticsearch/stream.h"

namespace {

// The write end of the pipe the signal handler wakes main through. A
// handler rather than sigwait: runtimes such as sanitizers start threads
// of their own before main, which a blocked mask would not cover.
int signal_pipe_write = -1;

void OnSignal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  int saved = errno;
  ssize_t ignored = write(signal_pipe_write, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::elasticsearch::Options options;
  bool exit_now = false;
  std::string error;
  if (!testbed::elasticsearch::ParseOptions(argc, argv, &options, &exit_now, &error)) {
    fprintf(stderr, "testbed-elasticsearch: %s\n%s", error.c_str(), testbed::elasticsearch::UsageText().c_str());
    return 2;
  }
  if (exit_now) {
    fputs(error.c_str(), stdout);
    return 0;
  }

  int signal_pipe[2];
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
    fprintf(stderr, "testbed-elasticsearch: pipe: %s\n", strerror(errno));
    return 1;
  }
  signal_pipe_write = signal_pipe[1];
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read below must return so that a deferred handler runs.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<testbed::net::TlsContext> tls = testbed::elasticsearch::MakeTlsContext(options, &error);
  if (!tls && !error.empty()) {
    fprintf(stderr, "testbed-elasticsearch: %s\n", error.c_str());
    return 1;
  }
  auto service = std::make_unique<testbed::elasticsearch::Service>(options);
  auto server = std::make_unique<testbed::elasticsearch::Server>(options, tls.get(), service.get());
  service->SetServer(server.get());
  if (!server->Listen(&error)) {
    fprintf(stderr, "testbed-elasticsearch: %s\n", error.c_str());
    return 1;
  }
  server->Start();
  printf("listening on %s:%d\n", options.host.c_str(), server->port());
  fflush(stdout);

  unsigned char sig = 0;
  while (read(signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
  }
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
