// The metrics room on its own: what the counters hold, how the exposition
// writes them, how health is judged, and the listener's address rules.
#include "quorvelle/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvelle/driver/operations.h"
#include "quorvelle/http/ops_server.h"
#include "quorvelle/metrics/exposition.h"
#include "quorvelle/metrics/health.h"

namespace {

using namespace quorvelle::metrics;
using std::chrono::seconds;

// A value equal to a bound belongs to that bound's bucket, so 10 counts under 10 and 100 under
// 100. 101 and 5000 lie past the last finite bound and show up only in the total.
TEST(Histogram, BoundsAreInclusiveCumulativeAndTheRestIsOnlyInInf) {
  Histogram h({10, 100});
  // The values sit on each bound and just above it, so a comparison that confused "less than" with
  // "at most" would change one of the counts below.
  for (uint64_t v : {0, 10, 11, 100, 101, 5000}) h.Observe(v);
  EXPECT_EQ(h.CumulativeCount(0), 2u);  // 0, 10
  EXPECT_EQ(h.CumulativeCount(1), 4u);  // and 11, 100
  EXPECT_EQ(h.count(), 6u);             // +Inf has all of them
  // The sum covers the values past the last bound too: 0 + 10 + 11 + 100 + 101 + 5000 = 5222.
  EXPECT_EQ(h.sum(), 5222u);
}

TEST(NamespaceTable, ThreadsShareOneEntryPerNamespaceAndLoseNoCount) {
  NamespaceTable table;
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> threads;
  // All threads start on an empty table, so they also compete to create the two entries, not just
  // to add to them.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) table.For(i % 2 ? "db.odd" : "db.even").operations.Add();
    });
  // Joining first makes the counts final before ForEach reads them.
  for (auto& t : threads) t.join();
  std::vector<std::pair<std::string, uint64_t>> seen;
  table.ForEach([&](const NamespaceCounts& n) { seen.emplace_back(n.ns, n.operations.value()); });
  // Sorting keeps the test independent of the order in which ForEach visits the entries.
  std::sort(seen.begin(), seen.end());
  const uint64_t half = kThreads * kPerThread / 2;
  // Comparing the whole vector checks two things at once: each namespace has exactly one entry,
  // and each holds 4 * 20000 / 2 = 40000 operations.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"db.even", half}, {"db.odd", half}}));
}

TEST(NamespaceTable, NamespacesBeyondTheTableShareTheOverflowEntry) {
  NamespaceTable table;
  const size_t extra = 3;
  // The first kNamespaceSlots names each take an entry of their own. The last three find the table
  // full and are counted together under kOverflowNamespace.
  for (size_t i = 0; i < NamespaceTable::kNamespaceSlots + extra; ++i)
    table.For("db.c" + std::to_string(i)).operations.Add();
  table.For("db.c0").operations.Add();  // one made before the table filled keeps its own
  size_t entries = 0;
  uint64_t overflow = 0, first = 0;
  table.ForEach([&](const NamespaceCounts& n) {
    ++entries;
    if (n.ns == NamespaceTable::kOverflowNamespace) overflow = n.operations.value();
    if (n.ns == "db.c0") first = n.operations.value();
  });
  // The overflow entry comes on top of the slots, hence the extra one.
  EXPECT_EQ(entries, NamespaceTable::kNamespaceSlots + 1);
  EXPECT_EQ(overflow, extra);
  // One count comes from the loop and one from the late call, which shows that a full table still
  // finds the names it already holds.
  EXPECT_EQ(first, 2u);
}

