#include "quorvelle/driver/driver.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "common/channel.h"
#include "common/log.h"
#include "quorvelle/driver/daemon.h"
#include "quorvelle/driver/signals.h"
#include "quorvelle/driver/startup.h"
#include "quorvelle/driver/startup_failure.h"

namespace quorvelle {

extern const char kVersion[];

// This function never returns once the version flag has been looked at:
// every end goes through ExitProcess, so what it holds lives as long as the
// process and the threads it starts may keep references to it.
int RunQuorvelle(int argc, char** argv) {
  // Signals are taken by one watcher thread only; every thread started from
  // here on inherits the mask.
  BlockTerminationSignals();
  common::errorLog.SetPrefix("ERROR ");

  configOptions configuration;
  if (common::Status parsed = ParseCommandLine(argc, argv, configuration); !parsed.ok()) {
    std::fputs(parsed.message().c_str(), stderr);
    ExitProcess(parsed.code());
  }
  if (configuration.Version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (common::Status loaded = LoadConfiguration(configuration); !loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.message().c_str());
    ExitProcess(loaded.code());
  }

  // Refused actions have somewhere to go before anything can be refused;
  // like a configuration error, a file that cannot be opened stops here.
  std::unique_ptr<DeadLetterFile> dead_letters;
  if (!configuration.DeadLetterFile.empty()) {
    common::Result<std::unique_ptr<DeadLetterFile>> opened = DeadLetterFile::Open(configuration.DeadLetterFile);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.status().message().c_str());
      ExitProcess(2);
    }
    dead_letters = std::move(opened).value();
  }

  common::Channel<int> sigs(1);
  StartSignalWatcher(sigs);
  StartupSignalGuard guard(sigs);

  StartupFailures failures;
  InitMongoc();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (common::Status transport = ConfigureHttpTransport(configuration); !transport.ok())
    failures.LogAndAbort(transport.message());

  common::Result<std::unique_ptr<MongoSession>> session = OpenMongoSession(configuration);
  if (!session.ok()) failures.LogAndAbort(session.status().message());
  MongoSession* mongo = session->get();
  failures.AddCleanup([mongo] { mongo->Close(); });

  auto elastic = std::make_unique<ElasticConnection>();
  BuildElasticConnection(configuration, elastic.get());
  if (common::Status validated = ValidateElasticConnection(*elastic, configuration); !validated.ok())
    failures.LogAndAbort(validated.message());

  Daemon daemon(std::move(configuration), std::move(session).value(), std::move(elastic), {}, std::move(dead_letters));
  guard.Handover();  // the shutdown task takes the signals from here on
  daemon.Start(sigs, failures);
  ExitProcess(daemon.Run());
}

}  // namespace quorvelle
