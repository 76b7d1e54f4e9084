// The /_testbed/ switches: canned answers, bulk item failures, delays,
// refused connections, and the request log.
#include <chrono>
#include <thread>

#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Two rules are armed side by side: the first needs both method and path to match, the second
// names only a path. Each matching request uses up one of its rule's count, and once that is spent
// the node's own handling answers again.
TEST_F(EsNode, CannedAnswersForTheNextMatchingRequests) {
  StartNode();
  ASSERT_EQ(client_
                ->Post("/_testbed/faults/respond",
                       R"({"method":"POST","path":"/_bulk","count":2,"status":503,"body":"node is down"})")
                .status,
            200);
  ASSERT_EQ(client_
                ->Post("/_testbed/faults/respond",
                       R"({"path":"/db","status":500,"body":{"error":{"type":"x"},"status":500}})")
                .status,
            200);
  // The same valid body serves all three bulk posts, so the count of 1 further down can only come
  // from the one that got past the rule.
  std::string bulk = IndexLine("a", "t", "1", "{}");
  EXPECT_EQ(client_->Get("/").status, 200);  // neither method nor path match
  for (int i = 0; i < 2; ++i) {
    Reply r = client_->Post("/_bulk?refresh=false", bulk);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "node is down");
    // The kind of body given to the rule decides the content type: a JSON string goes out as plain
    // text, an object as JSON.
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=UTF-8");
  }
  EXPECT_EQ(client_->Post("/_bulk", bulk).status, 200);
  EXPECT_EQ(Count("a"), 1);  // the canned answers applied nothing

  // The rule says "/db" and the request asks for "/db.coll", so a rule's path need not be the
  // whole request path.
  Reply json = client_->Delete("/db.coll");
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(json.Json()["error"]["type"], "x");
  EXPECT_EQ(client_->Delete("/db.coll").status, 404);  // count 1 by default
}

