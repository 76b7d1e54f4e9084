// The options record of the process, `configOptions`, and how it is built at
// start-up: command-line flags, then the TOML file named by -f, then
// defaults. The start-up (driver/startup.h) calls, in this order and on its
// own thread before any other thread exists: ParseCommandLineFlags, a look
// at Version (before any file is read), LoadConfigFile, the transforms of
// the file's script list, LoadIndexTypes, SetDefaults and CheckValues.
//
// After that the record is only read, except ElasticMajorVersion,
// ElasticDistribution and ElasticDialect, which the Elasticsearch connection
// test fills in once before the tailer starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "quorvelle/config/engine_dialect.h"
#include "quorvelle/config/flags.h"

namespace quorvelle {

// One [[script]] table: the transform of one namespace.
struct javascript {
  std::string Namespace;
  std::string Script;
};

// The index and mapping type that belong to one namespace: one [[mapping]]
// table as written in the file, or (after loading and in the names rules)
// the normalised names.
struct indexTypeMapping {
  std::string Namespace;
  std::string Index;
  std::string Type;
};

// What an empty mongo-url stands for.
inline constexpr const char* kDefaultMongoUrl = "127.0.0.1";
inline constexpr const char* kDefaultResumeName = "default";
inline constexpr int64_t kDefaultElasticMaxConns = 10;
inline constexpr int64_t kDefaultChannelSize = 100;
inline constexpr int64_t kDefaultFetchBatchSize = 100;
inline constexpr int64_t kDefaultCopyWorkers = 4;
inline constexpr int64_t kMaxEncodeThreads = 64;
// One encoding thread per core the process may run on but the event loop's,
// at least 1, at most 8: past that the bulk senders and the tailer need the
// cores more. Called from the thread that reads the configuration.
int64_t DefaultEncodeThreads();

struct configOptions {
  // Texts: empty means not given.
  std::string MongoUrl;                  // mongo-url
  std::string MongoPemFile;              // mongo-pem-file
  std::string MongoOpLogDatabaseName;    // mongo-oplog-database-name
  std::string MongoOpLogCollectionName;  // mongo-oplog-collection-name
  std::string MongoCursorTimeout;        // mongo-cursor-timeout
  std::string ElasticUrl;                // elasticsearch-url
  std::string ElasticPemFile;            // elasticsearch-pem-file
  std::string ElasticApiKey;             // elasticsearch-api-key; a secret: never logged
  std::string ResumeName;                // resume-name
  std::string NsRegex;                   // namespace-regex
  std::string NsExcludeRegex;            // namespace-exclude-regex
  std::string ClusterName;               // cluster-name
  // dead-letter-file: where actions refused for good are kept, one JSON
  // line each (pipeline/dead_letter/); empty: only the error log has them.
  std::string DeadLetterFile;
  // http-listen: host:port of /metrics, /healthz and /status; empty: none.
  std::string HttpListen;
  bool Version = false;  // flag v
  bool Gzip = false;
  bool Verbose = false;
  bool Resume = false;
  bool ResumeWriteUnsafe = false;  // resume-write-unsafe
  bool Replay = false;
  bool DroppedDatabases = false;    // dropped-databases; the flag's default is true
  bool DroppedCollections = false;  // dropped-collections; the flag's default is true
  bool IndexFiles = false;          // index-files
  bool FileHighlighting = false;    // file-highlighting
  // copy: copy the existing documents of every namespace the filters let
  // through (quorvelle/copy/); copy-again: copy namespaces whose copy has
  // completed once more.
  bool Copy = false;
  bool CopyAgain = false;  // copy-again
  // Integers: 0 means not given.
  int64_t ElasticMaxConns = 0;      // elasticsearch-max-conns
  int64_t ElasticRetrySeconds = 0;  // elasticsearch-retry-seconds
  int64_t ElasticMaxDocs = 0;       // elasticsearch-max-docs
  int64_t ElasticMaxBytes = 0;      // elasticsearch-max-bytes
  int64_t ElasticMaxSeconds = 0;    // elasticsearch-max-seconds
  // elasticsearch-hosts; no flag. Present-but-empty differs from absent.
  std::optional<std::vector<std::string>> ElasticHosts;
  int64_t ElasticMajorVersion = 0;       // set by the connection test, never by the user
  std::string ElasticDistribution;       // likewise: version.distribution, empty for Elasticsearch
  EngineDialect ElasticDialect;          // likewise: derived from the two above (engine_dialect.h)
  int64_t ChannelSize = 0;               // tailer-channel-size
  int64_t FetchBatchSize = 0;            // fetch-batch-size
  int64_t MaxFileSize = 0;               // max-file-size
  int64_t CopyWorkers = 0;               // copy-workers: collections copied at once
  int64_t HealthUnreachableSeconds = 0;  // health-unreachable-seconds; 0: 60
  // encode-threads: threads that write the documents' JSON and action lines
  // (and run transforms and read file content); 0 does it all on the event
  // loop. Below 0 (unset) takes kDefaultEncodeThreads(), from the cores.
  int64_t EncodeThreads = -1;
  std::string ConfigFile;  // flag f
  // The file's [[script]] and [[mapping]] lists, kept after loading for
  // inspection only: the start-up tables built from them are what counts.
  std::optional<std::vector<javascript>> Script;
  std::optional<std::vector<indexTypeMapping>> Mapping;
  // file-namespaces; taken from the file only when index-files is on.
  std::optional<std::vector<std::string>> FileNamespaces;
  // copy-namespaces; no flag: exact "db.coll" or "db.*", copied even
  // without copy.
  std::optional<std::vector<std::string>> CopyNamespaces;
  // workers; its presence, even empty, asks for multi-worker mode.
  std::optional<std::vector<std::string>> Workers;
  std::string Worker;

