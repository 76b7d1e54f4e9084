#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tailer/op_filter.h"

namespace tailer {
namespace {

TEST(ChainOpFiltersTest, EmptyChainPasses) {
  Op op;
  EXPECT_TRUE(ChainOpFilters({})(op));
}

// Filters run in list order and the first false stops the evaluation: the
// worker filter at the end of the daemon's chain must never see operations
// the namespace filters rejected.
TEST(ChainOpFiltersTest, RunsInOrderAndStopsAtTheFirstFalse) {
  struct Case {
    std::vector<bool> answers;
    bool expected;
    std::string calls;
  };
  const Case cases[] = {
      {{true}, true, "0"},
      {{false}, false, "0"},
      {{true, true, true}, true, "012"},
      {{true, false, true}, false, "01"},
      {{false, true, true}, false, "0"},
      {{true, true, false}, false, "012"},
  };
  for (const Case& c : cases) {
    std::string calls;
    std::vector<OpFilter> filters;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      bool answer = c.answers[i];
      filters.push_back([&calls, i, answer](const Op&) {
        calls += std::to_string(i);
        return answer;
      });
    }
    Op op;
    EXPECT_EQ(ChainOpFilters(filters)(op), c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ChainOpFiltersTest, EmptyFunctionInTheListPasses) {
  Op op;
  EXPECT_TRUE(ChainOpFilters({OpFilter{}, [](const Op&) { return true; }})(op));
}

}  // namespace
}  // namespace tailer
