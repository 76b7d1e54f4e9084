// Bulk answers with their per-item outcomes, through the bulk indexer as
// the daemon runs it: a few delete actions are queued, the first request
// gets the fuzzed answer (status, media type, body) and every later one a
// clean success, as a node that recovers would send. Properties:
//  - no crash, leak or hang for any answer;
//  - nothing is lost: every action is settled exactly once, delivered or
//    refused, once the requests it needs have been answered;
//  - every action refused for good is reported, once, with a non-empty
//    error.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tests/fuzz/answer_input.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const fuzz::Answer fuzzed = fuzz::ReadAnswer(fuzz::Text(data, size));

  std::mutex mu;
  std::map<tailer::MongoTimestamp, int> settled;
  int refused_reports = 0;
  int settled_refused = 0;
  std::atomic<int> requests{0};

  quorvelle::BulkIndexerSettings settings;
  settings.send = [&](std::string_view) {
    quorvelle::ElasticAnswer answer;
    if (requests.fetch_add(1) > 0) {
      answer.answered = true;
      answer.status = 200;
      answer.body = R"({"took":1,"errors":false,"items":[]})";
      return answer;
    }
    answer.answered = fuzzed.status != 0;
    answer.status = fuzzed.status;
    answer.body = fuzzed.body;
    if (answer.answered)
      answer.error = quorvelle::ElasticAnswerError(fuzzed.status, fuzzed.content_type, fuzzed.body,
                                                   std::chrono::system_clock::time_point{});
    return answer;
  };
  settings.max_docs = fuzzed.items;
  settings.flush_period = std::chrono::milliseconds(60000);
  settings.retry_wait = std::chrono::milliseconds(1);
  settings.retry_wait_max = std::chrono::milliseconds(1);
  settings.report_wait = std::chrono::milliseconds(1);
  settings.batch_done = [&](const std::vector<tailer::MongoTimestamp>& timestamps, bool delivered) {
    std::lock_guard<std::mutex> lock(mu);
    for (tailer::MongoTimestamp ts : timestamps) ++settled[ts];
    if (!delivered) settled_refused += static_cast<int>(timestamps.size());
  };
  settings.refused = [&](const quorvelle::RefusedAction& refused) {
    if (refused.error.empty()) fuzz::Fault("a refusal without its error", refused.id);
    std::lock_guard<std::mutex> lock(mu);
    ++refused_reports;
  };

  quorvelle::BulkIndexer indexer(settings);
  indexer.Start();
  for (int i = 1; i <= fuzzed.items; ++i)
    indexer.QueueDelete("index", "_doc", std::to_string(i), tailer::MongoTimestamp{i}, "db.coll");
  indexer.FlushQueued();

  const auto settled_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return settled.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (settled_count() < static_cast<size_t>(fuzzed.items)) {
    if (std::chrono::steady_clock::now() > deadline)
      fuzz::Fault("actions never settled", std::to_string(settled_count()) + " of " + std::to_string(fuzzed.items) +
                                               " after " + std::to_string(requests.load()) +
                                               " requests, answer: " + fuzzed.body);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  indexer.Stop();
  while (indexer.Errors().TryReceive()) {
  }

  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [ts, times] : settled)
    if (times != 1 || ts < 1 || ts > fuzzed.items)
      fuzz::Fault("an action settled more than once", std::to_string(ts) + " x" + std::to_string(times));
  if (settled_refused != refused_reports) fuzz::Fault("a refusal settled without its record", fuzzed.body);
  return 0;
}
