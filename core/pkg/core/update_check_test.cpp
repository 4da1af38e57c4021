/*
 * Checks the version rules directly and the update check end to end against a local fake service.
 * The service tests register an answer for a checksum path, then call Check, which points the
 * component check at the fake's own address. The outcome has two layers to assert: the outer
 * result tells whether the request worked, the inner optional whether a newer release was offered.
 */
#include "core/pkg/core/update_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::core {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;

TEST(UpdateCheckTest, VersionsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.4.2", "1.4.1", 1},   {"1.4.1", "1.4.2", -1},    {"1.10.0", "1.9.9", 1}, {"v1.4.1", "1.4.1", 0},
      {"1.4.1-rc1", "1.4.0", 0},  // the third part is not a plain integer: 0
      {"1.4", "1.4.0", 0},     {"1.4.0.9", "1.4.0", 0},   {"", "0.0.0", 0},       {"vv1.0.0", "0.0.0", 0},
      {"2", "1.99.99", 1},     {"1.-1.0", "1.0.0", 0},
  };
  // Two less obvious rows: "vv1.0.0" loses one v, and the remaining "v1" is no integer, so it
  // equals 0.0.0; the negative part in "1.-1.0" counts as 0.
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  const Version v = parseVersion("v3.20.7.1");
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 20);
  EXPECT_EQ(v.patch, 7);
}

class UpdateCheckServiceTest : public ::testing::Test {
 protected:
  void List(std::string component, Answer answer) {
    fake_.On("GET", "/downloads/" + component + "/checksums.txt", std::move(answer));
  }
  utils::Result<std::optional<UpdateInfo>> Check(const std::string& current, const std::string& component) {
    return CheckForUpdateComponent(utils::Context::Background(), current, component, fake_.BaseUrl());
  }
  FakeService fake_;
};

// The highest version stands after a lower one, with a line between that names none, so taking the
// first match or stopping at an unmatched line would fail the tests.
constexpr const char* kList =
    "3f1c  vantorelm-cli-1.4.1-linux-amd64.tar.gz\n"
    "not a release line\n"
    "9a2b  vantorelm-cli-1.4.2-windows-amd64.zip\n"
    "77aa  vantorelm-cli-1.4.2-linux-amd64.tar.gz\n";

TEST_F(UpdateCheckServiceTest, NewerListedVersionIsOfferedWithItsFolder) {
  List("cli", Answer{200, kList, "text/plain"});
  auto got = Check("1.4.1", "cli");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, "1.4.2");
  EXPECT_EQ((*got)->DownloadURL, fake_.BaseUrl() + "/downloads/cli/");

  struct Case {
    const char* current;
    bool offered;
  };
  // "1.4.2-rc1" parses as 1.4.0 and "abc1234" as 0.0.0, both below 1.4.2, hence offered. 1.10.0 is
  // higher because 10 is compared with 4 as a number.
  for (const Case& c : {Case{"1.4.2", false}, Case{"v1.4.2", false}, Case{"1.10.0", false}, Case{"1.4.2-rc1", true},
                        Case{"abc1234", true}}) {
    auto r = Check(c.current, "cli");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->has_value(), c.offered) << c.current;
  }
}

TEST_F(UpdateCheckServiceTest, RedirectsAreFollowed) {
  fake_.On("GET", "/downloads/cli/checksums.txt",
           Answer{302, "", "text/plain", {{"Location", fake_.BaseUrl() + "/mirror/checksums.txt"}}});
  fake_.On("GET", "/mirror/checksums.txt", Answer{200, kList, "text/plain"});
  auto got = Check("1.0.0", "cli");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, "1.4.2");
  // The offered folder comes from the base address, not from where the redirect led.
  EXPECT_EQ((*got)->DownloadURL, fake_.BaseUrl() + "/downloads/cli/");
}

TEST_F(UpdateCheckServiceTest, DevelopmentBuildAsksNothing) {
  List("cli", Answer{200, kList, "text/plain"});
  auto got = Check("SNAPSHOT", "cli");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // The registered list does hold a version, so an empty result alone would not show that the
  // request was skipped.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(UpdateCheckServiceTest, AnyOtherComponentReadsTheDesktopList) {
  // The carriage return does no harm, as the pattern need not match the whole line. The higher
  // version comes first, so the later, lower one must not replace it.
  List("desktop", Answer{200, "aa vantorelm-desktop-2.0.0-setup.exe\r\nbb vantorelm-desktop-1.9.9-setup.exe", "text/plain"});
  for (const char* component : {"desktop", "viewer", ""}) {
    auto got = Check("1.0.0", component);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value()) << component;
    EXPECT_EQ((*got)->Version, "2.0.0");
    EXPECT_EQ((*got)->DownloadURL, fake_.BaseUrl() + "/downloads/desktop/");
  }
}

TEST_F(UpdateCheckServiceTest, FailuresAndEmptyLists) {
  List("cli", Answer{404, "missing", "text/plain"});
  auto missing = Check("1.0.0", "cli");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to fetch checksums: HTTP 404");

  List("desktop", Answer{200, "no releases here\n", "text/plain"});
  auto none = Check("1.0.0", "desktop");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // A line longer than 64 KiB is a read failure, not a list without versions.
  List("cli", Answer{200, std::string(70 * 1024, 'x') + "\nvantorelm-cli-9.9.9\n", "text/plain"});
  // 70 * 1024 is 71680 bytes against a limit of 65536, so reading ends before the line that names
  // 9.9.9.
  auto long_line = Check("1.0.0", "cli");
  ASSERT_FALSE(long_line.has_value());
  // rfind from position 0 tests for the prefix only and leaves the detail after it free.
  EXPECT_EQ(long_line.error().message().rfind("failed to read checksums: ", 0), 0u) << long_line.error().message();

  // Nothing listens: the transport failure comes back as it is.
  auto offline = CheckForUpdateComponent(utils::Context::Background(), "1.0.0", "cli", "http://127.0.0.1:1");
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(utils::As<utils::HttpTransportError>(offline.error()) != nullptr) << offline.error().message();
}

}  // namespace
}  // namespace vantorelm::core
