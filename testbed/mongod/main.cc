// testbed-mongod: an in-memory stand-in for a MongoDB 6.0 replica-set
// primary, or (--router) for a mongos in front of such stand-ins. Prints "listening on 127.0.0.1:PORT" once it accepts
// connections and exits 0 on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testbed/mongod/options.h"
#include "testbed/mongod/router.h"
#include "testbed/mongod/server.h"

int main(int argc, char** argv) {
  using testbed::mongod::Options;
  Options options;
  std::string error;
  if (!testbed::mongod::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "testbed-mongod: %s\n%s", error.c_str(), testbed::mongod::Usage().c_str());
    return 2;
  }
  if (options.help) {
    fputs(testbed::mongod::Usage().c_str(), stdout);
    return 0;
  }
  // Every thread inherits this mask, so only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // As a router, the server's requests go to the router's commands.
  std::unique_ptr<testbed::mongod::Router> router;
  if (options.router) {
    router = testbed::mongod::Router::Create(options, &error);
    if (!router) {
      fprintf(stderr, "testbed-mongod: %s\n", error.c_str());
      return 2;
    }
  }
  auto server = testbed::mongod::Server::Create(options, &error, router.get());
  if (!server) {
    fprintf(stderr, "testbed-mongod: %s\n", error.c_str());
    return 2;
  }
  server->Start();
  printf("listening on 127.0.0.1:%d\n", server->port());
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  fflush(stdout);
  fflush(stderr);
  // Connection threads may be blocked anywhere; leave without unwinding them.
  _exit(0);
}
