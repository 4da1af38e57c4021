/*
 * Checks that the no-op updater keeps nothing it is told: progress stays 0 after a report of 0.75,
 * an error and a finish, and parts of parts behave alike.
 */
#include "core/pkg/progress/updater.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantorelm::progress {
namespace {

TEST(NilUpdaterTest, IgnoresReportsAndSubUpdatersStayAtZero) {
  NilUpdater root;
  root.SetAction("download");
  root.SetProgress(0.75);
  root.Error(utils::NewError("boom"));
  root.Finish();
  EXPECT_EQ(root.GetProgress(), 0);

  // Shares outside 0 to 1 and NaN must give a usable updater too, not null.
  for (double share : {0.0, 0.25, 1.0, 2.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(share);
    std::shared_ptr<Updater> sub = root.Sub(share);
    ASSERT_NE(sub, nullptr);
    sub->SetProgress(1);
    EXPECT_EQ(sub->GetProgress(), 0);
    // A sub-updater's own parts behave the same.
    std::shared_ptr<Updater> nested = sub->Sub(share);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->GetProgress(), 0);
    EXPECT_NE(dynamic_cast<NilUpdater*>(nested.get()), nullptr);
  }
}

}  // namespace
}  // namespace vantorelm::progress