  // Registers every flag bound to this record's fields (writing each flag's
  // default: both dropped-* flags start true), then parses the arguments
  // after argv[0]; argv[0] names the program in the usage listing. Answers
  // what the caller must write and exit with when the command line cannot go
  // on (a flag error or -h/-help: status 2); parsing stops at the first
  // non-flag or after "--" and the rest is ignored.
  std::optional<FlagExit> ParseCommandLineFlags(int argc, const char* const* argv);
  std::optional<FlagExit> ParseCommandLineFlags(std::string program, const std::vector<std::string>& args);

  // Without ConfigFile: nothing at all. Otherwise reads and decodes the TOML
  // file, merges it into this record field by field and builds
  // fileNamespaces (when index-files is on after the merge); the file's
  // [[script]] and [[mapping]] lists land in Script and Mapping, for the
  // start-up to load. Answers the error that must stop the process with
  // status 2, text only:
  //   "open <path>: no such file or directory" (the system's message)
  //   "Near line <n> (last key parsed '<key>'): <cause>"  (TOML syntax)
  //   "type mismatch for '<key>' (line <n>): expected <kind>, found <type>"
  // On error the record may be partly merged.
  common::Status LoadConfigFile();

  // Replaces fileNamespaces with a set of this record's FileNamespaces
  // (empty when absent).
  void LoadGridFsConfig() const;

  // Builds mapIndexTypes from Mapping (index_types.h); absent Mapping leaves
  // the table as it is.
  common::Status LoadIndexTypes() const;

  // Defaults for what is still unset: MongoUrl the loopback host; with a
  // cluster name, ResumeName "<cluster>" or "<cluster>:<worker>" and Resume
  // on; else an empty ResumeName becomes the worker name or "default";
  // ElasticMaxConns 10; ChannelSize 100; FetchBatchSize 100; CopyWorkers 4;
  // EncodeThreads below 0 becomes DefaultEncodeThreads().
  configOptions& SetDefaults();

  // Rejects numbers the process cannot act on, naming the option:
  // negative counts, sizes and periods (tailer-channel-size below 1 keeps
  // its meaning: the tailer's own size), elasticsearch-max-conns above 1000
  // (one thread each), and values that do not fit the 32-bit limits of the
  // bulk indexer and the tailer; copy-workers above 64; encode-threads below
  // -1 or above 64; copy-namespaces
  // entries that are not "db.coll" or "db.*".
  common::Status CheckValues() const;
};

// The namespaces whose GridFS files are indexed. Absent unless the
// configuration file was read with index-files on; written once during
// start-up, then only read.
extern std::optional<std::set<std::string, std::less<>>> fileNamespaces;

// Membership in fileNamespaces; false while it is absent.
bool IsFileNamespace(std::string_view ns);

}  // namespace quorvelle
