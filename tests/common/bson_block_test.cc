#include "common/bson_block.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using common::BsonBlockWriter;
using common::BsonDoc;

BsonDoc Document(int n, size_t text_bytes) {
  BsonDoc doc;
  BSON_APPEND_INT32(doc.get(), "n", n);
  const std::string text(text_bytes, 'x');
  BSON_APPEND_UTF8(doc.get(), "text", text.c_str());
  return doc;
}

// Views read exactly the bytes they were made from, across block
// boundaries, and a large document gets an owned copy.
TEST(BsonBlockTest, ViewsHoldTheDocumentsTheyWereMadeFrom) {
  std::vector<BsonDoc> sources, views;
  {
    BsonBlockWriter writer;
    // About 1 KiB each: several blocks' worth; then one larger than a
    // quarter of a block.
    for (int i = 0; i < 150; ++i) {
      sources.push_back(Document(i, 1000 + i));
      views.push_back(writer.Add(sources.back().get()));
    }
    sources.push_back(Document(150, BsonBlockWriter::kBlockBytes / 2));
    views.push_back(writer.Add(sources.back().get()));
  }
  for (size_t i = 0; i < views.size(); ++i) {
    ASSERT_EQ(views[i].get()->len, sources[i].get()->len) << i;
    ASSERT_TRUE(bson_equal(views[i].get(), sources[i].get())) << i;
    EXPECT_EQ(views[i].shared(), i < 150) << i;
  }

  // A copy taken out of a view is the caller's and outlives the block.
  bson_t* released = views[1].release();
  BsonDoc shared = views[2].Share();
  views.clear();
  EXPECT_TRUE(bson_equal(released, sources[1].get()));
  EXPECT_TRUE(BSON_APPEND_INT32(released, "more", 1));
  bson_destroy(released);
  EXPECT_TRUE(bson_equal(shared.get(), sources[2].get()));
}

// Views of one block dropped on several threads at once free it once,
// after the last (ASan and TSan tell otherwise).
TEST(BsonBlockTest, ViewsMayBeDroppedOnAnyThread) {
  const BsonDoc source = Document(1, 100);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<BsonDoc>> per_thread(4);
    {
      BsonBlockWriter writer;
      for (int i = 0; i < 40; ++i) {
        per_thread[i % 4].push_back(writer.Add(source.get()));
        per_thread[(i + 1) % 4].push_back(per_thread[i % 4].back().Share());
      }
    }
    std::vector<std::thread> threads;
    for (auto& docs : per_thread)
      threads.emplace_back([&docs, &source] {
        for (const BsonDoc& doc : docs) EXPECT_TRUE(bson_equal(doc.get(), source.get()));
        docs.clear();
      });
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace
