// The copy suites' fixture: both stand-ins of a test's own, collections
// filled in bulk before the daemon starts, the saved copy records, and
// Elasticsearch compared with MongoDB document by document for collections
// larger than one search page (every document carries a bucket "b", and
// each bucket is read with a search of its own).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace copy_test {

using testsupport::BulkAction;
using testsupport::Elastic;
using testsupport::Json;
using testsupport::Mongo;
using testsupport::Ms;
using testsupport::Process;
using testsupport::WaitUntil;

// Documents per bucket: a search page holds 10,000.
inline constexpr int kBucketSize = 5000;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Inserts {_id: n, n, b: n / kBucketSize, pad} for n in [first, last],
  // `pad_bytes` of padding each, in batches.
  void Fill(const std::string& db, const std::string& coll, int first, int last, size_t pad_bytes = 16);

  // The copy record of `ns` under `resume`; none when there is none.
  std::optional<Json> Record(const std::string& ns, const std::string& resume = "default") const;
  bool Done(const std::vector<std::string>& namespaces, const std::string& resume = "default") const;
  int64_t Copied(const std::string& ns, const std::string& resume = "default") const;

  // The index of db.coll against the collection, read bucket by bucket.
  testsupport::Diff Compare(const std::string& db, const std::string& coll) const;
  // Compare, once clean or after `timeout`.
  testsupport::Diff Converge(const std::string& db, const std::string& coll, Ms timeout = Ms(60000)) const;

  // Elasticsearch answers every bulk request `ms` later, so a copy takes
  // long enough to be caught in the middle.
  void SlowBulks(int ms) const;

  std::vector<std::string> elastic_args_;
  Mongo mongo_;
  Elastic elastic_;
};

}  // namespace copy_test
