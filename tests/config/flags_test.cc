// The Go-style command line: number and boolean spellings, quoting in error
// messages, parsing rules and errors of the real flag table, and the usage
// listing.

#include "quorvelle/config/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvelle/config/options.h"

namespace quorvelle {
namespace {

// ParseGoInt64 takes the base from the prefix: 0x is 16, 0b is 2, and 0o or a bare leading zero is
// 8. So 017 is 1*8+7 = 15, while 08 fails because 8 is no octal digit. An underscore may stand
// between two digits or between the prefix and a digit, which lets 0x_1F and 0_17 through but
// refuses _1, 1_ and 1__0.
TEST(GoNumbers, ParseInt64AsGoDoesWithBaseZero) {
  struct Row {
    const char* text;
    int64_t value;
    const char* error;  // null when the text parses
  };
  // The limits are asymmetric: -9223372036854775808 parses although its magnitude is one above
  // INT64_MAX, so the sign has to be known before the range is judged. Well-formed text that is
  // too large gives "value out of range" and malformed text gives "parse error"; the two must stay
  // distinct because the command line rows below expect them at the end of its messages.
  const Row rows[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"-42", -42, nullptr},
      {"+7", 7, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_17", 15, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x1_", 0, "parse error"},
      {"--1", 0, "parse error"},
  };
  for (const Row& row : rows) {
    // An ASSERT leaves the whole test function, so the rows after the first one that trips it are
    // not run; the trace tells which row that was.
    SCOPED_TRACE(row.text);
    const common::Result<int64_t> value = ParseGoInt64(row.text);
    // In an error row the value column is a filler 0 and is not compared.
    if (row.error == nullptr) {
      // This has to be an ASSERT: the next line dereferences the result, which needs it to hold a
      // value.
      ASSERT_TRUE(value.ok()) << value.status().message();
      EXPECT_EQ(*value, row.value);
    } else {
      ASSERT_FALSE(value.ok()) << *value;
      EXPECT_EQ(value.status().message(), row.error);
    }
  }
}

// The result is an optional, so three outcomes are told apart: true, false and "not a boolean".
// Words are accepted in lower case, upper case or with a capital first letter, hence True passes
// and tRUE does not; surrounding space is not trimmed.
TEST(GoNumbers, ParseBoolAcceptsExactlyGoSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseGoBool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseGoBool(no), false) << no;
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) EXPECT_EQ(ParseGoBool(bad), std::nullopt) << bad;
}

TEST(GoNumbers, QuoteEscapesLikeStrconvQuote) {
  const std::pair<std::string, std::string> rows[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // é prints
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space does not
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use plane
  };
  for (const auto& [text, quoted] : rows) EXPECT_EQ(GoQuote(text), quoted) << text;
}

