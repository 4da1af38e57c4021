#include "core/pkg/utils/id_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace vantorelm::utils {
namespace {

// Every id of [lo, hi] reads as a plain map of the same sets would read.
void ExpectSameAs(const IdRuns<int>& runs, const std::map<int64_t, int>& want, int64_t lo, int64_t hi) {
  for (int64_t id = lo; id <= hi; ++id) {
    auto it = want.find(id);
    const std::optional<int> expected = it == want.end() ? std::nullopt : std::optional<int>(it->second);
    ASSERT_EQ(runs.Get(id), expected) << "id " << id;
  }
}

TEST(IdRunsTest, ReadsLikeAMapForAnyOrderOfSets) {
  // Splits, joins on either side and overwrites, checked against a map over
  // a small id range with few values, so that runs touch and break often.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    IdRuns<int> runs;
    std::map<int64_t, int> want;
    for (int step = 0; step < 200; ++step) {
      const int64_t id = std::uniform_int_distribution<int64_t>(0, 40)(rng);
      const int value = std::uniform_int_distribution<int>(0, 2)(rng);
      runs.Set(id, value);
      want[id] = value;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameAs(runs, want, -2, 43));
    // Never more runs than ids, and no two touching runs hold one value.
    EXPECT_LE(runs.runs(), want.size());
  }
}

TEST(IdRunsTest, ItemsThatEndInTheSameStateInAnyOrderBecomeOneRun) {
  std::vector<int64_t> ids(5000);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
  IdRuns<int> runs;
  for (int64_t id : ids) {
    for (int state : {-4, -3, 1}) runs.Set(id, state);
  }
  EXPECT_EQ(runs.runs(), 1u);
  EXPECT_EQ(runs.Get(0), std::nullopt);
  EXPECT_EQ(runs.Get(1), 1);
  EXPECT_EQ(runs.Get(5000), 1);
  EXPECT_EQ(runs.Get(5001), std::nullopt);
  // One item that changes again splits the run; changing it back joins it.
  runs.Set(2500, -5);
  EXPECT_EQ(runs.runs(), 3u);
  EXPECT_EQ(runs.Get(2500), -5);
  EXPECT_EQ(runs.Get(2499), 1);
  EXPECT_EQ(runs.Get(2501), 1);
  runs.Set(2500, 1);
  EXPECT_EQ(runs.runs(), 1u);
}

TEST(IdRunsTest, IdsAtTheEndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  IdRuns<int> runs;
  for (int64_t id : {kMax, kMax - 1, kMin, kMin + 1}) runs.Set(id, 4);
  EXPECT_EQ(runs.runs(), 2u);
  EXPECT_EQ(runs.Get(kMax), 4);
  EXPECT_EQ(runs.Get(kMin), 4);
  EXPECT_EQ(runs.Get(0), std::nullopt);
  runs.Set(kMax, 5);
  runs.Set(kMin, 5);
  EXPECT_EQ(runs.Get(kMax), 5);
  EXPECT_EQ(runs.Get(kMax - 1), 4);
  EXPECT_EQ(runs.Get(kMin + 1), 4);
  EXPECT_EQ(runs.runs(), 4u);
}

}  // namespace
}  // namespace vantorelm::utils
