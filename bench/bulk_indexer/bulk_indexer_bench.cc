// Items per second through the item queue, the batcher and the senders, to a
// sender that discards each body with a clean bulk answer. One benchmark
// iteration pushes a fixed number of items and ends when the last of them
// has reached a sender, so the figure is end to end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/bson.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"

namespace {

// A multiple of the item limit, and every item here is small enough that
// batches close on count alone, so no item waits for the flush timer.
constexpr int kItemsPerIteration = 20000;

class DiscardingSender {
 public:
  quorvelle::ElasticAnswer Send(std::string_view body) {
    const size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ += lines;
    }
    changed_.notify_all();
    quorvelle::ElasticAnswer a;
    a.status = 200;
    a.answered = true;
    a.body = R"({"took":1,"errors":false,"items":[]})";
    return a;
  }
  void WaitForLines(size_t total) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return lines_ >= total; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t lines_ = 0;
};

quorvelle::BulkIndexerSettings Settings(DiscardingSender& sender, int senders) {
  quorvelle::BulkIndexerSettings s;
  s.send = [&sender](std::string_view body) { return sender.Send(body); };
  s.senders = senders;
  return s;
}

// Delete actions: the smallest item, so queue and batcher costs dominate.
void BM_DeleteActions(benchmark::State& state) {
  DiscardingSender sender;
  quorvelle::BulkIndexer indexer(Settings(sender, static_cast<int>(state.range(0))));
  indexer.Start();
  size_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItemsPerIteration; ++i)
      indexer.QueueDelete("db.collection", "collection", "5a0c9f1e2b3c4d5e6f708192", i);
    total += kItemsPerIteration;
    sender.WaitForLines(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  indexer.Stop();
}
BENCHMARK(BM_DeleteActions)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Index actions of a small document: adds the JSON writer in the caller's
// thread and two lines per item.
void BM_IndexActions(benchmark::State& state) {
  DiscardingSender sender;
  quorvelle::BulkIndexer indexer(Settings(sender, static_cast<int>(state.range(0))));
  indexer.Start();
  common::BsonDoc doc(BCON_NEW("name", BCON_UTF8("quorvelle"), "count", BCON_INT32(42), "tags", "[", BCON_UTF8("a"),
                               BCON_UTF8("b"), "]", "nested", "{", "x", BCON_INT64(1), "}"));
  size_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItemsPerIteration; ++i)
      (void)indexer.QueueIndex("db.collection", "collection", "5a0c9f1e2b3c4d5e6f708192", doc.get(), i);
    total += 2 * static_cast<size_t>(kItemsPerIteration);
    sender.WaitForLines(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total / 2));
  indexer.Stop();
}
BENCHMARK(BM_IndexActions)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