// The fraction picks an exact number of items, not a chance per item: 0.25 of 8 items fails 2 and
// leaves 6 to be written.
TEST_F(EsNode, FailsTheGivenFractionOfBulkItems) {
  StartNode();
  ASSERT_EQ(client_->Post("/_testbed/faults/bulk_items", R"({"fraction":0.25,"status":429})").status, 200);
  std::string body;
  for (int i = 0; i < 8; ++i) body += IndexLine("f", "t", std::to_string(i), "{}");
  nlohmann::json answer = Bulk(body);
  EXPECT_EQ(answer["errors"], true);
  int failed = 0;
  for (const auto& item : answer["items"]) {
    const nlohmann::json& i = item["index"];
    if (i["status"] == 429) {
      ++failed;
      EXPECT_EQ(i["error"]["type"], "es_rejected_execution_exception");
    } else {
      EXPECT_EQ(i["status"], 201);
    }
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(Count("f"), 6);  // failed items are not written

  ASSERT_EQ(
      client_
          ->Post(
              "/_testbed/faults/bulk_items",
              R"({"fraction":1,"status":400,"type":"mapper_parsing_exception","reason":"failed to parse [x]","requests":1})")
          .status,
      200);
  // With a fraction of 1 even a request holding a single item has that item failed, so the first
  // entry can be read without searching.
  nlohmann::json all = Bulk(IndexLine("f", "t", "x", "{}"))["items"][0]["index"];
  EXPECT_EQ(all["status"], 400);
  EXPECT_EQ(all["error"]["reason"], "failed to parse [x]");
  // Only one request was asked for.
  EXPECT_EQ(Bulk(IndexLine("f", "t", "y", "{}"))["errors"], false);

  // No bulk request runs between arming and clearing, so the clean answer below comes from the
  // DELETE and not from a rule that ran out.
  ASSERT_EQ(client_->Post("/_testbed/faults/bulk_items", R"({"fraction":1})").status, 200);
  ASSERT_EQ(client_->Delete("/_testbed/faults").status, 200);
  EXPECT_EQ(Bulk(IndexLine("f", "t", "z", "{}"))["errors"], false);
}

// The rules in force are also read without the lock: one running out must
// leave the others in force, and a rule set after all ran out applies.
TEST_F(EsNode, RulesRunningOutLeaveTheOthersInForce) {
  // Both rules cover the same bulk path. The canned 503 answers first and must not use up the item
  // rule's single request: the three posts see 503, then an item status of 429, then no errors.
  StartNode();
  ASSERT_EQ(client_->Post("/_testbed/faults/respond", R"({"path":"/_bulk","status":503})").status, 200);
  ASSERT_EQ(client_->Post("/_testbed/faults/bulk_items", R"({"fraction":1,"status":429,"requests":1})").status, 200);
  std::string bulk = IndexLine("r", "t", "1", "{}");
  EXPECT_EQ(client_->Post("/_bulk", bulk).status, 503);
  EXPECT_EQ(Bulk(bulk)["items"][0]["index"]["status"], 429);
  EXPECT_EQ(Bulk(bulk)["errors"], false);  // both ran out

  ASSERT_EQ(client_->Post("/_testbed/faults/respond", R"({"path":"/_bulk","status":502})").status, 200);
  EXPECT_EQ(client_->Post("/_bulk", bulk).status, 502);
  EXPECT_EQ(client_->Post("/_bulk", bulk).status, 200);
}

TEST_F(EsNode, DelaysMatchingAnswers) {
  StartNode();
  ASSERT_EQ(client_->Post("/_testbed/faults/delay", R"({"path":"/_count","ms":300,"count":1})").status, 200);
  // The clock starts before the request is sent, so the measured time includes the whole delay.
  // Only a lower bound is checked, because a busy machine may take longer.
  auto start = steady_clock::now();
  EXPECT_EQ(client_->Get("/_count").status, 200);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  // A delay whose count is used up also disappears from the listing, leaving the array empty.
  EXPECT_EQ(client_->Get("/_testbed/faults").Json()["delay"].size(), 0u);
}

TEST_F(EsNode, RefusesConnectionsThenListensAgainOnTheSamePort) {
  StartNode();
  Bulk(IndexLine("keep", "t", "1", "{}"));
  // An EsClient reuses its connection, so this one has to make a request before the refusal starts
  // in order to hold an open connection.
  EsClient idle(Url());
  ASSERT_EQ(idle.Get("/").status, 200);  // a kept-alive connection

  EsClient control(Url());
  // The switch's own answer must still arrive with 200, although its connection is among those the
  // node is about to refuse.
  ASSERT_EQ(control.Post("/_testbed/faults/refuse", R"({"seconds":1})").status, 200);
  EXPECT_EQ(EsClient(Url()).Get("/").code, CURLE_COULDNT_CONNECT);
  // Kept-alive connections are dropped too, and reconnecting is refused.
  EXPECT_NE(idle.Get("/").code, CURLE_OK);

  Reply back;
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // A new client per attempt forces a new connection each time. The refusal lasts 1 second; the 10
  // second deadline keeps the loop from running on if the port never returns.
  do {
    std::this_thread::sleep_for(milliseconds(50));
    back = EsClient(Url()).Get("/");
  } while (back.code != CURLE_OK && steady_clock::now() < deadline);
  EXPECT_EQ(back.code, CURLE_OK) << back.error;
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(Count("keep"), 1);  // memory survives
}

TEST_F(EsNode, LogsEveryRequestWithItsDecodedBody) {
  StartNode();
  std::string bulk = IndexLine("log", "t", "1", R"({"a":1})");
  // The body travels compressed, yet the log must hold the plain text while the headers stay as
  // they were sent.
  client_->Request("POST", "/_bulk?refresh=false", bulk, RequestOptions().Gzip().Header("User-Agent: probe/1"));
  client_->Request("POST", "/_bulk", bulk, RequestOptions().Chunked());
  client_->Request("GET", "/", "", RequestOptions().Auth("u", "p"));

  nlohmann::json log = client_->Get("/_testbed/requests").Json();
  nlohmann::json requests = log["requests"];
  ASSERT_EQ(requests.size(), 3u) << log;  // /_testbed/ requests are not logged
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/_bulk?refresh=false");
  EXPECT_EQ(requests[0]["body"], bulk);
  EXPECT_EQ(requests[0]["headers"]["content-encoding"], "gzip");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "probe/1");
  EXPECT_EQ(requests[1]["headers"]["transfer-encoding"], "chunked");
  // A chunked body carries its own framing, so no length header goes with it.
  EXPECT_FALSE(requests[1]["headers"].contains("content-length"));
  EXPECT_EQ(requests[1]["body"], bulk);
  EXPECT_EQ(requests[2]["headers"]["authorization"], "Basic dTpw");
  EXPECT_EQ(log["dropped"], 0);

  ASSERT_EQ(client_->Delete("/_testbed/requests").status, 200);
  // Reading the log is not itself logged, so the count after clearing is exactly 0.
  EXPECT_EQ(client_->Get("/_testbed/requests").Json()["requests"].size(), 0u);
}

