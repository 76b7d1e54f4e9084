// Delivery under faults: whatever goes wrong on the way, Elasticsearch ends
// up holding exactly what MongoDB holds — nothing missing, nothing extra,
// nothing stale. Each case runs the real daemon against both stand-ins,
// injects its fault during a load of writes, and compares the stores
// document by document.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "tests/faults/world.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// What the daemon may hold while Elasticsearch is down. AddressSanitizer
// keeps freed memory in quarantine (256 MiB by default) and shadows the
// rest, so its builds are allowed that much more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentLimitKiB = (256 + 512) * 1024;
#else
constexpr long kResidentLimitKiB = 256 * 1024;
#endif

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(world_.Start(&error)) << error;
  }

  // Waits for the stores to agree, prints how they differ, and requires
  // that they do not.
  void ExpectSameDocuments(const std::string& db, const std::string& coll, Ms timeout,
                           const std::set<std::string>& left_out = {}) {
    Diff diff = world_.Converge(db, coll, timeout, left_out);
    std::cout << "[ faults ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": " << diff
              << std::endl;
    EXPECT_EQ(diff.unreadable, "");
    EXPECT_EQ(diff.missing, 0u);
    EXPECT_EQ(diff.extra, 0u);
    EXPECT_EQ(diff.stale, 0u);
    EXPECT_GT(diff.documents, 0u);
  }

  // The daemon ends on SIGTERM by itself (status 1 when errors were
  // reported, as the faults make them).
  static void ExpectCleanExit(Process& daemon) {
    const int status = daemon.Terminate(std::chrono::seconds(40));
    EXPECT_TRUE(status == 0 || status == 1)
        << "status " << status << "\nstderr (tail):\n"
        << daemon.Stderr().substr(daemon.Stderr().size() > 4000 ? daemon.Stderr().size() - 4000 : 0);
  }

  World world_;
};

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Resident memory of a process, in KiB; 0 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(FaultTest, ElasticsearchRefusesConnectionsForAMinuteInTheMiddleOfTheLoad) {
  auto daemon = world_.StartTailingDaemon();
  ASSERT_TRUE(daemon);
  Load load(world_.pool(), "load", "items", 11);
  bool refused = false;
  std::chrono::steady_clock::time_point refused_at;
  // 50,000 writes over about 15 seconds; the node goes away after the
  // first 15,000 and stays away for 60 seconds, far longer than the first
  // retries (1, 2, 4, 8, 16 s).
  load.Run(50000, 500, 100ms, [&](int written) {
    if (refused || written < 15000) return;
    refused = world_.EsFault("faults/refuse", {{"seconds", 60}});
    refused_at = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(refused);
  // Back-pressure holds the pipeline meanwhile: the daemon neither gives
  // up nor piles the oplog up in memory.
  std::this_thread::sleep_until(refused_at + 50s);
  EXPECT_TRUE(daemon->Running());
  EXPECT_LT(ResidentKiB(daemon->pid()), kResidentLimitKiB);

  ExpectSameDocuments("load", "items", 240s);
  EXPECT_GE(CountOf(daemon->Stderr(), "Failed Request Body : "), 1) << daemon->Stderr().substr(0, 2000);
  EXPECT_GE(CountOf(daemon->Stderr(), "failed again"), 1);
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, AThirdOfRequestsAndItemsAnsweredBusyOrUnavailable) {
  // Larger batches keep the rounds of resent items few.
  auto daemon = world_.StartTailingDaemon({"-elasticsearch-max-docs", "500", "-elasticsearch-max-bytes", "1000000"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(world_.EsFault("faults/bulk_items", {{"fraction", 0.3}, {"status", 503}}));

  // Of every ten bulk requests from here on, three are answered 503 or 429
  // as a whole; item failures switch between 503 and 429 as well. A delay
  // of nothing counts the ten requests.
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    for (int round = 0; !stop; ++round) {
      const int status = round % 2 ? 429 : 503;
      Json body = {{"error", {{"type", "es_rejected_execution_exception"}, {"reason", "busy"}}}, {"status", status}};
      world_.EsFault("faults/respond",
                     {{"method", "POST"}, {"path", "/_bulk"}, {"count", 3}, {"status", status}, {"body", body}});
      world_.EsFault("faults/delay", {{"method", "POST"}, {"path", "/_bulk"}, {"ms", 0}, {"count", 10}});
      if (round % 5 == 4)
        world_.EsFault("faults/bulk_items", {{"fraction", 0.3}, {"status", round % 10 == 4 ? 429 : 503}});
      WaitUntil([&] { return stop || world_.EsBulkRequestsToCount() == 0; }, 120s, 20ms);
    }
  });
  Load load(world_.pool(), "load", "items", 22);
  load.Run(10000, 500, 50ms);
  // Every write was made under the faults, and many are still owed. With
  // the faults going on, a straggler's chance of meeting yet another busy
  // answer never ends and its back-off grows to a minute between tries, so
  // the faults stop here: what was refused meanwhile must still arrive.
  stop = true;
  injector.join();
  ASSERT_EQ(world_.Es("DELETE", "/_testbed/faults").status, 200);
  ExpectSameDocuments("load", "items", 240s);
  EXPECT_GE(CountOf(daemon->Stderr(), "Failed Request Body : "), 1);
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, MappingErrorsAreReportedWithTheirOwnBodiesAndTheRestIsIndexed) {
  HttpAnswer created =
      world_.Es("PUT", "/load.items", R"({"mappings":{"items":{"properties":{"m":{"type":"long"}}}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto daemon = world_.StartTailingDaemon();
  ASSERT_TRUE(daemon);
  Load load(world_.pool(), "load", "items", 33);
  load.RefuseEvery(50);  // "m" a text where the index wants a number
  load.Run(5000, 250, 20ms);
  const std::set<std::string> refused = load.RefusedIds();
  ASSERT_FALSE(refused.empty());
  ExpectSameDocuments("load", "items", 120s, refused);

  // Every refused document was reported, and the reports carry nothing but
  // refused documents.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(daemon->Stderr(), "Failed Request Body : ") > 0; }, 20s));
  const std::string errors = daemon->Stderr();
  std::set<std::string> reported;
  static const std::regex kAction(R"re(\{"(?:index|delete)":\{"_index":"load\.items","_type":"items","_id":"(\d+)")re");
  for (std::sregex_iterator it(errors.begin(), errors.end(), kAction), end; it != end; ++it) reported.insert((*it)[1]);
  for (const std::string& id : reported) EXPECT_EQ(std::stoi(id) % 50, 0) << "reported a good document " << id;
  for (const std::string& id : refused) EXPECT_TRUE(reported.count(id)) << "refused " << id << " never reported";
  EXPECT_GE(CountOf(errors, "Bulk Insertion Error. Failed item count ["), 1);
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, KilledAtRandomMomentsAndRestartedWithResume) {
  auto daemon = world_.StartTailingDaemon({"-resume"});
  ASSERT_TRUE(daemon);
  Load load(world_.pool(), "load", "items", 44);
  std::atomic<bool> stop{false};
  std::thread writer([&] { load.Run(40000, 100, 25ms, {}, &stop); });
  std::mt19937 rng(4444);
  std::uniform_int_distribution<int> wait_ms(200, 2500);
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(Ms(wait_ms(rng)));
    ASSERT_TRUE(daemon->Running()) << daemon->Stderr();
    daemon->Kill();
    daemon = world_.StartDaemon({"-resume"});
    ASSERT_TRUE(daemon);
  }
  stop = true;
  writer.join();
  std::cout << "[ faults ] " << load.written() << " writes across 10 kills" << std::endl;
  ExpectSameDocuments("load", "items", 180s);
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, MongodClosesEveryConnectionInTheMiddleOfTheLoad) {
  auto daemon = world_.StartTailingDaemon();
  ASSERT_TRUE(daemon);
  Load load(world_.pool(), "load", "items", 55);
  int next_close = 3000;
  load.Run(20000, 250, 25ms, [&](int written) {
    if (written < next_close) return;
    next_close += 4000;
    world_.MongoFault(R"({"testbedFault": "closeConnections"})");
  });
  ExpectSameDocuments("load", "items", 180s);
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, TenSendersRacingOnAFewHotDocuments) {
  // Small batches on ten senders, and one bulk request in ten held back
  // while the others go on, so older states of a document keep arriving
  // after newer ones.
  auto daemon = world_.StartTailingDaemon({"-elasticsearch-max-conns", "10", "-elasticsearch-max-docs", "5"});
  ASSERT_TRUE(daemon);
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    while (!stop) {
      world_.EsFault("faults/delay", {{"method", "POST"}, {"path", "/_bulk"}, {"ms", 300}, {"count", 1}});
      world_.EsFault("faults/delay", {{"method", "POST"}, {"path", "/_bulk"}, {"ms", 0}, {"count", 9}});
      WaitUntil([&] { return stop || world_.EsBulkRequestsToCount() == 0; }, 120s, 20ms);
    }
  });
  // Paced so that the daemon keeps up: each action then carries the state
  // its document had at the time, and a late one would show.
  HotWriters(world_.pool(), "hot", "items", 10, 300, 20, 20ms);
  ExpectSameDocuments("hot", "items", 180s);
  stop = true;
  injector.join();
  ExpectCleanExit(*daemon);
}

TEST_F(FaultTest, ADropWaitsForTheBatchesBeforeIt) {
  auto daemon = world_.StartTailingDaemon();
  ASSERT_TRUE(daemon);
  // Every bulk request takes a while, so batches of the collection are
  // still on their way when its drop comes.
  ASSERT_TRUE(world_.EsFault("faults/delay", {{"method", "POST"}, {"path", "/_bulk"}, {"ms", 1500}, {"count", -1}}));
  Load doomed(world_.pool(), "load", "doomed", 66);
  doomed.Run(2000, 500, 0ms);
  world_.DropCollection("load", "doomed");
  Load after(world_.pool(), "load", "items", 67);
  after.Run(500, 250, 0ms);
  // The writes after the drop arrive, and by then no late batch has made
  // the dropped index again.
  ExpectSameDocuments("load", "items", 120s);
  EXPECT_EQ(world_.Es("HEAD", "/load.doomed").status, 404);
  ExpectCleanExit(*daemon);
}

}  // namespace
}  // namespace faults
