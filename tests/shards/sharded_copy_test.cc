// The copy of existing documents over a sharded cluster: read through the
// router while writes go on, with T0 taken from the shards' oplogs.
#include "tests/shards/fixture.h"

namespace shards_test {
namespace {

// Documents before the daemon starts; raise it for a longer run, below a
// search page (10,000), which is all the comparison reads.
constexpr int kCopyDocs = 2000;

TEST_F(ShardedTest, ExistingDocumentsAreCopiedWhileWritesGoOn) {
  for (int first = 0; first < kCopyDocs; first += 500) {
    std::string docs;
    for (int i = first; i < std::min(kCopyDocs, first + 500); ++i)
      docs += (docs.empty() ? "" : ",") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "v": 0})";
    ASSERT_TRUE(Command("shop", R"({"insert": "items", "documents": [)" + docs + "]}"));
  }
  // Bulk answers 50 ms late: the copy lasts while the writes below go on.
  ASSERT_EQ(elastic_.Http("POST", "/_testbed/faults/delay", R"({"path": "/_bulk", "ms": 50})").status, 200);
  auto daemon = LaunchDaemon({"-copy", "-elasticsearch-max-docs", "100", "-elasticsearch-max-conns", "1"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->WaitForStdout("Copying", Ms(30000)) || daemon->WaitForStdout("Copied shop.items", Ms(1)))
      << daemon->Stdout() << daemon->Stderr();
  for (int i = 0; i < kCopyDocs; i += 7) Update(i, 1);
  for (int i = 3; i < kCopyDocs; i += 13) Delete(i);
  for (int i = kCopyDocs; i < kCopyDocs + 50; ++i) Insert(i);
  ASSERT_TRUE(daemon->WaitForStdout("Copied shop.items", Ms(60000))) << daemon->Stdout() << daemon->Stderr();
  const testsupport::Diff diff = Converge("shop", "items", Ms(60000));
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

}  // namespace
}  // namespace shards_test
