// Files for the operating system's share function, from a real library and
// thumbnail cache.
#include <gtest/gtest.h>

#include "core/pkg/core/media_fixture_test.h"

namespace vantorelm::core {
namespace testing {
namespace {

using ShareableFileFacadeTest = MediaFacadeTest;

TEST_F(ShareableFileFacadeTest, UnknownMediumAndType) {
  auto none = core_->GetShareableFile(424242, "250h");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid mediaID: 424242");
  const int64_t odd = Add(5, "", MakeJpeg("odd.jpg"));
  auto refused = core_->GetShareableFile(odd, "250h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid mediaType: 5");
}

}  // namespace
}  // namespace testing
}  // namespace vantorelm::core
