// The options record as the driver builds it: flags, then the TOML file,
// then defaults, with the start-up tables the file loads.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvelle/config/config_file.h"
#include "quorvelle/config/index_types.h"
#include "quorvelle/config/options.h"
#include "quorvelle/driver/startup.h"
#include "quorvelle/pipeline/names.h"

namespace quorvelle {
namespace {

std::string ListText(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "absent";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  return out + "]";
}

// Every field of the record, and the start-up tables, as text, so that a
// row can name just the fields it is about.
std::map<std::string, std::string> Fields(const configOptions& o) {
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::map<std::string, std::string> f = {
      {"MongoUrl", o.MongoUrl},
      {"MongoPemFile", o.MongoPemFile},
      {"MongoOpLogDatabaseName", o.MongoOpLogDatabaseName},
      {"MongoOpLogCollectionName", o.MongoOpLogCollectionName},
      {"MongoCursorTimeout", o.MongoCursorTimeout},
      {"ElasticUrl", o.ElasticUrl},
      {"ElasticPemFile", o.ElasticPemFile},
      {"ResumeName", o.ResumeName},
      {"NsRegex", o.NsRegex},
      {"NsExcludeRegex", o.NsExcludeRegex},
      {"ClusterName", o.ClusterName},
      {"DeadLetterFile", o.DeadLetterFile},
      {"Version", b(o.Version)},
      {"Gzip", b(o.Gzip)},
      {"Verbose", b(o.Verbose)},
      {"Resume", b(o.Resume)},
      {"ResumeWriteUnsafe", b(o.ResumeWriteUnsafe)},
      {"Replay", b(o.Replay)},
      {"DroppedDatabases", b(o.DroppedDatabases)},
      {"DroppedCollections", b(o.DroppedCollections)},
      {"IndexFiles", b(o.IndexFiles)},
      {"FileHighlighting", b(o.FileHighlighting)},
      {"Copy", b(o.Copy)},
      {"CopyAgain", b(o.CopyAgain)},
      {"CopyWorkers", std::to_string(o.CopyWorkers)},
      {"EncodeThreads", std::to_string(o.EncodeThreads)},
      {"CopyNamespaces", ListText(o.CopyNamespaces)},
      {"ElasticMaxConns", std::to_string(o.ElasticMaxConns)},
      {"ElasticRetrySeconds", std::to_string(o.ElasticRetrySeconds)},
      {"ElasticMaxDocs", std::to_string(o.ElasticMaxDocs)},
      {"ElasticMaxBytes", std::to_string(o.ElasticMaxBytes)},
      {"ElasticMaxSeconds", std::to_string(o.ElasticMaxSeconds)},
      {"ElasticHosts", ListText(o.ElasticHosts)},
      {"ElasticMajorVersion", std::to_string(o.ElasticMajorVersion)},
      {"ChannelSize", std::to_string(o.ChannelSize)},
      {"FetchBatchSize", std::to_string(o.FetchBatchSize)},
      {"MaxFileSize", std::to_string(o.MaxFileSize)},
      {"FileNamespaces", ListText(o.FileNamespaces)},
      {"Workers", ListText(o.Workers)},
      {"Worker", o.Worker},
  };
  std::string scripts = "absent";
  if (o.Script) {
    scripts = "[";
    for (const javascript& s : *o.Script) scripts += "{" + s.Namespace + "|" + s.Script + "}";
    scripts += "]";
  }
  f["Script"] = scripts;
  f["Mapping"] = o.Mapping ? std::to_string(o.Mapping->size()) + " entries" : "absent";
  std::string files = "absent";
  if (fileNamespaces) {
    files = "{";
    for (const std::string& ns : *fileNamespaces) files += (files.size() > 1 ? "," : "") + ns;
    files += "}";
  }
  f["fileNamespaces"] = files;
  std::string mappings = "absent";
  if (mapIndexTypes) {
    mappings = "{";
    for (const auto& [ns, m] : *mapIndexTypes) mappings += ns + "=" + m.Index + "/" + m.Type + ";";
    mappings += "}";
  }
  f["mapIndexTypes"] = mappings;
  return f;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "quorvelle_config_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    fileNamespaces.reset();
    mapIndexTypes.reset();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    fileNamespaces.reset();
    mapIndexTypes.reset();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // What the driver does before it connects: flags, file, defaults, checks.
  common::Status Build(std::vector<std::string> args, const std::optional<std::string>& file_text,
                       configOptions* options, const std::string& file_name = "q.toml") {
    fileNamespaces.reset();
    mapIndexTypes.reset();
    if (file_text) {
      args.push_back("-f");
      args.push_back(WriteFile(file_name, *file_text));
    }
    if (auto exit = options->ParseCommandLineFlags("quorvelle", args)) return common::Status::Error(exit->output);
    if (common::Status loaded = LoadConfiguration(*options); !loaded.ok())
      return common::Status::Error(loaded.message());
    return common::Status();
  }

  std::string dir_;
};

TEST_F(ConfigTest, FlagsFileAndDefaultsMergeFieldByField) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> file;
    std::vector<std::pair<std::string, std::string>> expect;
  };
  const Row rows[] = {
      {"no file: defaults, both dropped options on, lists and tables absent",
       {},
       std::nullopt,
       {{"MongoUrl", "127.0.0.1"},
        {"ResumeName", "default"},
        {"ElasticMaxConns", "10"},
        {"ChannelSize", "100"},
        {"FetchBatchSize", "100"},
        {"DroppedDatabases", "true"},
        {"DroppedCollections", "true"},
        {"Resume", "false"},
        {"Script", "absent"},
        {"Mapping", "absent"},
        {"ElasticHosts", "absent"},
        {"Workers", "absent"},
        {"FileNamespaces", "absent"},
        {"fileNamespaces", "absent"},
        {"mapIndexTypes", "absent"}}},
      {"an empty file changes nothing but is read",
       {},
       "",
       {{"DroppedDatabases", "true"}, {"ElasticHosts", "absent"}, {"mapIndexTypes", "absent"}}},
      {"file boolean on wins over flag off", {"-verbose=false"}, "verbose = true", {{"Verbose", "true"}}},
      {"flag boolean on wins over file off", {"-gzip"}, "gzip = false", {{"Gzip", "true"}}},
      {"file dropped-databases off wins over the flag default",
       {},
       "dropped-databases = false",
       {{"DroppedDatabases", "false"}, {"DroppedCollections", "true"}}},
      {"flag dropped-databases off wins over the file",
       {"-dropped-databases=false"},
       "dropped-databases = true\ndropped-collections = true",
       {{"DroppedDatabases", "false"}, {"DroppedCollections", "true"}}},
      {"flag text wins over file text",
       {"-mongo-url=mongodb://flag"},
       "mongo-url = \"mongodb://file\"\nelasticsearch-url = \"http://file:9200\"",
       {{"MongoUrl", "mongodb://flag"}, {"ElasticUrl", "http://file:9200"}}},
      {"a zero integer flag does not count as given",
       {"-elasticsearch-max-docs=0", "-elasticsearch-max-bytes=7"},
       "elasticsearch-max-docs = 500\nelasticsearch-max-bytes = 9000\nelasticsearch-max-conns = 3",
       {{"ElasticMaxDocs", "500"}, {"ElasticMaxBytes", "7"}, {"ElasticMaxConns", "3"}}},
      {"dead-letter file: the flag wins over the file, which serves without it",
       {"-dead-letter-file=/var/q/flag.jsonl"},
       "dead-letter-file = '/var/q/file.jsonl'",
       {{"DeadLetterFile", "/var/q/flag.jsonl"}}},
      {"dead-letter file from the file alone", {}, "Dead-Letter-File = 'd.jsonl'", {{"DeadLetterFile", "d.jsonl"}}},
      {"fetch batch size: a flag of 1 wins over the file",
       {"-fetch-batch-size=1"},
       "fetch-batch-size = 50",
       {{"FetchBatchSize", "1"}}},
      {"fetch batch size: a zero flag takes the file's",
       {"-fetch-batch-size=0"},
       "fetch-batch-size = 50",
       {{"FetchBatchSize", "50"}}},
      {"every file text and integer key",
       {},
       "mongo-url = 'm'\nmongo-pem-file = 'mp'\nmongo-oplog-database-name = 'od'\n"
       "mongo-oplog-collection-name = 'oc'\nmongo-cursor-timeout = '100s'\nelasticsearch-url = 'http://e'\n"
       "elasticsearch-pem-file = 'ep'\nnamespace-regex = 'nr'\nnamespace-exclude-regex = 'nx'\n"
       "elasticsearch-retry-seconds = 1\nelasticsearch-max-seconds = 2\ntailer-channel-size = 3\n"
       "max-file-size = 4\nresume-write-unsafe = true\nreplay = true\nfile-highlighting = true\n"
       "fetch-batch-size = 5\n",
       {{"MongoUrl", "m"},
        {"MongoPemFile", "mp"},
        {"MongoOpLogDatabaseName", "od"},
        {"MongoOpLogCollectionName", "oc"},
        {"MongoCursorTimeout", "100s"},
        {"ElasticUrl", "http://e"},
        {"ElasticPemFile", "ep"},
        {"NsRegex", "nr"},
        {"NsExcludeRegex", "nx"},
        {"ElasticRetrySeconds", "1"},
        {"ElasticMaxSeconds", "2"},
        {"ChannelSize", "3"},
        {"MaxFileSize", "4"},
        {"FetchBatchSize", "5"},
        {"ResumeWriteUnsafe", "true"},
        {"Replay", "true"},
        {"FileHighlighting", "true"}}},
      {"the copy keys from the file",
       {},
       "copy = true\ncopy-again = true\ncopy-workers = 2\ncopy-namespaces = ['a.b', 'c.*']\n",
       {{"Copy", "true"}, {"CopyAgain", "true"}, {"CopyWorkers", "2"}, {"CopyNamespaces", "[a.b,c.*]"}}},
      {"copy flags: a copy-workers flag wins over the file",
       {"-copy", "-copy-workers=6"},
       "copy-workers = 2",
       {{"Copy", "true"}, {"CopyWorkers", "6"}}},
      {"encode-threads 0 from the file: the work stays on the event loop",
       {},
       "encode-threads = 0",
       {{"EncodeThreads", "0"}}},
      {"an encode-threads flag wins over the file, 0 included",
       {"-encode-threads=0"},
       "encode-threads = 3",
       {{"EncodeThreads", "0"}}},
      {"encode-threads unset takes one per core but one, 1 to 8",
       {},
       std::nullopt,
       {{"EncodeThreads", std::to_string(quorvelle::DefaultEncodeThreads())}}},
      {"key Gzip", {}, "Gzip = true", {{"Gzip", "true"}}},
      {"key GZIP", {}, "GZIP = true", {{"Gzip", "true"}}},
      {"key Mongo-URL and an unknown key",
       {},
       "Mongo-URL = 'x'\nno-such-key = [1, 2]\n[no-such-table]\na = 1",
       {{"MongoUrl", "x"}}},
      {"case folding beyond ASCII: long s and Kelvin sign",
       {},
       "\"verbo\xc5\xbf"
       "e\" = true\n\"wor\xe2\x84\xaa"
       "er\" = 'w'",
       {{"Verbose", "true"}, {"Worker", "w"}}},
      {"the later of two keys for one field wins",
       {},
       "mongo-url = 'a'\nMONGO-URL = 'b'\nMongo-Url = 'c'",
       {{"MongoUrl", "c"}}},
      {"file resume-name ignored while resume is off", {}, "resume-name = 'x'", {{"ResumeName", "default"}}},
      {"file resume-name taken with resume on in the file",
       {},
       "resume-name = 'x'\nresume = true",
       {{"ResumeName", "x"}, {"Resume", "true"}}},
      {"file resume-name taken with resume on by flag", {"-resume"}, "resume-name = 'x'", {{"ResumeName", "x"}}},
      {"flag resume-name wins", {"-resume-name=f"}, "resume-name = 'x'\nresume = true", {{"ResumeName", "f"}}},
      {"cluster and worker replace the resume name and turn resume on",
       {"-cluster-name=c", "-worker=w", "-resume-name=r"},
       std::nullopt,
       {{"ResumeName", "c:w"}, {"Resume", "true"}}},
      {"cluster alone", {}, "cluster-name = 'c'", {{"ResumeName", "c"}, {"Resume", "true"}, {"ClusterName", "c"}}},
      {"worker alone names the resume record", {}, "worker = 'w'", {{"ResumeName", "w"}, {"Resume", "false"}}},
      {"flag worker wins over file worker", {"-worker=f"}, "worker = 'w'", {{"Worker", "f"}, {"ResumeName", "f"}}},
      {"file namespaces ignored while index-files is off",
       {},
       "file-namespaces = ['media.fs.files']",
       {{"FileNamespaces", "absent"}, {"fileNamespaces", "absent"}}},
      {"file namespaces taken with index-files on by flag",
       {"-index-files"},
       "file-namespaces = ['media.fs.files', 'docs.fs.files']",
       {{"FileNamespaces", "[media.fs.files,docs.fs.files]"}, {"fileNamespaces", "{docs.fs.files,media.fs.files}"}}},
      {"index-files on in the file without namespaces makes an empty set",
       {},
       "index-files = true",
       {{"IndexFiles", "true"}, {"FileNamespaces", "absent"}, {"fileNamespaces", "{}"}}},
      {"index-files by flag without a file leaves the set absent",
       {"-index-files"},
       std::nullopt,
       {{"IndexFiles", "true"}, {"fileNamespaces", "absent"}}},
      {"hosts and workers always from the file, empty lists kept",
       {},
       "elasticsearch-hosts = []\nworkers = ['a', 'b']",
       {{"ElasticHosts", "[]"}, {"Workers", "[a,b]"}}},
      {"version, config file and major version in the file have no effect",
       {},
       "version = true\nconfigfile = '/elsewhere.toml'\nElasticMajorVersion = 7",
       {{"Version", "false"}, {"ElasticMajorVersion", "0"}}},
      {"mapping tables load the names table",
       {},
       "[[mapping]]\nnamespace = 'Shop.Orders'\nindex = '_Sales'\ntype = '_Order'\n"
       "[[mapping]]\nNamespace = 'a.b'\nINDEX = 'X'\nType = 'T'\n",
       {{"Mapping", "2 entries"}, {"mapIndexTypes", "{Shop.Orders=sales/Order;a.b=x/T;}"}}},
      {"mapping as an inline array of inline tables",
       {},
       "mapping = [{namespace = 'a.b', index = 'i', type = 't'}, {namespace = 'a.b', index = 'j', type = 'u'}]",
       {{"mapIndexTypes", "{a.b=j/u;}"}}},
      {"an empty mapping list makes an empty table", {}, "mapping = []", {{"mapIndexTypes", "{}"}}},
      {"two keys for the mapping list: the later one is the list",
       {},
       "[[Mapping]]\nnamespace = 'a.b'\nindex = 'i'\ntype = 't'\n[[mapping]]\nnamespace = 'c.d'\nindex = 'j'\ntype = "
       "'u'\n",
       {{"Mapping", "1 entries"}, {"mapIndexTypes", "{c.d=j/u;}"}}},
      {"script tables decode in file order with their keys in any case",
       {},
       "[[SCRIPT]]\nnamespace = 'a.b'\nscript = 'module.exports = function(d) { return d; }'\n"
       "[[SCRIPT]]\nNAMESPACE = 'c.d'\nScript = 'module.exports = function() { return false; }'\nother = 1\n",
       {{"Script",
         "[{a.b|module.exports = function(d) { return d; }}{c.d|module.exports = function() { return false; }}]"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configOptions options;
    const common::Status error = Build(row.flags, row.file, &options);
    ASSERT_TRUE(error.ok()) << error.message();
    const std::map<std::string, std::string> fields = Fields(options);
    for (const auto& [field, value] : row.expect) {
      ASSERT_TRUE(fields.count(field)) << field;
      EXPECT_EQ(fields.at(field), value) << field;
    }
  }
}

TEST_F(ConfigTest, BadFilesAndValuesStopWithAClearMessage) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> file;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  const Row rows[] = {
      {"missing file",
       {"-f", "/nonexistent/quorvelle.toml"},
       std::nullopt,
       "open /nonexistent/quorvelle.toml: no such file or directory"},
      {"syntax error names the line and the key before it",
       {},
       "mongo-url = 'x'\nverbose = = true\n",
       "Near line 2 (last key parsed 'verbose'): ..."},
      {"syntax error inside a table",
       {},
       "gzip = true\n[[mapping]]\nnamespace = 'a.b'\nindex = \n",
       "Near line 4 (last key parsed 'mapping.index'): ..."},
      {"syntax error on a line without a key", {}, "gzip = true\n\n!\n", "Near line 3 (last key parsed 'gzip'): ..."},
      {"syntax error inside a multi-line array",
       {},
       "gzip = true\nelasticsearch-hosts = [\n  'a',\n  b\n]\n",
       "Near line 4 (last key parsed 'elasticsearch-hosts'): ..."},
      {"a dotted key does not open a table", {}, "a.b = 1\nworker = \n", "Near line 2 (last key parsed 'worker'): ..."},
      {"duplicate key", {}, "worker = 'a'\nworker = 'b'\n", "Near line 2 (last key parsed 'worker'): ..."},
      {"text given a number",
       {},
       "\nmongo-url = 5",
       "type mismatch for 'mongo-url' (line 2): expected string, found integer"},
      {"boolean given a text", {}, "GZIP = 'yes'", "type mismatch for 'GZIP' (line 1): expected boolean, found string"},
      {"integer given a float",
       {},
       "elasticsearch-max-conns = 1.5",
       "type mismatch for 'elasticsearch-max-conns' (line 1): expected integer, found float"},
      {"integer given a date",
       {},
       "max-file-size = 2020-01-01",
       "type mismatch for 'max-file-size' (line 1): expected integer, found date"},
      {"list given a text",
       {},
       "workers = 'a'",
       "type mismatch for 'workers' (line 1): expected array of strings, found string"},
      {"list with a number",
       {},
       "elasticsearch-hosts = ['a', 1]",
       "type mismatch for 'elasticsearch-hosts[1]' (line 1): expected string, found integer"},
      {"script as a plain table",
       {},
       "[script]\nnamespace = 'a'",
       "type mismatch for 'script' (line 1): expected array of tables, found table"},
      {"script entry that is not a table",
       {},
       "script = ['a']",
       "type mismatch for 'script[0]' (line 1): expected table, found string"},
      {"mapping key of the wrong type",
       {},
       "[[mapping]]\nnamespace = 'a.b'\n[[mapping]]\nnamespace = 1",
       "type mismatch for 'mapping[1].namespace' (line 4): expected string, found integer"},
      {"mapping without type",
       {},
       "[[mapping]]\nnamespace = 'a.b'\nindex = 'i'",
       "mappings must specify namespace, index, and type attributes"},
      {"mapping with an empty index after a valid one",
       {},
       "[[mapping]]\nnamespace = 'a.b'\nindex = 'i'\ntype = 't'\n[[mapping]]\nnamespace = 'c.d'\nindex = ''\ntype = "
       "'t'",
       "mappings must specify namespace, index, and type attributes"},
      {"negative max conns",
       {"-elasticsearch-max-conns=-1"},
       std::nullopt,
       "elasticsearch-max-conns must not be negative, got -1"},
      {"too many connections",
       {},
       "elasticsearch-max-conns = 100000",
       "elasticsearch-max-conns must be at most 1000, got 100000"},
      {"negative flush period",
       {},
       "elasticsearch-max-seconds = -5",
       "elasticsearch-max-seconds must not be negative, got -5"},
      {"channel size beyond the tailer's limit",
       {"-tailer-channel-size=0x100000000"},
       std::nullopt,
       "tailer-channel-size must be at most 2147483647, got 4294967296"},
      {"negative fetch batch size", {}, "fetch-batch-size = -1", "fetch-batch-size must not be negative, got -1"},
      {"fetch batch size beyond the tailer's limit",
       {"-fetch-batch-size=2147483648"},
       std::nullopt,
       "fetch-batch-size must be at most 2147483647, got 2147483648"},
      {"too many copy workers", {"-copy-workers=65"}, std::nullopt, "copy-workers must be at most 64, got 65"},
      {"too many encode threads", {"-encode-threads=65"}, std::nullopt, "encode-threads must be at most 64, got 65"},
      {"a copy namespace without a collection",
       {},
       "copy-namespaces = ['shop.items', 'shop']",
       "copy-namespaces entries must be \"db.collection\" or \"db.*\", got \"shop\""},
      {"fetch batch size given a text",
       {},
       "fetch-batch-size = '100'",
       "type mismatch for 'fetch-batch-size' (line 1): expected integer, found string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configOptions options;
    const common::Status error = Build(row.flags, row.file, &options);
    ASSERT_FALSE(error.ok());
    const bool prefix = row.error.size() > 3 && row.error.ends_with("...");
    if (prefix) {
      const std::string start = row.error.substr(0, row.error.size() - 3);
      EXPECT_EQ(error.message().substr(0, start.size()), start) << error.message();
      EXPECT_GT(error.message().size(), start.size()) << "the reader's cause follows";
    } else {
      EXPECT_EQ(error.message(), row.error);
    }
  }
}

TEST_F(ConfigTest, ADirectoryIsNotAConfigFile) {
  configOptions options;
  options.ConfigFile = dir_;
  EXPECT_EQ(options.LoadConfigFile().message(), "read " + dir_ + ": is a directory");
}

TEST_F(ConfigTest, TheExampleFileDecodesAsDocumented) {
  configOptions options;
  const common::Status error =
      Build({"-f", std::string(QUORVELLE_SOURCE_DIR) + "/examples/quorvelle.toml"}, std::nullopt, &options);
  ASSERT_TRUE(error.ok()) << error.message();
  const std::map<std::string, std::string> fields = Fields(options);
  EXPECT_EQ(fields.at("MongoUrl"), "mongodb://127.0.0.1:27017");
  EXPECT_EQ(fields.at("ElasticHosts"), "[]");
  EXPECT_EQ(fields.at("ResumeName"), "default");
  EXPECT_EQ(fields.at("IndexFiles"), "false");
  EXPECT_EQ(fields.at("fileNamespaces"), "absent");
  EXPECT_EQ(fields.at("DroppedDatabases"), "true");
  EXPECT_EQ(fields.at("Workers"), "absent");
  EXPECT_EQ(fields.at("Copy"), "false");
  EXPECT_EQ(fields.at("CopyWorkers"), "4");
  EXPECT_EQ(fields.at("mapIndexTypes"), "{Shop.Orders=sales/Order;}");
  EXPECT_NE(fields.at("Script"), "absent");
}

// The default counts the cores the process may run on, as taskset or a
// container's cpuset leave them, not the machine's.
TEST(DefaultEncodeThreadsTest, FollowsTheCoresTheProcessMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 4; ++cpu)
    if (CPU_ISSET(cpu, &saved)) cores.push_back(cpu);
  for (size_t allowed = 1; allowed <= cores.size(); ++allowed) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < allowed; ++i) CPU_SET(cores[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(DefaultEncodeThreads(), std::max<int64_t>(1, static_cast<int64_t>(allowed) - 1)) << allowed << " cores";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace quorvelle
