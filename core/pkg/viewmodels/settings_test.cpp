/*
 * Drives the settings view model through its public calls and checks both the rendered snapshot
 * and the callbacks it starts. The fixture registers a recording callback for each hook, and its
 * helpers send an action and then wait for the threads, so assertions run after the work is done.
 */
#include "core/pkg/viewmodels/settings.h"

#include <gtest/gtest.h>

#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using testing::Recorder;

// Records every callback the view model starts, from whatever thread.
struct Calls {
  // Guards `got`, which callback threads append to while the test thread may read it.
  std::mutex mu;
  std::vector<std::string> got;
  void Add(std::string s) {
    std::lock_guard l(mu);
    got.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> All() {
    std::lock_guard l(mu);
    return got;
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.OnSettingChanged([this](const std::string& id, bool v) { calls_.Add("setting " + id + " " + B(v)); });
    vm_.OnAutomaticBackupChanged([this](bool v) { calls_.Add("automatic " + B(v)); });
    vm_.OnCellularBackupChanged([this](bool v) { calls_.Add("cellular " + B(v)); });
    vm_.OnSyncOnboardingDoneChanged([this](bool v) { calls_.Add("onboarding " + B(v)); });
    vm_.OnNotificationTimeChanged([this](const std::string& t) { calls_.Add("time " + t); });
    vm_.OnFolderChanged([this](const std::string& f, bool v) { calls_.Add("folder " + f + " " + B(v)); });
    vm_.OnLogoutRequested([this] { calls_.Add("logout"); });
  }
  static std::string B(bool v) { return v ? "true" : "false"; }
  // Goes through `HandleAction` as a front end would. Waiting after each toggle keeps the recorded
  // calls in the order of the toggles, although each runs on its own thread.
  void Toggle(const std::string& id, bool value, const std::string& text = "") {
    dto::SettingsAction a;
    a.mutable_toggle()->set_setting_id(id);
    a.mutable_toggle()->set_setting_value(value);
    a.mutable_toggle()->set_settings_string_value(text);
    EXPECT_FALSE(vm_.HandleAction(a));
    vm_.WaitForCallbacks();
  }
  void Click(const std::string& id) {
    dto::SettingsAction a;
    a.mutable_click()->set_id(id);
    EXPECT_FALSE(vm_.HandleAction(a));
    vm_.WaitForCallbacks();
  }

  // Declared before `vm_` so that it is destroyed after it: the view model joins its threads
  // first, and they write to `calls_`.
  Calls calls_;
  // Automatic backup starts off while cellular backup is on, which lets a test see the hidden
  // value return. The folder names differ in case to show the byte order.
  SettingsViewModel vm_{testing::English(), SettingsInitialState{.cellularBackup = true,
                                                                  .enabledFolders = {{"b", true}, {"A", false}}}};
};

// Sends every known id and one folder name, then checks that each started its own callback once
// and that the snapshot holds the new values.
TEST_F(SettingsTest, TogglesChangeStateAndStartTheirCallbacks) {
  struct Case {
    std::string id;
    bool value;
    std::string text;
    std::string call;
  };
  // "backupVideos" is already false at the start, so its row shows that an unchanged value is
  // reported too. The last row's id matches no setting and is taken as a folder, whose text is
  // dropped.
  const std::vector<Case> cases = {
      {"showMap", true, "", "setting showMap true"},
      {"backupMode", true, "", "automatic true"},
      {"backupCamera", true, "", "setting backupCamera true"},
      {"backupVideos", false, "", "setting backupVideos false"},
      {"backupCellular", false, "", "cellular false"},
      {"syncOnboardingDone", true, "", "onboarding true"},
      {"notification.backup", true, "", "setting notification.backup true"},
      {"notification.onThisDay", true, "08:30", "time 08:30"},
      {"a", true, "ignored", "folder a true"},
  };
  for (const auto& c : cases) Toggle(c.id, c.value, c.text);
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.call);
  EXPECT_EQ(calls_.All(), want);

