/*
 * Runs the core facade against a fixture library, a settable platform and a fake service to pin
 * down how connection, language, environment and endpoint changes take effect. The connectivity
 * tests keep two inputs apart: the type reported through SetConnectionType, which decides whether
 * there was a change, and the platform's own type, which decides what may run. Upload runs are
 * counted by a substitute job, and the threads must be joined before the count is read. The
 * environment tests check that a refused value leaves the earlier state in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "core/pkg/core/settings_test_fixture_test.h"
#include "core/pkg/di/di.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using EnvironmentTest = testing::FacadeTest;

class ConnectivityTest : public testing::FacadeTest {
 protected:
  // Counts upload runs instead of running the (still empty) pipeline.
  void CountUploadRuns() {
    // Must be in place before a connection is reported, since that report may start the uploads at
    // once.
    SettingsTestAccess::SetUploadJob(*core_, [this](const utils::ContextPtr&) { upload_runs_++; });
  }
  // The uploads start on a thread of their own: joined before counting.
  int UploadRuns() {
    SettingsTestAccess::JoinThreads(*core_);
    // The join only ensures that the starting thread has finished; the task it started may still
    // be running, so that is waited for as well.
    core_->uploadTask().Wait();
    return upload_runs_.load();
  }
  std::string SettingsScreenType() { return core_->GetViewModels().Settings().Render().connection_type(); }

  // Atomic because the job increments it away from the test's own thread.
  std::atomic<int> upload_runs_{0};
};

// Coming online starts the uploads only when they may run and items wait;
// the screens hear of the change either way.
TEST_F(ConnectivityTest, ComingOnlineStartsUploadsOnlyWhenItemsWait) {
  // `platform` is what the system interface answers and `reported` is what the front end passes
  // in; they are separate so that a row can make them disagree.
  struct Case {
    const char* name;
    bool logged_in;
    int64_t item_state;  // 0: no item
    const char* platform;
    const char* cellular_backup;
    const char* reported;
    bool starts;
  };
  // The last row shows which side decides: cellular is reported with cellular backup off, yet the
  // uploads start because the platform still says wifi.
  const Case cases[] = {
      {"wifi with a queued item", true, -5, "wifi", "false", "wifi", true},
      {"nothing queued", true, 0, "wifi", "false", "wifi", false},
      {"only items waiting for the user", true, -6, "wifi", "false", "wifi", false},
      {"not logged in", false, -5, "wifi", "false", "wifi", false},
      {"cellular without cellular backup", true, -5, "cellular", "false", "cellular", false},
      {"cellular with cellular backup", true, -5, "cellular", "true", "cellular", true},
      {"cellular reported, the platform on wifi", true, -5, "wifi", "false", "cellular", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh core, whose last reported type is offline again; otherwise a second
    // "wifi" in a row would be ignored as no change.
    Reset();
    upload_runs_ = 0;
    Open(c.logged_in, {{"backupCellular", c.cellular_backup}});
    if (c.item_state) Item(0, c.item_state);
    // Set before the report, because SetConnectionType asks what may run while it handles the
    // call.
    platform_->Set(c.platform);
    CountUploadRuns();
    ASSERT_FALSE(core_->SetConnectionType(c.reported));
    EXPECT_EQ(UploadRuns(), c.starts ? 1 : 0);
    EXPECT_EQ(Count("connection became available, starting uploads"), c.starts ? 1 : 0);
    EXPECT_EQ(SettingsScreenType(), c.reported);
  }
}

TEST_F(ConnectivityTest, OnlyAChangeFromOfflineCounts) {
  Open(true);
  Item(0, -5);
  CountUploadRuns();
  ASSERT_FALSE(core_->SetConnectionType("wifi"));
  EXPECT_EQ(UploadRuns(), 1);

  // The same type again: one info line and the "not a change" line, nothing
  // else; the screens are not told again.
  core_->GetViewModels().Settings().SetConnectionType("screen's own");
  ASSERT_FALSE(core_->SetConnectionType("wifi"));
  EXPECT_EQ(Count("ignoring set connection type because it is not a change"), 1);
  // The value planted above survives, which shows that the repeated call returned before it
  // reached the view models.
  EXPECT_EQ(SettingsScreenType(), "screen's own");

  // Between online types nothing starts.
  ASSERT_FALSE(core_->SetConnectionType("cellular"));
  ASSERT_FALSE(core_->SetConnectionType("wifi"));
  // Still the one run from the start: the type before each of these two calls was an online one,
  // although the item is still queued.
  EXPECT_EQ(UploadRuns(), 1);

  // Back from offline it starts again.
  ASSERT_FALSE(core_->SetConnectionType("offline"));
  ASSERT_FALSE(core_->SetConnectionType("cellular"));
  EXPECT_EQ(UploadRuns(), 2);
  // One line for the first wifi and one for the cellular after offline; the four other accepted
  // calls add none.
  EXPECT_EQ(Count("connection became available, starting uploads"), 2);
}

TEST_F(ConnectivityTest, AnUnknownTypeIsAnErrorAndChangesNothing) {
  Open(true);
  Item(0, -5);
  CountUploadRuns();
  platform_->Set("cellular");
  const std::string screen = SettingsScreenType();
  // An empty string, the wrong case, a type outside the known three and a trailing space: only
  // exact names pass.
  for (const char* type : {"", "WIFI", "ethernet", "offline "}) {
    auto err = core_->SetConnectionType(type);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.message(), std::string("invalid connection type: ") + type);
  }
  // The info line comes after the check of the type, so a refused call leaves no trace of it.
  EXPECT_EQ(Count("SetConnectionType"), 0);
  EXPECT_EQ(SettingsScreenType(), screen);
  platform_->Set("wifi");
  // Still "offline" as last reported: coming online starts the uploads.
  ASSERT_FALSE(core_->SetConnectionType("wifi"));
  EXPECT_EQ(UploadRuns(), 1);
}

TEST_F(ConnectivityTest, GoingOfflineCancelsOnlyWhatThePlatformNoLongerAllows) {
  struct Case {
    const char* platform;
    bool cancels;
  };
  for (const Case& c : {Case{"offline", true}, Case{"wifi", false}}) {
    SCOPED_TRACE(c.platform);
    Reset();
    Open(true);
    // A new core counts as offline, so without this step the later "offline" would be ignored as
    // no change and nothing would be cancelled.
    ASSERT_FALSE(core_->SetConnectionType("wifi"));
    auto sync_ended = HoldSync();
    auto uploads_ended = HoldUploads();
    // Only the platform's answer differs between the two cases; the reported type is "offline" in
    // both.
    platform_->Set(c.platform);
    ASSERT_FALSE(core_->SetConnectionType("offline"));
    if (c.cancels) {
      // Cancel is only a request, so both tasks are waited for before their end flags are read.
      core_->syncTask().Wait();
      core_->uploadTask().Wait();
      EXPECT_TRUE(*sync_ended && *uploads_ended);
    } else {
      EXPECT_TRUE(core_->syncTask().IsRunning());
      EXPECT_TRUE(core_->uploadTask().IsRunning());
    }
    EXPECT_EQ(Count("should no longer sync, cancelling"), c.cancels ? 1 : 0);
    EXPECT_EQ(Count("should no longer upload, cancelling"), c.cancels ? 1 : 0);
    // What the platform reports, not what was set.
    EXPECT_EQ(core_->GetConnectionType(), c.platform);
    // In the wifi case uploads are allowed, as the task left running shows, so the answer rests on
    // the count of waiting items being zero.
    EXPECT_EQ(core_->WouldUpload(), false) << "nothing waits";
  }
}

TEST_F(EnvironmentTest, EndpointOverrideRefusesAddressesTheApiKeyCouldLeakFrom) {
  Open(true);
  const std::string before = core_->apiClient().GetBaseUrl();
  // Plain http to a host that is not loopback, another scheme, a loopback address that is mere
  // user info before the real host after the "@", and an empty string.
  for (const char* address : {"http://api.vantorelm.app", "ftp://127.0.0.1", "http://127.0.0.1@evil.example", ""}) {
    auto err = core_->OverrideApiEndpoint(address);
    ASSERT_TRUE(err) << address;
    EXPECT_EQ(core_->apiClient().GetBaseUrl(), before) << address;
  }
  // A loopback address is taken as it is, and every later request uses it.
  fakeservice::FakeService other;
  // The second service accepts the same API key, so the settings request can succeed there and be
  // counted on either side.
  fakeservice::FakeSettingsService other_settings(other, testing::kSettingsApiKey);
  ASSERT_FALSE(core_->OverrideApiEndpoint(other.BaseUrl()));
  EXPECT_EQ(core_->apiClient().GetBaseUrl(), other.BaseUrl());
  ASSERT_FALSE(core_->Settings().syncSettings(Bg()));
  EXPECT_EQ(other.RequestsTo("PUT", fakeservice::FakeSettingsService::kPath).size(), 1u);
  EXPECT_TRUE(fake_.RequestsTo("PUT", fakeservice::FakeSettingsService::kPath).empty());
  // A host that is not loopback is accepted over https, unlike the http address refused above.
  ASSERT_FALSE(core_->OverrideApiEndpoint("https://api.test.vantorelm.app"));
  EXPECT_EQ(core_->apiClient().GetBaseUrl(), "https://api.test.vantorelm.app");
}


TEST_F(EnvironmentTest, LanguageAndEnvironmentOfANewLibrary) {
  Open(false);
  // Nothing is stored yet: the environment falls back to "PROD", while the language has no
  // fallback and stays empty.
  EXPECT_EQ(core_->GetEnvironment(), "PROD");
  EXPECT_EQ(core_->GetLanguage(), "");
  // The underscore form, a language without a region and an empty string are refused; the
  // hyphenated "de-AT" below is taken.
  for (const char* locale : {"de_AT", "en", ""}) {
    auto err = core_->SetLanguage(locale);
    ASSERT_TRUE(err) << locale;
    EXPECT_EQ(err.message(), fmt::format("locale {} not supported", locale));
  }
  EXPECT_EQ(core_->GetLanguage(), "");
  ASSERT_FALSE(core_->SetLanguage("de-AT"));
  EXPECT_EQ(core_->GetLanguage(), "de-AT");
}

TEST_F(EnvironmentTest, SwitchingEnvironmentMovesTheApiAndCrashAddresses) {
  Open(false);
  struct Case {
    const char* name;
    const char* base;  // nullptr: refused
  };
  // One core goes through all rows in order, so each starts from the environment the row before
  // left. PROD follows the local ones to make its switch a real move, and the two refused names
  // then have to leave PROD standing.
  for (const Case& c : {Case{"TEST", di::kTestBaseUrl}, Case{"LOCAL", di::kLocalBaseUrl},
                        Case{"LOCALNONDOCKER", di::kLocalBaseUrl}, Case{"PROD", di::kProdBaseUrl},
                        Case{"prod", nullptr}, Case{"", nullptr}}) {
    SCOPED_TRACE(c.name);
    const std::string before = core_->apiClient().GetBaseUrl();
    const std::string env_before = core_->GetEnvironment();
    auto err = core_->SetEnvironment(c.name);
    if (!c.base) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), fmt::format("invalid environment: {}", c.name));
      EXPECT_EQ(core_->apiClient().GetBaseUrl(), before);
      EXPECT_EQ(core_->GetEnvironment(), env_before);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(core_->GetEnvironment(), c.name);
    EXPECT_EQ(core_->apiClient().GetBaseUrl(), c.base);
  }
}

TEST_F(EnvironmentTest, EnvironmentStaysWhileLoggedIn) {
  Open(true);
  const std::string base = core_->apiClient().GetBaseUrl();
  auto err = core_->SetEnvironment("TEST");
  ASSERT_TRUE(err);
  // "TEST" is a valid name, accepted without a login in the test above, so the refusal comes from
  // the account being logged in.
  EXPECT_EQ(err.message(), "cannot change environment after account is logged in, logout first");
  EXPECT_EQ(core_->GetEnvironment(), "PROD");
  EXPECT_EQ(core_->apiClient().GetBaseUrl(), base);
}

TEST_F(EnvironmentTest, TheLoginScreenSwitchesTheEnvironment) {
  Open(false);
  auto& login = core_->GetViewModels().Login();
  dto::LoginEvent tap;
  tap.set_event_type("tap_logo");
  for (int64_t i = 0; i < viewmodels::kEnvTapsToSwitch; ++i) login.HandleEvent(tap);  // PROD moves on to TEST
  // The switch runs on a thread of the core, so it has to be joined before the environment is
  // read.
  SettingsTestAccess::JoinThreads(*core_);
  EXPECT_EQ(core_->GetEnvironment(), "TEST");
  EXPECT_EQ(core_->apiClient().GetBaseUrl(), di::kTestBaseUrl);
  // The register link follows the new base URL as well.
  EXPECT_EQ(core_->GetRegisterLink(), std::string(di::kTestBaseUrl) + "/register");
}

TEST_F(EnvironmentTest, SettingsScreenShowsAccountBackupAndConnection) {
  Open(true, {{"firstName", "Ada"}, {"lastName", "L"}, {"backupMode", "all"}, {"backupCellular", "true"},
              {"showMap", "true"}, {"backupVideos", "false"}});
  Item(0, -5);
  Item(1, -5);
  platform_->Set("cellular");
  // SetConnectionType is never called here; the "cellular" expected below reaches the screen
  // through this refresh.
  core_->RefreshSettingsViewModel();
  auto snap = core_->GetViewModels().Settings().Render();
  EXPECT_EQ(snap.email(), "a@b.c");
  EXPECT_EQ(snap.name(), "Ada L");
  EXPECT_EQ(snap.pending_uploads(), 2);
  EXPECT_EQ(snap.connection_type(), "cellular");
  // The three groups are merged into one map and compared as a whole, so a missing or an
  // additional toggle fails the test just as a wrong value does.
  std::map<std::string, bool> toggles;
  for (const auto& t : snap.backup_settings()) toggles[t.id()] = t.value();
  for (const auto& t : snap.media_settings()) toggles[t.id()] = t.value();
  for (const auto& t : snap.privacy_settings()) toggles[t.id()] = t.value();
  // The mode "all" appears as a toggle that is on, and backupCamera is on although the test never
  // set it.
  EXPECT_EQ(toggles, (std::map<std::string, bool>{{"backupMode", true}, {"backupCellular", true},
                                                  {"backupCamera", true}, {"backupVideos", false}, {"showMap", true}}));
}

}  // namespace
}  // namespace vantorelm::core
