// The command-line flags of configOptions, in registration order.

#include "quorvelle/config/flags.h"
#include "quorvelle/config/options.h"

namespace quorvelle {

// Copies argc and argv into owned strings for the overload below. A missing program name becomes
// "quorvelle" and a null argument an empty string, because building a std::string from a null
// pointer is undefined.
std::optional<FlagExit> configOptions::ParseCommandLineFlags(int argc, const char* const* argv) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quorvelle";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return ParseCommandLineFlags(std::move(program), args);
}

// Ties each flag to a field of this object, with a default, before parsing. The defaults are part
// of a contract with MergeConfigFile, which takes empty text and 0 to mean "not given" and then
// lets the configuration file's value in. A flag with another default needs a merge rule of its
// own there.
std::optional<FlagExit> configOptions::ParseCommandLineFlags(std::string program,
                                                             const std::vector<std::string>& args) {
  FlagSet flags(std::move(program));
  flags.String("mongo-url", &MongoUrl, "", "MongoDB connection URL");
  flags.String("mongo-pem-file", &MongoPemFile, "", "Path to a PEM file for secure connections to MongoDB");
  flags.String("mongo-oplog-database-name", &MongoOpLogDatabaseName, "",
               "Override the database name which contains the mongodb oplog");
  flags.String("mongo-oplog-collection-name", &MongoOpLogCollectionName, "",
               "Override the collection name which contains the mongodb oplog");
  flags.String("mongo-cursor-timeout", &MongoCursorTimeout, "",
               "Override the duration before a cursor timeout occurs when tailing the oplog");
  flags.String("elasticsearch-url", &ElasticUrl, "", "ElasticSearch connection URL");
  flags.String("elasticsearch-pem-file", &ElasticPemFile, "",
               "Path to a PEM file for secure connections to elasticsearch");
  flags.String("elasticsearch-api-key", &ElasticApiKey, "",
               "API key sent as 'Authorization: ApiKey <value>' to elasticsearch (the encoded form: base64 of id:key)");
  // With 0 as the default, an explicit 0 looks the same as no flag at all, so a value in the
  // configuration file replaces it. The other integer flags with default 0 work the same way.
  flags.Int64("elasticsearch-max-conns", &ElasticMaxConns, 0, "ElasticSearch max connections");
  flags.Int64("elasticsearch-retry-seconds", &ElasticRetrySeconds, 0,
              "Number of seconds before retrying ElasticSearch requests");
  flags.Int64("elasticsearch-max-docs", &ElasticMaxDocs, 0, "Number of docs to hold before flushing to ElasticSearch");
  flags.Int64("elasticsearch-max-bytes", &ElasticMaxBytes, 0,
              "Number of bytes to hold before flushing to ElasticSearch");
  flags.Int64("elasticsearch-max-seconds", &ElasticMaxSeconds, 0, "Number of seconds before flushing to ElasticSearch");
  flags.Int64("tailer-channel-size", &ChannelSize, 0, "Size of tailer channels");
  flags.Int64("fetch-batch-size", &FetchBatchSize, 0,
              "Number of queued operations whose documents are fetched from MongoDB with one query per collection");
  // The default is -1 because 0 is a real setting here. MergeConfigFile takes the file's value
  // only while this one is below 0, so 0 on the command line stays 0 even when the file says 4.
  flags.Int64(
      "encode-threads", &EncodeThreads, -1,
      "Threads that write documents for ElasticSearch (below 0: one per core, 1 to 8); 0 does it on the event loop");
  flags.Int64("copy-workers", &CopyWorkers, 0, "Number of collections copied at once by -copy (default 4)");
  flags.Int64("max-file-size", &MaxFileSize, 0,
              "GridFs file content exceeding this limit in bytes will not be indexed in ElasticSearch");
  flags.String("http-listen", &HttpListen, "",
               "host:port on which /metrics, /healthz and /status are served (empty: not served)");
  flags.Int64("health-unreachable-seconds", &HealthUnreachableSeconds, 0,
              "Seconds a store may fail before /healthz answers 503; 0 means 60");
  // LoadConfigFile reads the file named here, so flags have to be parsed before it runs; with an
  // empty name it does nothing.
  flags.String("f", &ConfigFile, "", "Location of configuration file");
  flags.String("dead-letter-file", &DeadLetterFile, "",
               "File to which every action Elasticsearch refuses for good is appended as a JSON line");
  // True by default and merged with AND: a false from either the command line or the file turns it
  // off, and the other side cannot turn it back on. The next flag follows the same rule.
  flags.Bool("dropped-databases", &DroppedDatabases, true, "True to delete indexes from dropped databases");
  flags.Bool("dropped-collections", &DroppedCollections, true, "True to delete indexes from dropped collections");
  // MergeConfigFile does not copy Version, so a value in the file does not reach this field
  // through the merge.
  flags.Bool("v", &Version, false, "True to print the version number");
  // This switch and the ones after it are false by default and merged with OR, so one that the
  // file sets to true stays on even when the command line says false.
  flags.Bool("gzip", &Gzip, false, "True to use gzip for requests to elasticsearch");
  flags.Bool("verbose", &Verbose, false, "True to output verbose messages");
  flags.Bool("resume", &Resume, false, "True to capture the last timestamp of this run and resume on a subsequent run");
  flags.Bool("resume-write-unsafe", &ResumeWriteUnsafe, false,
             "True to speedup writes of the last timestamp synched for resuming at the cost of error checking");
  flags.Bool("replay", &Replay, false, "True to replay all events from the oplog and index them in elasticsearch");
  flags.Bool("copy", &Copy, false,
             "True to copy the documents already in every collection the namespace filters let through, while "
             "the oplog is tailed");
  flags.Bool("copy-again", &CopyAgain, false, "True to copy even the collections whose copy has completed");
  flags.Bool("index-files", &IndexFiles, false,
             "True to index gridfs files into elasticsearch. Requires the elasticsearch mapper-attachments "
             "(deprecated) or ingest-attachment plugin");
  flags.Bool("file-highlighting", &FileHighlighting, false,
             "True to enable the ability to highlight search times for a file query");
  // The field itself stays empty when the flag is not given. MergeConfigFile then takes the file's
  // name, but only if resume is on after merging.
  flags.String("resume-name", &ResumeName, "",
               "Name under which to load/store the resume state. Defaults to 'default'");
  flags.String("cluster-name", &ClusterName, "", "Name of the quorvelle process cluster");
  // Names this one worker. The list of workers has no flag and comes from the configuration file.
  flags.String("worker", &Worker, "", "The name of this worker in a multi-worker configuration");
  flags.String("namespace-regex", &NsRegex, "",
               "A regex which is matched against an operation's namespace (<database>.<collection>).  Only "
               "operations which match are synched to elasticsearch");
  flags.String("namespace-exclude-regex", &NsExcludeRegex, "",
               "A regex which is matched against an operation's namespace (<database>.<collection>).  Only "
               "operations which do not match are synched to elasticsearch");
  // Parsing comes last, once every name is registered, and its result goes to the caller
  // unchanged.
  return flags.Parse(args);
}

}  // namespace quorvelle
