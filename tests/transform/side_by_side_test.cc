// Transforms called from several threads at once: each namespace's
// interpreter takes one call at a time, whatever the other namespaces do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/transform/transform_fixture.h"

namespace {

using transform_test::InsertOp;
using transform_test::TransformTest;

// A counter in the script's global state numbers every call. Two threads in
// each of two namespaces: an interpreter entered by two calls at once loses
// numbers or corrupts its heap (TSan sees the race).
TEST_F(TransformTest, EachNamespacesCallsTakeTurnsWhileNamespacesRunAtOnce) {
  constexpr int kCalls = 300;
  const char* kScript = "var n = 0; module.exports = function(d) { d.n = ++n; return d; }";
  const std::vector<std::string> namespaces{"db.one", "db.two"};
  ASSERT_TRUE(quorvelle::LoadScripts({{namespaces[0], kScript}, {namespaces[1], kScript}}).ok());
  std::vector<std::vector<int>> numbers(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < numbers.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        tailer::Op op = InsertOp(R"({"_id": 1})", namespaces[t % 2]);
        if (!quorvelle::MapData(op).ok() || !op.Data) return;
        bson_iter_t it;
        if (bson_iter_init_find(&it, op.Data->get(), "n")) numbers[t].push_back(bson_iter_as_int64(&it));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t ns = 0; ns < namespaces.size(); ++ns) {
    SCOPED_TRACE(namespaces[ns]);
    std::vector<int> all = numbers[ns];
    all.insert(all.end(), numbers[ns + 2].begin(), numbers[ns + 2].end());
    std::sort(all.begin(), all.end());
    std::vector<int> expected(2 * kCalls);
    for (int i = 0; i < 2 * kCalls; ++i) expected[i] = i + 1;
    EXPECT_EQ(all, expected);
  }
}

}  // namespace
