/*
 * Checks which name FirstOpLogCollection picks: the smallest in byte order that begins with
 * "oplog.", or nullopt when no name does.
 */
#include <gtest/gtest.h>

#include "tailer/oplog.h"

namespace tailer {
namespace {

TEST(FirstOpLogCollectionTest, FirstOplogNameInByteOrder) {
  using Names = std::vector<std::string>;
  // "$" sorts before "r", so "oplog.$main" wins wherever it stands in the list.
  const std::pair<Names, std::optional<std::string>> cases[] = {
      {{"oplog.rs"}, "oplog.rs"},
      {{"oplog.rs", "oplog.$main"}, "oplog.$main"},
      {{"zzz", "oplog.rs", "aaa", "oplog.$main"}, "oplog.$main"},
      {{"startup_log", "replset.election", "oplog.rs"}, "oplog.rs"},
      {{"oplog", "oplogs.x", "Oplog.rs", "xoplog.rs"}, std::nullopt},
      {{"oplog."}, "oplog."},
      {{}, std::nullopt},
  };
  for (const auto& [names, expected] : cases) EXPECT_EQ(FirstOpLogCollection(names), expected);
}

}  // namespace
}  // namespace tailer