// In the text format a quote ends a label value and a newline ends the sample, so both must be
// escaped, and the backslash as well, because it introduces the escapes.
TEST(Exposition, LabelValuesAreEscapedSoANamespaceCannotBreakALine) {
  struct Case {
    const char* raw;
    const char* written;
  } cases[] = {{"db.plain", "db.plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}};
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.written) << c.raw;

  Metrics m;
  // This name has quotes and a newline together, to show that WriteExposition applies the escaping
  // to namespace labels and still writes the sample on one line.
  m.namespaces.For("db.\"odd\"\nname").operations.Add(3);
  const std::string text = WriteExposition(m, Snapshot{});
  EXPECT_NE(text.find("quorvelle_namespace_operations_total{namespace=\"db.\\\"odd\\\"\\nname\"} 3\n"),
            std::string::npos)
      << text;
}

// Walks the text line by line, remembering the family named by the latest HELP line and holding
// the TYPE line and the samples that follow against it.
TEST(Exposition, EverySampleFollowsTheHelpAndTypeOfItsFamily) {
  Metrics m;
  m.operations[0].Add(5);
  m.bulk_latency.Observe(30'000);  // 30 ms
  m.namespaces.For("db.c").transform_calls.Add();
  Snapshot s;
  s.version = "9.9.9";
  s.lag_seconds = 2.5;
  const std::string text = WriteExposition(m, s);
  // This has to be an ASSERT, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string family;
  size_t samples = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Stepping past the newline makes start equal to text.size() after the last line, which ends
    // the loop.
    start = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      // "# HELP " is seven characters long, so the family name runs from offset 7 to the next
      // space.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(line.substr(7, family.size()), family) << line;
      continue;
    }
    ++samples;
    // Only the beginning is compared, because a histogram's samples add suffixes such as _bucket
    // to the family name.
    EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside its family " << family;
  }
  // Guards against a walk that passes because it met hardly any samples.
  EXPECT_GT(samples, 20u);
  // The 30 ms observation is above 0.025 s and within 0.05 s, so the first bucket stays 0 and the
  // second becomes 1. The failures line shows that a namespace with transform calls but no
  // failures is still written, with 0.
  for (const char* expected : {"quorvelle_build_info{version=\"9.9.9\"} 1\n", "quorvelle_oplog_lag_seconds 2.5\n",
                               "quorvelle_operations_total{kind=\"insert\"} 5\n",
                               "quorvelle_elasticsearch_bulk_request_duration_seconds_bucket{le=\"0.025\"} 0\n",
                               "quorvelle_elasticsearch_bulk_request_duration_seconds_bucket{le=\"0.05\"} 1\n",
                               "quorvelle_transform_failures_total{namespace=\"db.c\"} 0\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// promtool is the judge of the format; CI installs it with scripts/setup.
TEST(Exposition, PromtoolFindsNoErrorAndNoLintProblem) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Metrics m;
  for (auto& c : m.actions) c.Add(7);
  m.fetch_batch_size.Observe(3);
  m.namespaces.For("db.c").transform_calls.Add();
  Snapshot s;
  s.version = "1.0";
  s.lag_seconds = 0;
  const std::string text = WriteExposition(m, s);
  // The text goes to promtool's standard input, and 2>&1 puts its complaints next to the test's
  // own output.
  FILE* check = popen("promtool check metrics 2>&1", "w");
  ASSERT_NE(check, nullptr);
  fwrite(text.data(), 1, text.size(), check);
  // pclose closes the pipe, which tells promtool the input is complete, then waits for it and
  // returns its exit status.
  EXPECT_EQ(pclose(check), 0) << text;
}

// One situation for JudgeHealth. The seconds say how long ago a store began to fail, counted back
// from the moment of judging.
struct HealthCase {
  const char* name;
  bool stopping, tailing_ended;
  int elastic_failing_seconds, mongo_failing_seconds;  // -1: answering
  const char* reason;                                  // "": healthy
};

TEST(Health, TheFirstReasonInOrderWinsAndTheThresholdMustBePassed) {
  // Several rows hold more than one trouble to fix the order: shutdown comes before stopped
  // tailing, that before Elasticsearch, and Elasticsearch before MongoDB. With a threshold of 10
  // s, 9 s is still healthy and 11 s is not.
  const HealthCase cases[] = {
      {"idle and answering", false, false, -1, -1, ""},
      {"shutting down", true, true, 100, 100, "shutting down"},
      {"lost position", false, true, 100, -1, "tailing has stopped"},
      {"elasticsearch within the threshold", false, false, 9, -1, ""},
      {"elasticsearch past the threshold", false, false, 11, 11, "Elasticsearch unreachable for 11 s"},
      {"mongodb past the threshold", false, false, -1, 30, "MongoDB unreachable for 30 s"},
  };
  // A single reading serves both the marks and the judgement, so the ages are exact however slowly
  // the test runs.
  const auto now = std::chrono::steady_clock::now();
  for (const HealthCase& c : cases) {
    Metrics m;
    if (c.elastic_failing_seconds >= 0) MarkFailing(m.elastic_failing_since, now - seconds(c.elastic_failing_seconds));
    if (c.mongo_failing_seconds >= 0) MarkFailing(m.mongo_failing_since, now - seconds(c.mongo_failing_seconds));
    const Health h = JudgeHealth(m, {c.stopping, c.tailing_ended, now, seconds(10)});
    EXPECT_EQ(h.ok, std::string(c.reason).empty()) << c.name;
    // An empty expected reason is a prefix of any text, so for healthy rows it is the check of ok
    // above that decides.
    EXPECT_EQ(h.reason.rfind(c.reason, 0), 0u) << c.name << ": " << h.reason;
  }
}

TEST(Health, AnOutageKeepsItsFirstTimeAndEndsWhenTheStoreAnswers) {
  Metrics m;
  const auto now = std::chrono::steady_clock::now();
  MarkFailing(m.elastic_failing_since, now - seconds(20));
  MarkFailing(m.elastic_failing_since, now);  // a later failure of the same outage
  // Had the second mark replaced the first, the outage would be 0 s old and this would be healthy.
  // It still counts as 20 s, past the threshold of 10.
  EXPECT_FALSE(JudgeHealth(m, {false, false, now, seconds(10)}).ok);
  MarkReachable(m.elastic_failing_since);
  EXPECT_TRUE(JudgeHealth(m, {false, false, now, seconds(10)}).ok);
}

TEST(ListenAddress, HostAndPortAreReadOrRefused) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    // An empty host means all IPv4 interfaces. An IPv6 host needs brackets, which are not part of
    // the parsed host. Port 0 is accepted, while 65536 is one above the largest port.
    int port;
  } cases[] = {
      {"127.0.0.1:9129", "127.0.0.1", 9129},
      {":9129", "0.0.0.0", 9129},
      {"[::1]:80", "::1", 80},
      {"localhost:0", "localhost", 0},
      {"9129", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"h:", nullptr, 0},
      {"h:65536", nullptr, 0},
      {"h:12x", nullptr, 0},
  };
  for (const Case& c : cases) {
    common::Result<quorvelle::http::ListenAddress> a = quorvelle::http::ParseListenAddress(c.text);
    if (!c.host) {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    // A refused address has no value to look into, so the test must stop here before a-> is used.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.status().message();
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(StatusRedaction, NoPasswordOrUrlOptionSurvives) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"mongodb://u:s3cret@h:27017/db?tlsCertificateKeyFilePassword=k3y", "mongodb://u@h:27017/db"},
      {"https://elastic:pw@es.example:9200", "https://elastic@es.example:9200"},
      {"http://127.0.0.1:9200", "http://127.0.0.1:9200"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorvelle::RedactedUrl(c.url), c.shown) << c.url;
}

}  // namespace
