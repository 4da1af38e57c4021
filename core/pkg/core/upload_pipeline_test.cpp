#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/core/intake_fixture_test.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using testing::IntakeTest;

class UploadPipelineTest : public IntakeTest {};

TEST_F(UploadPipelineTest, RowsLeftBeingUploadedReturnToTheQueueAtStart) {
  Seed();
  std::vector<int64_t> ids;
  WithLibrary([&](db::Repo& repo) {
    for (int64_t state : {-6, -5, -4, -3, -2, 1}) {
      auto row = repo.InsertNotImported(Bg(), fmt::format("/x/{}.jpg", -state), utils::Time::Now(), 0, state, "", {});
      ASSERT_TRUE(row) << row.error().message();
      ids.push_back(row->ID);
    }
  });
  Start();
  std::vector<int64_t> states;
  for (int64_t id : ids) states.push_back(repo().FindMediaById(Bg(), id)->State);
  EXPECT_THAT(states, ::testing::ElementsAre(-6, -5, -5, -5, -5, 1));
  EXPECT_EQ(Count("requeued interrupted uploads"), 1);
}

}  // namespace
}  // namespace vantorelm::core