  auto s = vm_.Render();
  // The positions follow the order in which `render` adds the entries: photos at 0 and videos at
  // 1.
  EXPECT_TRUE(s.privacy_settings(0).value());
  EXPECT_TRUE(s.automatic_backup());
  EXPECT_TRUE(s.media_settings(0).value());
  EXPECT_FALSE(s.media_settings(1).value());
  EXPECT_TRUE(s.sync_onboarding_done());
  EXPECT_TRUE(s.backupnotifications().value());
  EXPECT_EQ(s.backupnotifications().id(), "notification.backup");
  EXPECT_EQ(s.notificationtimeonthisday(), "08:30");
  std::vector<std::string> folders;
  for (const auto& f : s.enabled_folders()) folders.push_back(f.id() + "=" + B(f.value()));
  // Upper case sorts before lower case in byte order, so "A" precedes "a", and the toggled "a" was
  // added as a new folder.
  EXPECT_EQ(folders, (std::vector<std::string>{"A=false", "a=true", "b=true"}));
}

// The backup list has one entry while automatic backup is off and two while it is on.
TEST_F(SettingsTest, CellularEntryOnlyWhileAutomaticBackupIsOn) {
  EXPECT_EQ(vm_.Render().backup_settings_size(), 1);
  Toggle("backupMode", true);
  auto s = vm_.Render();
  ASSERT_EQ(s.backup_settings_size(), 2);
  EXPECT_EQ(s.backup_settings(1).id(), "backupCellular");
  EXPECT_EQ(s.backup_settings(1).name(), "Cellular backup");
  EXPECT_TRUE(s.backup_settings(1).value());  // its last value came back
  Toggle("backupMode", false);
  EXPECT_EQ(vm_.Render().backup_settings_size(), 1);
}

// Clicks with other ids and actions without a payload must have no effect.
TEST_F(SettingsTest, ClicksAndEmptyActions) {
  Click("other");
  EXPECT_TRUE(calls_.All().empty());
  Click("logout");
  EXPECT_EQ(calls_.All(), std::vector<std::string>{"logout"});
  // Created after the clicks, so it counts only what the empty action causes.
  Recorder<dto::SettingsStateSnapshot> rec(vm_);
  EXPECT_FALSE(vm_.HandleAction(dto::SettingsAction()));
  vm_.WaitForCallbacks();
  EXPECT_EQ(rec.Count(), 0u);

  // Has no callbacks registered, so the logout click must not try to start an empty function.
  SettingsViewModel bare(testing::English(), {});
  dto::ClickedEvent logout;
  logout.set_id("logout");
  bare.HandleClickedEvent(logout);  // no callback: nothing
}

TEST_F(SettingsTest, StorageTextsAndPercent) {
  struct Case {
    int64_t used, total;
    std::string text;
    int32_t percent;
  };
  const int64_t GiB = 1LL << 30;
  // Covers an unset quota, usage above it (15 / 10 gives 150), a plain fraction (0.5 / 10 gives 5)
  // and a negative total, which gives 0 percent.
  const std::vector<Case> cases = {
      {0, 0, "0 B / 0 B", 0},
      {15 * GiB, 10 * GiB, "15 GB / 10 GB", 150},
      {GiB / 2, 10 * GiB, "512 MB / 10 GB", 5},
      {5, -1, "5 B / -1 B", 0},
  };
  for (const auto& c : cases) {
    vm_.SetStorage(c.used, c.total);
    auto s = vm_.Render();
    EXPECT_EQ(s.storage_usage(), c.text) << c.used << "/" << c.total;
    EXPECT_EQ(s.storage_usage_percent(), c.percent) << c.used << "/" << c.total;
  }
  vm_.RefreshAll("a@b.c", "Ann Lee", "tok", 1, 2, 3, 4, "v1");
  auto s = vm_.Render();
  EXPECT_EQ(s.email(), "a@b.c");
  EXPECT_EQ(s.name(), "Ann Lee");
  EXPECT_EQ(s.support_token(), "tok");
  EXPECT_EQ(s.media_counts(0).media_type(), "Photos");
  EXPECT_EQ(s.media_counts(0).count(), 3);
  EXPECT_EQ(s.media_counts(1).count(), 4);
  EXPECT_EQ(s.version(), "v1");
  // `RefreshAll` passed 1 used of 2 in total.
  EXPECT_EQ(s.storage_usage_percent(), 50);
}

// The callback thread may start while `ToggleSetting` still holds the lock. It has to wait for it
// in `SetPendingUploads` and then succeed, without a deadlock.
TEST_F(SettingsTest, CallbacksMayCallTheSettersAgain) {
  // Replaces the recording callback from the fixture.
  vm_.OnFolderChanged([this](const std::string&, bool) { vm_.SetPendingUploads(9); });
  Toggle("/photos", true);
  EXPECT_EQ(vm_.Render().pending_uploads(), 9);
}

}  // namespace
}  // namespace vantorelm::viewmodels