TEST_F(EsNode, BoundedLogDropsTheOldestBodies) {
  // The limit is low enough that five bulk bodies cannot all be kept. The checks avoid an exact
  // number of survivors, which depends on the body length, and require only that the newest one,
  // id 4, is still there.
  StartNode({"--request-log-bytes", "100"});
  for (int i = 0; i < 5; ++i) client_->Post("/_bulk", IndexLine("b", "t", std::to_string(i), "{}"));
  nlohmann::json log = client_->Get("/_testbed/requests").Json();
  EXPECT_LT(log["requests"].size(), 5u);
  EXPECT_GT(log["dropped"], 0);
  EXPECT_EQ(log["requests"].back()["body"], IndexLine("b", "t", "4", "{}"));
}

TEST_F(EsNode, BadSwitchRequestsAreRefusedClearly) {
  StartNode();
  // One case per kind of mistake: a fraction above 1, a missing fraction, a status of the wrong
  // type, a negative delay, missing seconds, and a body that is not JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/_testbed/faults/bulk_items", R"({"fraction":2})"},
      {"/_testbed/faults/bulk_items", R"({"status":429})"},
      {"/_testbed/faults/respond", R"({"status":"five hundred"})"},
      {"/_testbed/faults/delay", R"({"ms":-1})"},
      {"/_testbed/faults/refuse", R"({})"},
      {"/_testbed/faults/respond", "not json"},
  };
  for (const auto& [path, body] : cases) {
    Reply r = client_->Post(path, body);
    EXPECT_EQ(r.status, 400) << path << " " << body;
    EXPECT_TRUE(r.Json()["error"].is_string()) << r.body;
  }
  EXPECT_EQ(client_->Get("/_testbed/nothing").status, 404);
  // An ordinary request still gets through, so none of the rejected switches took effect.
  EXPECT_EQ(client_->Get("/").status, 200);
}

TEST_F(EsNode, ResetForgetsEverything) {
  StartNode();
  Bulk(IndexLine("gone", "t", "1", "{}"));
  ASSERT_EQ(client_->Put("/_ingest/pipeline/p", R"({"processors":[]})").status, 200);
  ASSERT_EQ(client_->Post("/_testbed/reset", "").status, 200);
  EXPECT_EQ(client_->Request("HEAD", "/gone").status, 404);
  EXPECT_EQ(client_->Get("/_ingest/pipeline/p").status, 404);
  // The bulk and pipeline requests made before the reset would have raised this to 4 had the log
  // survived.
  EXPECT_EQ(client_->Get("/_testbed/requests").Json()["requests"].size(), 2u);  // the two reads above
}

}  // namespace
}  // namespace testbed_es_test