// The real flag table through ParseCommandLineFlags.
TEST(CommandLine, ParsesFlagsAsGoDoes) {
  // One row is one command line. Rows that parse carry a check on the resulting options; rows that
  // stop carry the expected first line instead and leave the check null, so the loop below must
  // branch on error_line before it calls check.
  struct Row {
    const char* name;
    // The arguments alone, without the program name, which the loop passes separately.
    std::vector<std::string> args;
    // Null when parsing succeeds; else the first line written before the
    // usage listing ("" for -h/-help, which print the listing alone).
    const char* error_line;
    std::function<void(const configOptions&)> check;
  };
  const Row rows[] = {
      {"defaults written at registration",
       {},
       nullptr,
       [](const configOptions& o) {
         // With no arguments at all the two Dropped flags are already true, so the defaults are in
         // the options once the flags are registered and do not depend on a flag being seen. A
         // false result has to be asked for explicitly, as the next row does.
         EXPECT_TRUE(o.DroppedDatabases);
         EXPECT_TRUE(o.DroppedCollections);
         EXPECT_FALSE(o.Verbose);
         EXPECT_EQ(o.MongoUrl, "");
         EXPECT_EQ(o.ElasticMaxConns, 0);
       }},
      {"one or two dashes, bare and valued booleans",
       {"--verbose", "-gzip=true", "-resume=T", "-replay=1", "--dropped-databases=false", "-dropped-collections=F"},
       nullptr,
       [](const configOptions& o) {
         // The values T, 1 and F show that a boolean after = goes through the same spellings as
         // ParseGoBool, and that a bare flag means true.
         EXPECT_TRUE(o.Verbose);
         EXPECT_TRUE(o.Gzip);
         EXPECT_TRUE(o.Resume);
         EXPECT_TRUE(o.Replay);
         EXPECT_FALSE(o.DroppedDatabases);
         EXPECT_FALSE(o.DroppedCollections);
       }},
      {"values after = or in the next argument",
       {"-mongo-url", "mongodb://a", "--elasticsearch-url=http://e:9200", "-f", "/x.toml", "-worker=w1"},
       nullptr,
       [](const configOptions& o) {
         // Both forms are mixed on purpose: -mongo-url and -f consume the following argument, so
         // parsing must resume after the value and not at it.
         EXPECT_EQ(o.MongoUrl, "mongodb://a");
         EXPECT_EQ(o.ElasticUrl, "http://e:9200");
         EXPECT_EQ(o.ConfigFile, "/x.toml");
         EXPECT_EQ(o.Worker, "w1");
       }},
      {"value with = inside and empty value",
       {"-namespace-regex=a=b", "-resume-name="},
       nullptr,
       [](const configOptions& o) {
         // The split is at the first =, so the name is namespace-regex and the value a=b. A
         // trailing = supplies an empty value, which is different from a missing one: it is
         // accepted here, whereas -mongo-url as the last argument is an error.
         EXPECT_EQ(o.NsRegex, "a=b");
         EXPECT_EQ(o.ResumeName, "");
       }},
      {"integers with base prefixes",
       {"-elasticsearch-max-conns=0x10", "-elasticsearch-max-docs", "010", "-elasticsearch-max-bytes=1_000",
        "-tailer-channel-size=0b11", "-max-file-size=-1", "-elasticsearch-retry-seconds=0o7", "-fetch-batch-size=0x20"},
       nullptr,
       [](const configOptions& o) {
         // Integer flags share the base rules of ParseGoInt64: 0x10 is 16, 010 is octal and gives
         // 8, 0b11 is 3 and 0x20 is 32. A user who pads a decimal number with a zero therefore
         // gets another value. The -1 shows that negative numbers are stored as given.
         EXPECT_EQ(o.ElasticMaxConns, 16);
         EXPECT_EQ(o.ElasticMaxDocs, 8);
         EXPECT_EQ(o.ElasticMaxBytes, 1000);
         EXPECT_EQ(o.ChannelSize, 3);
         EXPECT_EQ(o.MaxFileSize, -1);
         EXPECT_EQ(o.ElasticRetrySeconds, 7);
         EXPECT_EQ(o.FetchBatchSize, 32);
       }},
      {"a text flag takes the next argument even when it looks like a flag",
       {"-mongo-url", "-verbose"},
       nullptr,
       [](const configOptions& o) {
         // A text flag with no = takes whatever comes next without looking at it, so -verbose ends
         // up as the URL and the boolean stays unset.
         EXPECT_EQ(o.MongoUrl, "-verbose");
         EXPECT_FALSE(o.Verbose);
       }},
      {"a bare boolean does not take the next argument, which ends the flags",
       {"-verbose", "false", "-gzip"},
       nullptr,
       [](const configOptions& o) {
         // A boolean can be given a value through = alone. Here "false" is the first argument that
         // is no flag, so Verbose stays true and parsing stops before -gzip.
         EXPECT_TRUE(o.Verbose);
         EXPECT_FALSE(o.Gzip);
       }},
      {"stops at the first non-flag",
       {"-resume", "run", "-nosuchflag"},
       nullptr,
       [](const configOptions& o) { EXPECT_TRUE(o.Resume); }},
      {"stops at a lone dash", {"-", "-gzip"}, nullptr, [](const configOptions& o) { EXPECT_FALSE(o.Gzip); }},
      {"stops after --",
       {"-v", "--", "-gzip"},
       nullptr,
       [](const configOptions& o) {
         // The -- is consumed as a terminator, so -gzip behind it is left unparsed even though it
         // names a real flag.
         EXPECT_TRUE(o.Version);
         EXPECT_FALSE(o.Gzip);
       }},
      {"the last of a repeated flag wins",
       {"-worker=a", "-worker=b", "-verbose", "-verbose=false"},
       nullptr,
       [](const configOptions& o) {
         // Each occurrence overwrites the one before it, so a later -verbose=false undoes an
         // earlier bare -verbose.
         EXPECT_EQ(o.Worker, "b");
         EXPECT_FALSE(o.Verbose);
       }},
      {"exclude regex alone",
       {"-namespace-exclude-regex=^a\\."},
       nullptr,
       [](const configOptions& o) {
         // The two regex flags are separate fields; setting the exclusion must not touch the
         // inclusion pattern.
         EXPECT_EQ(o.NsExcludeRegex, "^a\\.");
         EXPECT_EQ(o.NsRegex, "");
       }},
      {"undefined flag", {"-gzip", "-nosuchflag"}, "flag provided but not defined: -nosuchflag", nullptr},
      {"undefined flag with value", {"--nosuch=1"}, "flag provided but not defined: -nosuch", nullptr},
      {"missing argument", {"-mongo-url"}, "flag needs an argument: -mongo-url", nullptr},
      {"missing integer argument",
       {"-elasticsearch-max-conns"},
       "flag needs an argument: -elasticsearch-max-conns",
       nullptr},
      {"integer syntax",
       {"-elasticsearch-max-conns=abc"},
       "invalid value \"abc\" for flag -elasticsearch-max-conns: parse error",
       nullptr},
      {"empty integer", {"-max-file-size="}, "invalid value \"\" for flag -max-file-size: parse error", nullptr},
      {"integer range",
       {"-tailer-channel-size", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -tailer-channel-size: value out of range",
       nullptr},
      {"boolean value", {"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error", nullptr},
      {"boolean empty value", {"-gzip="}, "invalid boolean value \"\" for -gzip: parse error", nullptr},
      {"three dashes", {"---verbose"}, "bad flag syntax: ---verbose", nullptr},
      {"equals first", {"-=x"}, "bad flag syntax: -=x", nullptr},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x", nullptr},
      {"-h", {"-h"}, "", nullptr},
      {"-help after other flags", {"-verbose", "-help"}, "", nullptr},
      {"--help", {"--help"}, "", nullptr},
      {"-h with a value", {"-h=1"}, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh object for each row keeps flags set by one command line from leaking into the next.
    configOptions options;
    const std::optional<FlagExit> exit = options.ParseCommandLineFlags("quorvelle", row.args);
    if (row.error_line == nullptr) {
      // No FlagExit means that the program may go on. The ASSERT keeps check from running on
      // options that were only partly parsed.
      ASSERT_FALSE(exit.has_value()) << exit->output;
      row.check(options);
      continue;
    }
    ASSERT_TRUE(exit.has_value());
    // The status is 2 for asking for help as well as for a real error; the two differ in the text
    // alone.
    EXPECT_EQ(exit->status, 2);
    const std::string usage_header = "Usage of quorvelle:\n";
    // An empty error_line means that the output opens with the usage header itself, with no blank
    // line before it. Otherwise the message takes the first line and the header follows directly.
    const std::string expected_start =
        std::string(row.error_line).empty() ? usage_header : std::string(row.error_line) + "\n" + usage_header;
    // This compares a prefix, so the rows need not repeat the listing; the exact listing has its
    // own test below. If the output is shorter than expected, substr returns what there is and the
    // comparison fails without throwing.
    EXPECT_EQ(exit->output.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(exit->output.find("  -verbose\n"), std::string::npos) << "usage listing follows";
  }
}

// This overload takes main's arguments. The count includes the program name, so 3 covers the path,
// -worker and w, and the closing null pointer is not counted.
TEST(CommandLine, ArgvFormNamesTheProgramAndSkipsIt) {
  const char* argv[] = {"/usr/bin/quorvelle", "-worker", "w", nullptr};
  configOptions options;
  EXPECT_FALSE(options.ParseCommandLineFlags(3, argv).has_value());
  EXPECT_EQ(options.Worker, "w");

  // This array has no closing null, so the parser must go by the count it is given and not look
  // for the end itself.
  const char* bad[] = {"/usr/bin/quorvelle", "-x"};
  const std::optional<FlagExit> exit = configOptions().ParseCommandLineFlags(2, bad);
  ASSERT_TRUE(exit.has_value());
  // Searching backwards from position 0 can match at the start alone, which makes rfind a prefix
  // test. The header shows argv[0] in full, with its directory.
  EXPECT_EQ(exit->output.rfind("flag provided but not defined: -x\nUsage of /usr/bin/quorvelle:\n", 0), 0u);
}

// The listing is compared in full, so adding, renaming or rewording a flag, or changing its
// default, means editing this text too. Flags are sorted by name and not by registration, which
// puts -copy before -copy-again.
TEST(CommandLine, UsageListsEveryFlagInNameOrderAsGoPrintsDefaults) {
  configOptions options;
  const std::optional<FlagExit> exit = options.ParseCommandLineFlags("quorvelle", {"-help"});
  ASSERT_TRUE(exit.has_value());
  // The shapes follow Go: the type name comes after non-boolean flags, the help goes on a new line
  // after four spaces and a tab, and a one-letter boolean such as -v keeps its help on the same
  // line after a tab. A default is appended when it is not the zero value, so -copy-workers shows
  // 4 while integers that start at 0 show nothing. Adjacent literals join, so a help text split in
  // the source is still one line of output.
  const std::string expected =
      "Usage of quorvelle:\n"
      "  -cluster-name string\n"
      "    \tName of the quorvelle process cluster\n"
      "  -copy\n"
      "    \tTrue to copy the documents already in every collection the namespace filters let through, while the "
      "oplog is tailed\n"
      "  -copy-again\n"
      "    \tTrue to copy even the collections whose copy has completed\n"
      "  -copy-workers int\n"
      "    \tNumber of collections copied at once by -copy (default 4)\n"
      "  -dead-letter-file string\n"
      "    \tFile to which every action Elasticsearch refuses for good is appended as a JSON line\n"
      "  -dropped-collections\n"
      "    \tTrue to delete indexes from dropped collections (default true)\n"
      "  -dropped-databases\n"
      "    \tTrue to delete indexes from dropped databases (default true)\n"
      "  -elasticsearch-api-key string\n"
      "    \tAPI key sent as 'Authorization: ApiKey <value>' to elasticsearch (the encoded form: base64 of id:key)\n"
      "  -elasticsearch-max-bytes int\n"
      "    \tNumber of bytes to hold before flushing to ElasticSearch\n"
      "  -elasticsearch-max-conns int\n"
      "    \tElasticSearch max connections\n"
      "  -elasticsearch-max-docs int\n"
      "    \tNumber of docs to hold before flushing to ElasticSearch\n"
      "  -elasticsearch-max-seconds int\n"
      "    \tNumber of seconds before flushing to ElasticSearch\n"
      "  -elasticsearch-pem-file string\n"
      "    \tPath to a PEM file for secure connections to elasticsearch\n"
      "  -elasticsearch-retry-seconds int\n"
      "    \tNumber of seconds before retrying ElasticSearch requests\n"
      "  -elasticsearch-url string\n"
      "    \tElasticSearch connection URL\n"
      "  -encode-threads int\n"
      "    \tThreads that write documents for ElasticSearch (below 0: one per core, 1 to 8); 0 does it on the event "
      "loop (default -1)\n"
      "  -f string\n"
      "    \tLocation of configuration file\n"
      "  -fetch-batch-size int\n"
      "    \tNumber of queued operations whose documents are fetched from MongoDB with one query per collection\n"
      "  -file-highlighting\n"
      "    \tTrue to enable the ability to highlight search times for a file query\n"
      "  -gzip\n"
      "    \tTrue to use gzip for requests to elasticsearch\n"
      "  -health-unreachable-seconds int\n"
      "    \tSeconds a store may fail before /healthz answers 503; 0 means 60\n"
      "  -http-listen string\n"
      "    \thost:port on which /metrics, /healthz and /status are served (empty: not served)\n"
      "  -index-files\n"
      "    \tTrue to index gridfs files into elasticsearch. Requires the elasticsearch mapper-attachments "
      "(deprecated) or ingest-attachment plugin\n"
      "  -max-file-size int\n"
      "    \tGridFs file content exceeding this limit in bytes will not be indexed in ElasticSearch\n"
      "  -mongo-cursor-timeout string\n"
      "    \tOverride the duration before a cursor timeout occurs when tailing the oplog\n"
      "  -mongo-oplog-collection-name string\n"
      "    \tOverride the collection name which contains the mongodb oplog\n"
      "  -mongo-oplog-database-name string\n"
      "    \tOverride the database name which contains the mongodb oplog\n"
      "  -mongo-pem-file string\n"
      "    \tPath to a PEM file for secure connections to MongoDB\n"
      "  -mongo-url string\n"
      "    \tMongoDB connection URL\n"
      "  -namespace-exclude-regex string\n"
      "    \tA regex which is matched against an operation's namespace (<database>.<collection>).  Only operations "
      "which do not match are synched to elasticsearch\n"
      "  -namespace-regex string\n"
      "    \tA regex which is matched against an operation's namespace (<database>.<collection>).  Only operations "
      "which match are synched to elasticsearch\n"
      "  -replay\n"
      "    \tTrue to replay all events from the oplog and index them in elasticsearch\n"
      "  -resume\n"
      "    \tTrue to capture the last timestamp of this run and resume on a subsequent run\n"
      "  -resume-name string\n"
      "    \tName under which to load/store the resume state. Defaults to 'default'\n"
      "  -resume-write-unsafe\n"
      "    \tTrue to speedup writes of the last timestamp synched for resuming at the cost of error checking\n"
      "  -tailer-channel-size int\n"
      "    \tSize of tailer channels\n"
      "  -v\tTrue to print the version number\n"
      "  -verbose\n"
      "    \tTrue to output verbose messages\n"
      "  -worker string\n"
      "    \tThe name of this worker in a multi-worker configuration\n";
  // The equality also proves that help prints no message before the header and nothing after the
  // last flag.
  EXPECT_EQ(exit->output, expected);
}

TEST(CommandLine, UsageShowsNonZeroDefaultsByKind) {
  // The integer and the boolean are deliberately left without a value: registering a flag writes
  // its default through the pointer. The variables must outlive the FlagSet's use of them, since
  // parsing writes there as well.
  std::string text;
  int64_t number;
  bool flag;
  FlagSet flags("p");
  // Registered as name, n, b to show that the listing sorts them. The quote in the default has to
  // come out escaped, and the line break in the help has to be followed by the same indent as the
  // first line.
  flags.String("name", &text, "a\"b", "help\nsecond line");
  flags.Int64("n", &number, 5, "count");
  flags.Bool("b", &flag, false, "switch");
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -b\tswitch\n"
            "  -n int\n"
            "    \tcount (default 5)\n"
            "  -name string\n"
            "    \thelp\n"
            "    \tsecond line (default \"a\\\"b\")\n");
  EXPECT_EQ(text, "a\"b");
  EXPECT_EQ(number, 5);
  // Parsing sets n to 2 and stops at "rest". That word and all that follows it, including the
  // registered -b, are handed back in order by Remaining.
  EXPECT_FALSE(flags.Parse({"-n=2", "rest", "-b"}).has_value());
  EXPECT_EQ(number, 2);
  EXPECT_EQ(flags.Remaining(), (std::vector<std::string>{"rest", "-b"}));
}

}  // namespace
}  // namespace quorvelle
