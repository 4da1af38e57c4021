/*
 * Runs the core's state listing and stored log reader against a real core whose library lies in a
 * temporary folder. The fixture first fixes what the answers depend on, namely the device id,
 * worker count and time zone, and builds the core last. The tests then write settings, folders or
 * log rows through the core's own repo and compare what the public calls return. One test swaps
 * the platform under the finished core to make a listing fail. The time zone is state of the whole
 * process, so the fixture puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "core/pkg/core/core.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/measuring_platform.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

// Swaps the platform of a core that is already built, so start-up runs on the working host and
// later calls meet the replacement.
struct DebugTestAccess {
  static void SetPlatform(VantorelmCore& c, std::shared_ptr<platform::Platform> p) {
    c.system_interface_ = std::move(p);
  }
};

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

// The host platform with a device id it can't tell.
class NoDeviceIdPlatform : public platform::MeasuringPlatform {
 public:
  explicit NoDeviceIdPlatform(std::shared_ptr<platform::Platform> inner)
      : MeasuringPlatform(std::move(inner), utils::Logger()) {}
  utils::Result<std::string> DeviceID() override { return utils::Unexpected(utils::NewError("no device id")); }
};

class CoreDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-core-debug-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // One hour east of UTC all year round: the UTC offset and the local log
    // times are known.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    // POSIX counts TZ offsets westwards, so "XYZ-1" lies one hour east of UTC, which the listing
    // gives as 60 minutes. With no daylight saving part, the offset holds on any date.
    setenv("TZ", "XYZ-1", 1);
    tzset();
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    auto p = platform::NewDesktopPlatform("device-7", dir_ + "/data", *logger_, true);
    ASSERT_TRUE(p) << p.error().message();
    desktop_ = std::shared_ptr<platform::DesktopPlatform>(std::move(*p));
    // Has to be set before the core is built, because the listing prints the core's own
    // worker_count_ and doesn't ask the platform.
    desktop_->WorkerCount = 8;
    auto core = NewVantorelmCore(logger_, nullptr, desktop_);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
  }
  void TearDown() override {
    // There may be no core here: SetUp can stop at a failed assertion, and the log test resets
    // core_ itself.
    if (core_) (void)core_->Close();
    core_.reset();
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string ValueOf(const std::vector<KeyValue>& list, const std::string& key) {
    for (const auto& kv : list) {
      if (kv.Key == key) return kv.Value;
    }
    return "<absent>";
  }

  std::string dir_;
  // Empty when TZ was not set, in which case TearDown unsets it. The value is copied because a
  // later setenv can invalidate the pointer getenv returned.
  std::optional<std::string> saved_tz_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<platform::DesktopPlatform> desktop_;
  std::unique_ptr<VantorelmCore> core_;
};

TEST_F(CoreDebugTest, StateListsThePlatformThenSettingsWithoutSecretsThenFolders) {
  // SetSetting returns an error, so false means success. AddSyncDirectory returns a result, which
  // is true on success.
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "localMediaCursor", "2026-01-02"));
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "apiKey", "live-api-key"));
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "mainKey", "bWFpbiBrZXk="));
  ASSERT_TRUE(core_->repo().AddSyncDirectory(Bg(), "/photos/on", true));
  ASSERT_TRUE(core_->repo().AddSyncDirectory(Bg(), "/photos/off", false));

  const std::vector<KeyValue> state = core_->CoreStateListe();
  const std::vector<std::pair<std::string, std::string>> head = {
      {"connectionType", "wifi"},
      {"env", "PROD"},
      {"cacheDir", core_->cacheDir()},
      {"dataDir", core_->dataDir()},
      {"platformName", "cli"},
      {"platformVersion", *desktop_->Version()},
      {"deviceID", "device-7"},
      {"workerCount", "8"},
      {"utcOffsetMinutes", "60"},
  };
  ASSERT_GE(state.size(), head.size());
  // Compared by position, so a new entry among the first nine in CoreStateListe has to be added to
  // head at the same place.
  for (size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(state[i].Key, head[i].first) << i;
    EXPECT_EQ(state[i].Value, head[i].second) << head[i].first;
  }
  EXPECT_EQ(ValueOf(state, "setting: localMediaCursor"), "2026-01-02");
  for (const auto& kv : state) {
    EXPECT_NE(kv.Key, "setting: apiKey");
    EXPECT_NE(kv.Key, "setting: mainKey");
    // Looks for the secret values under every key, so a secret that leaks through another entry is
    // found too.
    EXPECT_EQ(kv.Value.find("live-api-key"), std::string::npos) << kv.Key;
    EXPECT_EQ(kv.Value.find("bWFpbiBrZXk="), std::string::npos) << kv.Key;
  }
  // The folders come last, after their heading.
  ASSERT_GE(state.size(), 3u);
  // Two folders were added, so the last three entries are the heading and the two folders. The
  // order of the two is left open.
  EXPECT_EQ(state[state.size() - 3].Key, "dir: sync");
  EXPECT_EQ(state[state.size() - 3].Value, "true");
  EXPECT_EQ(ValueOf(state, "dir: /photos/on"), "true");
  EXPECT_EQ(ValueOf(state, "dir: /photos/off"), "false");

  // The list object holds the same entries.
  const KeyValueList list = core_->CoreState();
  ASSERT_EQ(list.Size(), static_cast<int64_t>(state.size()));
  EXPECT_EQ(list.GetKey(7), "workerCount");
  EXPECT_EQ(list.GetValue(7), "8");
  EXPECT_EQ(list.GetKey(list.Size()), "");
}

TEST_F(CoreDebugTest, StateEndsAsAFaultWhenThePlatformCantAnswer) {
  DebugTestAccess::SetPlatform(*core_, std::make_shared<NoDeviceIdPlatform>(desktop_));
  // Must throws on the missing device id and Recover turns that into an empty list, so the entries
  // gathered before it are lost as well.
  EXPECT_TRUE(core_->CoreStateListe().empty());
  EXPECT_EQ(core_->CoreState().Size(), 0);
  size_t reports = 0;
  for (auto& e : std::filesystem::directory_iterator(core_->cacheDir() + "/crash_logs")) {
    reports += e.is_regular_file();
  }
  // One report for each of the two calls above, since CoreState gets its entries from
  // CoreStateListe.
  EXPECT_EQ(reports, 2u);
}

TEST_F(CoreDebugTest, LogsAtOrAboveALevelNewestFirstInLocalTime) {
  // 08:05:03.042 UTC on the first day, then a minute later each.
  const int64_t t0 = ((8 * 60 + 5) * 60 + 3) * int64_t{1000000} + 42123;
  const int64_t minute = 60 * int64_t{1000000};
  struct Row {
    int64_t ts;
    int level;
    const char* message;
    const char* attributes;
  };
  // Inserted oldest first and with levels out of order, so newest first can't come from the order
  // of insertion or of level.
  for (const Row& r : {Row{t0, 4, "warned", "a=1"}, Row{t0 + minute, 8, "failed", ""},
                       Row{t0 + 2 * minute, 16, "crashed", "stack=x"}, Row{t0 + 3 * minute, 0, "info", ""}}) {
    ASSERT_FALSE(core_->repo().InsertLog(Bg(), utils::Time::UnixMicro(r.ts), r.level, r.message, r.attributes));
  }

  // The level is an inclusive lower bound: 8 keeps the rows of level 8 and 16 and drops those of 4
  // and 0.
  auto errors = core_->GetLogs(8);
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->Size(), 2);
  // The row of level 16 is two minutes after t0, at 08:07:03 UTC, and so 09:07:03 local time. Its
  // 42123 microseconds are cut to 042 milliseconds.
  EXPECT_EQ(errors->Get(0)->Time, "09:07:03.042");
  EXPECT_EQ(errors->Get(0)->Level, 16);
  EXPECT_EQ(errors->Get(0)->Msg, "crashed stack=x");
  EXPECT_EQ(errors->Get(1)->Time, "09:06:03.042");
  EXPECT_EQ(errors->Get(1)->Level, 8);
  EXPECT_EQ(errors->Get(1)->Msg, "failed ");  // the blank stands without attributes
  EXPECT_EQ(errors->Get(2), nullptr);

  auto all = core_->GetLogs(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Size(), 4);
  EXPECT_EQ(all->Get(3)->Time, "09:05:03.042");
  EXPECT_EQ(all->Get(3)->Msg, "warned a=1");

  auto none = core_->GetLogs(17);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Size(), 0);

  // A library that can't be read is an error, not an empty list.
  ASSERT_FALSE(core_->Close());
  auto closed = core_->GetLogs(0);
  EXPECT_FALSE(closed);
  // The core is closed already; dropping it here keeps TearDown from closing it again.
  core_.reset();
}

}  // namespace
}  // namespace vantorelm::core
