// The copy's progress as an operator's scraper and /status see it, taken
// from the copier's own counts while it runs and once it is done.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/copy/copy_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_file.h"

namespace copy_test {
namespace {

// The value of `family`'s sample for shop.items; -1 when there is none.
int64_t Sample(const std::string& exposition, const std::string& family) {
  // The newlines on both sides make the sample fill a whole line, so a longer family name or a
  // value with a fraction does not match. A missing sample gives -1, which callers can tell from a
  // real 0.
  std::smatch m;
  if (!std::regex_search(exposition, m,
                         std::regex("\nquorvelle_" + family + "\\{namespace=\"shop\\.items\"\\} ([0-9]+)\n")))
    return -1;
  return std::stoll(m[1]);
}

TEST_F(CopyTest, TheCopysProgressIsScrapedWhileItRunsAndMatchesTheCollectionAtTheEnd) {
  // 3000 documents at 100 per request are 30 requests. Over one connection, each answered 100 ms
  // late, they take at least about 3 seconds, which leaves time to scrape the copy in the middle.
  constexpr int kDocs = 3000;
  Fill("shop", "items", 1, kDocs);
  SlowBulks(100);
  auto daemon = testsupport::StartDaemon(
      mongo_, elastic_,
      {"-copy", "-http-listen", "127.0.0.1:0", "-elasticsearch-max-docs", "100", "-elasticsearch-max-conns", "1"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->WaitForStdout("Serving /metrics", Ms(20000))) << daemon->Stderr();
  std::smatch m;
  const std::string out = daemon->Stdout();
  // Port 0 lets the system choose a free port, so the real one has to be read from the output,
  // after the wait above has seen the serving line.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\(port ([0-9]+)\\)"))) << out;
  testsupport::HttpClient http("http://127.0.0.1:" + m[1].str(), std::chrono::seconds(10));
  auto get = [&](const std::string& path) { return http.Send("GET", path, "").body; };

  // Kept outside the lambda so that the checks below look at the very scrape that met the
  // condition. A new scrape could already show more documents, or a finished copy.
  std::string running;
  ASSERT_TRUE(WaitUntil(
      [&] {
        running = get("/metrics");
        return Sample(running, "copy_documents_total") > 0 && Sample(running, "copy_done") == 0;
      },
      Ms(30000)))
      << running;
  EXPECT_EQ(Sample(running, "copy_documents_expected"), kDocs) << running;
  EXPECT_LT(Sample(running, "copy_documents_total"), kDocs) << running;
  const Json status = Json::parse(get("/status"));
  EXPECT_EQ(status["copies"]["shop.items"]["done"], false) << status.dump();
  EXPECT_EQ(status["copies"]["shop.items"]["estimated"], kDocs) << status.dump();
  // The format check runs only where promtool is installed. It reads the scrape from standard
  // input, and its exit status comes back through pclose.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    FILE* check = popen("promtool check metrics 2>&1", "w");
    ASSERT_NE(check, nullptr);
    fwrite(running.data(), 1, running.size(), check);
    EXPECT_EQ(pclose(check), 0) << running;
  }

  ASSERT_TRUE(WaitUntil([&] { return Done({"shop.items"}); }, Ms(60000))) << daemon->Stderr();
  std::string finished;
  // The record in MongoDB and the metrics are read separately, so the metrics get some time of
  // their own to show the end.
  EXPECT_TRUE(WaitUntil(
      [&] {
        finished = get("/metrics");
        return Sample(finished, "copy_done") == 1;
      },
      Ms(10000)))
      << finished;
  EXPECT_EQ(Sample(finished, "copy_documents_total"), kDocs) << finished;
  EXPECT_EQ(Json::parse(get("/status"))["copies"]["shop.items"]["copied"], kDocs);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// A document the copy itself refuses (an empty _id) is kept in the
// dead-letter file and counted there, as the tailer's refusals are.
TEST_F(CopyTest, TheCopysOwnRefusalsAreCountedAsDeadLettered) {
  mongo_.Insert("shop", "odd", R"({"_id": "", "n": 0})");
  // An ordinary document beside the refused one shows that the copy goes on to its end.
  mongo_.Insert("shop", "odd", R"({"_id": 1, "n": 1})");
  testsupport::TempFile dead_letters("/tmp/", "copy-dead-letters-", ".jsonl", "");
  auto daemon = testsupport::StartDaemon(
      mongo_, elastic_, {"-copy", "-http-listen", "127.0.0.1:0", "-dead-letter-file", dead_letters.path()});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->WaitForStdout("Copied shop.odd", Ms(30000))) << daemon->Stdout() << daemon->Stderr();
  std::smatch m;
  const std::string out = daemon->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\(port ([0-9]+)\\)"))) << out;
  const std::string metrics = testsupport::HttpClient("http://127.0.0.1:" + m[1].str(), std::chrono::seconds(10))
                                  .Send("GET", "/metrics", "")
                                  .body;
  // The newline right after the 1 makes the count exact, since 10 or 12 would otherwise match too.
  EXPECT_NE(metrics.find("\nquorvelle_dead_lettered_actions_total 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();  // the refusal is an error on the log too
}

}  // namespace
}  // namespace copy_test
