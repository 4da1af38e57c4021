/*
 * Drives the settings facade over a real library database, a loopback service and a platform whose
 * connection type the test picks, and judges each setter by its effects. A typical test opens a
 * library with seeded rows, calls a setter, then reads back item states, dirty marks, log records,
 * grid reloads or the requests the service received. Where it matters whether a task stops, the
 * test first swaps in a job that does nothing but wait for its context to end. Such a job ends
 * only through cancellation, so a test must cancel it, or know that the setter did, before waiting
 * for it.
 */
#include "core/pkg/core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/core/settings_test_fixture_test.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using SettingsTest = testing::FacadeTest;
using ::testing::ElementsAre;

// Taken from the fake, so that the request filter and the handler one test installs name the route
// the fake answers.
constexpr const char* kPushPath = fakeservice::FakeSettingsService::kPath;

TEST_F(SettingsTest, BackupModeMovesWaitingItemsBetweenQueuedAndManual) {
  Open(true);
  Settings& s = core_->Settings();
  EXPECT_EQ(s.GetBackupMode(), "manual") << "fresh library";
  // Both waiting items start at -6 to match the "manual" mode of a fresh library, and the video
  // shows that the move covers a second type. The busy item (-4) and the uploaded one (1) must
  // come through every step unchanged.
  const int64_t manual = Item(0, -6), queued_video = Item(1, -6), busy = Item(0, -4), done = Item(0, 1);

  struct Step {
    const char* mode;
    int64_t waiting_state;  // what the waiting items hold afterwards
    bool stops_sync;
  };
  int reloads = 0;
  // Each mode is set twice: the first call moves the waiting items, the repeat finds nothing to
  // move but must still succeed. From -6 they go to -5, -5, -6 and -6.
  for (const Step& step : {Step{"all", -5, false}, Step{"all", -5, false}, Step{"manual", -6, true},
                           Step{"manual", -6, true}}) {
    SCOPED_TRACE(step.mode);
    // Every step holds a sync of its own, because the step before ended the last one.
    auto sync_ended = HoldSync();
    ASSERT_FALSE(s.SetBackupMode(step.mode));
    EXPECT_EQ(s.GetBackupMode(), step.mode);
    // GetBackupMode may answer from the cached value, so the table is read as well to show that
    // the mode was stored.
    EXPECT_EQ(core_->repo().GetBackupMode(Bg()), step.mode);
    EXPECT_EQ(State(manual), step.waiting_state);
    EXPECT_EQ(State(queued_video), step.waiting_state);
    EXPECT_EQ(State(busy), -4);
    EXPECT_EQ(State(done), 1);
    EXPECT_EQ(Reloads(), ++reloads) << "every call reloads the grid, also without a change";
    if (!step.stops_sync) EXPECT_TRUE(core_->syncTask().IsRunning());
    // The held job returns only when its context ends. Without this Cancel, the Wait after "all"
    // would hang, since that mode leaves the sync running.
    core_->syncTask().Cancel();
    core_->syncTask().Wait();
    EXPECT_TRUE(*sync_ended);
  }
  EXPECT_EQ(s.GetUploadSettings().BackupMode, "manual");
}

TEST_F(SettingsTest, AnUnknownBackupModeIsAnErrorAndChangesNothing) {
  // Starting from "all" instead of the default makes a fall back to "manual" visible: the mode
  // would change and the item would move from -5 to -6.
  Open(true, {{"backupMode", "all"}});
  const int64_t queued = Item(0, -5);
  // Modes are matched exactly, so the empty text, a different letter case and an unknown word are
  // all refused.
  for (const char* mode : {"", "ALL", "Manual", "auto"}) {
    SCOPED_TRACE(mode);
    auto sync_ended = HoldSync();
    auto err = core_->Settings().SetBackupMode(mode);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid backup mode");
    EXPECT_EQ(core_->Settings().GetBackupMode(), "all");
    EXPECT_EQ(State(queued), -5);
    EXPECT_TRUE(core_->syncTask().IsRunning());
    core_->syncTask().Cancel();
    core_->syncTask().Wait();
  }
  // A refused mode does not reload the grid, while an accepted one does so even without a change.
  EXPECT_EQ(Reloads(), 0);
}

// Turning a type off stops the sync and drops that type's items that wait;
// items an upload is working on (-4 to -2) and uploaded ones stay, and so do
// the other types (live photos are not photos).
TEST_F(SettingsTest, DisablingATypeDeletesOnlyItsWaitingItems) {
  // Pointers to the setter and getter let one body check both switches. `type` is the media type
  // whose rows should go, `key` the stored setting behind the switch.
  struct Case {
    const char* name;
    int64_t type;
    void (Settings::*disable)(bool);
    bool (Settings::*read)();
    const char* key;
  };
  for (const Case& c : {Case{"camera", 0, &Settings::EnableCamera, &Settings::IsCameraEnabled, "backupCamera"},
                        Case{"videos", 1, &Settings::EnableVideo, &Settings::IsVideoEnabled, "backupVideos"}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a new library: the one before has left its switch off, rows deleted and a
    // reload counted.
    Reset();
    Open(true);
    struct Row {
      int64_t type, state;
      bool deleted;
    };
    std::vector<Row> rows;
    for (int64_t type : {0, 1, 2}) {
      // Three types in seven states give 21 rows. In the camera case only type 0 at -6 and -5
      // should vanish, which leaves 19.
      for (int64_t state : {-6, -5, -4, -3, -2, 1, 2}) {
        rows.push_back({type, state, type == c.type && (state == -6 || state == -5)});
      }
    }
    // ids[i] belongs to rows[i]; the check after the switch depends on both lists keeping the same
    // order.
    std::vector<int64_t> ids;
    for (const Row& r : rows) ids.push_back(Item(r.type, r.state));
    // Nothing in this test cancels the two held tasks, so the waits below return only if turning
    // the type off ends them.
    auto sync_ended = HoldSync();
    auto uploads_ended = HoldUploads();
    Settings& s = core_->Settings();
    EXPECT_TRUE((s.*c.read)()) << "a new library backs up photos and videos";
    (s.*c.disable)(false);
    core_->syncTask().Wait();
    core_->uploadTask().Wait();
    EXPECT_TRUE(*sync_ended && *uploads_ended) << "the sync and uploads stop";
    for (size_t i = 0; i < rows.size(); ++i) {
      // State() returns 0 for a missing row, and no row was inserted with state 0, so a deleted
      // row cannot be confused with a kept one.
      EXPECT_EQ(State(ids[i]), rows[i].deleted ? 0 : rows[i].state)
          << "type " << rows[i].type << " state " << rows[i].state;
    }
    EXPECT_FALSE((s.*c.read)());
    EXPECT_FALSE(core_->repo().GetSettingBool(Bg(), c.key));
    EXPECT_EQ(Reloads(), 1);
    EXPECT_EQ(Count(c.type == 0 ? "deleted not imported photos due to disabled setting"
                                : "deleted not imported video due to disabled setting"),
              1);
  }
}

TEST_F(SettingsTest, EnablingATypeMakesTheNextScanStartOver) {
  // The cursor is seeded as if an earlier scan had got that far, and videos start off so that the
  // first call is a real change.
  Open(true, {{"localMediaCursor", "2024-01-01T00:00:00Z"}, {"backupVideos", "false"}});
  Settings& s = core_->Settings();
  s.EnableVideo(true);
  EXPECT_TRUE(s.IsVideoEnabled());
  EXPECT_TRUE(core_->repo().GetSettingBool(Bg(), "backupVideos"));
  EXPECT_EQ(s.GetSettingString("localMediaCursor"), "");
  EXPECT_EQ(Count("enable video already has this value"), 0);

  // The same value again: a warning, the cursor reset, the grid reloaded.
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "localMediaCursor", "x"));
  s.EnableVideo(true);
  EXPECT_EQ(Count("enable video already has this value"), 1);
  EXPECT_EQ(s.GetSettingString("localMediaCursor"), "");

  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "localMediaCursor", "x"));
  // Photos are on in a new library, so this also repeats the current value, and the cursor must
  // still be cleared.
  s.EnableCamera(true);
  EXPECT_EQ(s.GetSettingString("localMediaCursor"), "");
  // One reload for each of the three enabling calls, two for videos and one for photos, whether or
  // not the value changed.
  EXPECT_EQ(Reloads(), 3);
}

TEST_F(SettingsTest, TurningCellularOffStopsTheSyncOnlyWhereItForbidsUploads) {
  struct Case {
    const char* connection;
    bool stops;
  };
  for (const Case& c : {Case{"cellular", true}, Case{"wifi", false}}) {
    SCOPED_TRACE(c.connection);
    Reset();
    Open(true, {{"backupCellular", "true"}});
    // The connection has to be set before the setter runs, because the setter decides by what the
    // platform reports at that time.
    platform_->Set(c.connection);
    auto sync_ended = HoldSync();
    core_->Settings().SetBackupCellular(false);
    EXPECT_FALSE(core_->Settings().IsBackupCellularEnabled());
    if (c.stops) {
      // On cellular the test does not cancel first, so this wait ends only because the setter
      // stopped the sync.
      core_->syncTask().Wait();
      EXPECT_TRUE(*sync_ended);
    } else {
      EXPECT_TRUE(core_->syncTask().IsRunning());
    }
    // The first call changed the stored "true" to false; only this second one repeats the value,
    // so the message is expected once.
    core_->Settings().SetBackupCellular(false);
    EXPECT_EQ(Count("called SetBackupCellular with same value"), 1);
    core_->syncTask().Cancel();
    core_->syncTask().Wait();
  }
}

// The exact body the service expects: only the settings it keeps, under its
// own names; every dirty row read is marked clean afterwards.
TEST_F(SettingsTest, PushSendsTheServiceItsFlagsAndMarksTheRowsClean) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dirty;
    std::string body;
  };
  // The cases share one library and build on each other: values stay stored, and the dirty mark
  // alone decides what is sent. After the first case showMap is still "true" but clean, so the
  // second case sends no flags.
  const Case cases[] = {
      {"map and a flag the service doesn't keep",
       {{"showMap", "true"}, {"feature_face_debug", "true"}},
       R"({"featureFlags":{"showGpsMap":true}})"},
      {"nothing dirty", {}, R"({"featureFlags":{}})"},
      {"all three, one off",
       {{"showMap", "false"}, {"feature_face_sync", "true"}, {"feature_face_recognition", "true"}},
       R"({"featureFlags":{"faceRecognition":true,"faceSync":true,"showGpsMap":false}})"},
      {"a value other than true is off", {{"feature_face_sync", "TRUE"}}, R"({"featureFlags":{"faceSync":false}})"},
  };
  Open(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the journal leaves this case's request as the only one in `sent`; the library and
    // the service's flags carry over.
    fake_.ClearJournal();
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.dirty) {
      ASSERT_FALSE(core_->repo().SetSetting(Bg(), k, v));
      keys.push_back(k);
    }
    // With no keys, as in the second case, this must mark no row at all, or the rows stored
    // earlier would appear in the body.
    ASSERT_FALSE(core_->repo().SetSettingsDirty(Bg(), keys, true));
    // The log keeps growing over the cases, so the search for this case's line starts at the count
    // taken just before the push.
    const size_t from = log_->Records().size();
    ASSERT_FALSE(core_->Settings().syncSettings(Bg()));
    auto sent = fake_.RequestsTo("PUT", kPushPath);
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the order of the flags counts: they are sorted by service name,
    // faceRecognition before faceSync before showGpsMap, and not listed in the order of
    // kPushedSettings.
    EXPECT_EQ(sent[0].body, c.body);
    for (const auto& k : keys) EXPECT_FALSE(Dirty(k)) << k;
    // The log names the keys, never a value.
    const auto records = log_->Records();
    int lines = 0;
    for (size_t i = from; i < records.size(); ++i) {
      const auto& r = records[i];
      if (r.message != "Syncing settings") continue;
      ++lines;
      ASSERT_EQ(r.attrs.size(), 1u);
      const std::string logged = utils::testing::CaptureHandler::Attr(r, "settings");
      for (const auto& k : keys) EXPECT_NE(logged.find(k), std::string::npos) << logged;
      // None of the key names contains one of these words ("feature" holds "ture", not "true"), so
      // a match would come from a logged value.
      for (const char* value : {"true", "false", "TRUE"}) EXPECT_EQ(logged.find(value), std::string::npos) << logged;
    }
    EXPECT_EQ(lines, 1);
  }
  // A push changes only the flags it names. Over the four cases showGpsMap went from true to
  // false, faceSync from true to false, and faceRecognition was sent once as true and kept.
  EXPECT_EQ(service_settings_.Flags(),
            (std::map<std::string, bool>{{"faceRecognition", true}, {"faceSync", false}, {"showGpsMap", false}}));
}

TEST_F(SettingsTest, AFailedPushKeepsTheRowsDirty) {
  Open(true, {{"showMap", "true"}});
  ASSERT_FALSE(core_->repo().SetSettingsDirty(Bg(), {"showMap"}, true));
  // One answer is queued, so only the first push fails and the second gets the fake's normal
  // reply.
  service_settings_.FailNext({fakeservice::Answer{500, "down"}});
  auto err = core_->Settings().syncSettings(Bg());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed to update settings: "));
  EXPECT_TRUE(Dirty("showMap"));
  // The retry needs no new write: the row that stayed dirty is enough to send the flag again.
  ASSERT_FALSE(core_->Settings().syncSettings(Bg()));
  EXPECT_FALSE(Dirty("showMap"));
  EXPECT_EQ(service_settings_.Flags(), (std::map<std::string, bool>{{"showGpsMap", true}}));
}

// A change made while the push is out must not be marked clean with it, or
// the newer value would never reach the service.
TEST_F(SettingsTest, AChangeDuringThePushStaysDirtyForTheNext) {
  Open(true, {{"showMap", "true"}});
  ASSERT_FALSE(core_->repo().SetSettingsDirty(Bg(), {"showMap"}, true));
  // The handler runs while the push waits for its answer, so these writes fall after the dirty
  // rows were read and before they are marked clean. The request on its way carries true while the
  // table already holds false.
  fake_.Handle("PUT", kPushPath, [&](const fakeservice::RecordedRequest&) {
    // EXPECT instead of ASSERT, since ASSERT returns without a value and would not compile in a
    // lambda that returns an answer.
    EXPECT_FALSE(core_->repo().SetSettingBool(Bg(), "showMap", false));
    EXPECT_FALSE(core_->repo().SetSettingsDirty(Bg(), {"showMap"}, true));
    return fakeservice::Answer{204, "", "text/plain", {}, {}};
  });
  ASSERT_FALSE(core_->Settings().syncSettings(Bg()));
  EXPECT_TRUE(Dirty("showMap"));
  // Puts a settings handler back on the route in place of the lambda above. Its flags start empty,
  // so the check below sees the second push alone.
  fakeservice::FakeSettingsService again(fake_, testing::kSettingsApiKey);
  ASSERT_FALSE(core_->Settings().syncSettings(Bg()));
  EXPECT_FALSE(Dirty("showMap"));
  EXPECT_EQ(again.Flags(), (std::map<std::string, bool>{{"showGpsMap", false}}));
}

TEST_F(SettingsTest, ShowMapIsStoredAndPushedByTheSyncItStarts) {
  Open(true);
  core_->Settings().SetShowMap(true);
  // SetShowMap starts the sync but does not wait for the push, so the dirty mark and the service's
  // flags can be read only after this.
  core_->WaitForSync();
  EXPECT_TRUE(core_->Settings().IsShowMapEnabled());
  EXPECT_FALSE(Dirty("showMap"));
  EXPECT_EQ(service_settings_.Flags(), (std::map<std::string, bool>{{"showGpsMap", true}}));
}

TEST_F(SettingsTest, FeatureFlagsInOrder) {
  // An `always_on` flag reads as enabled whatever its row holds.
  struct Flag {
    const char* name;
    bool always_on;
  };
  const Flag flags[] = {{"album", true},
                        {"share_links", false},
                        {"no_ai", false},
                        {"no_crash_log", false},
                        {"search_categories", true},
                        {"face_recognition", false},
                        {"face_sync", false},
                        {"face_debug", false},
                        {"disable_parallel_processing", false},
                        {"debug_logs", false}};
  // The rows go against the expected defaults: both always-on flags are stored as "false", no_ai
  // shows that a stored "true" is read, and the last name is not in the list.
  Open(true, {{"feature_album", "false"}, {"feature_search_categories", "false"}, {"feature_no_ai", "true"},
              {"feature_not_a_flag", "true"}});
  FeatureFlags& ff = core_->FeatureFlags();
  EXPECT_EQ(ff.GetFlags(),
            "album,share_links,no_ai,no_crash_log,search_categories,face_recognition,face_sync,face_debug,"
            "disable_parallel_processing,debug_logs");
  auto states = ff.GetAllFlagStates();
  // States are compared by index from here on, so the table above must list the flags in the same
  // order as GetFlags.
  ASSERT_EQ(states.size(), std::size(flags));
  for (size_t i = 0; i < std::size(flags); ++i) {
    SCOPED_TRACE(flags[i].name);
    const std::string name = flags[i].name;
    EXPECT_EQ(states[i].Name, name);
    const bool initially = flags[i].always_on || name == "no_ai";
    EXPECT_EQ(states[i].Enabled, initially);
    EXPECT_EQ(ff.IsFeatureEnabled(name), initially);
    for (bool value : {true, false}) {
      ASSERT_FALSE(ff.SetFeatureEnabled(name, value));
      // Setting album to false succeeds and stores "false", yet the flag still reads as enabled.
      EXPECT_EQ(ff.IsFeatureEnabled(name), flags[i].always_on || value);
      EXPECT_EQ(core_->repo().GetSetting(Bg(), "feature_" + name)->value_or(""), value ? "true" : "false");
      EXPECT_FALSE(Dirty("feature_" + name)) << "pushed by the sync cycle the call runs";
    }
  }
  // Names outside the list read their row; setting one is refused.
  EXPECT_TRUE(ff.IsFeatureEnabled("not_a_flag"));
  EXPECT_FALSE(ff.IsFeatureEnabled("other"));
  auto err = ff.SetFeatureEnabled("other", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid feature: other");
  // The read succeeds but finds no value, so the refused call left no row behind.
  EXPECT_EQ(*core_->repo().GetSetting(Bg(), "feature_other"), std::nullopt);
}

TEST_F(SettingsTest, SettingAFlagTheServiceKeepsPushesItAtOnce) {
  Open(true);
  ASSERT_FALSE(core_->FeatureFlags().SetFeatureEnabled("face_recognition", true));
  // No wait for the sync is needed here: unlike SetShowMap, this setter returns after the push is
  // done.
  auto sent = fake_.RequestsTo("PUT", kPushPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"featureFlags":{"faceRecognition":true}})");
  EXPECT_FALSE(Dirty("feature_face_recognition"));
}

TEST_F(SettingsTest, SettingsWithoutLoginLogsAndHandsOutTheSameObject) {
  Open(false);
  Settings* before = &core_->Settings();
  EXPECT_EQ(Count("must not call Settings() when not logged in"), 1);
  EXPECT_EQ(before->GetBackupMode(), "manual");
  // Without a login the sync has nothing to push to.
  before->SetShowMap(true);
  core_->WaitForSync();
  EXPECT_TRUE(fake_.RequestsTo("PUT", kPushPath).empty());
  // The change is kept for later: its row stays dirty because no push has carried it.
  EXPECT_TRUE(Dirty("showMap"));
  EXPECT_EQ(&core_->Settings(), before);
}

TEST_F(SettingsTest, PlainValuesAndTheClusteringMark) {
  Open(true);
  Settings& s = core_->Settings();
  EXPECT_EQ(s.GetExportPath(), "");
  ASSERT_FALSE(s.SetExportPath("/exports/2024"));
  EXPECT_EQ(s.GetExportPath(), "/exports/2024");
  EXPECT_FALSE(s.IsSyncOnboardingDone());
  s.SetSyncOnboardingDone(true);
  EXPECT_TRUE(s.IsSyncOnboardingDone());
  ASSERT_FALSE(core_->SetSetting("k", "v"));
  EXPECT_EQ(core_->GetSetting("k"), "v");
  // An absent key reads as empty text, not as an error.
  EXPECT_EQ(core_->GetSetting("absent"), "");

  struct Case {
    const char* stored;
    bool clustered;
  };
  // Only "true" or a text that parses as RFC 3339 counts as clustered: "2024-05-06T07:08:09Z"
  // does, "yesterday" does not.
  for (const Case& c : {Case{"", false}, Case{"true", true}, Case{"false", false},
                        Case{"2024-05-06T07:08:09Z", true}, Case{"yesterday", false}}) {
    ASSERT_FALSE(s.SetSettingString("facesLastClustered", c.stored));
    EXPECT_EQ(s.GetFacesLastClustered(), c.clustered) << c.stored;
  }
  ASSERT_FALSE(s.SetFacesLastClustered(true));
  // Passing true stores a time that parses, not the word "true".
  EXPECT_TRUE(utils::Time::ParseRFC3339(s.GetSettingString("facesLastClustered")));
  EXPECT_TRUE(s.GetFacesLastClustered());
  ASSERT_FALSE(s.SetFacesLastClustered(false));
  EXPECT_FALSE(s.GetFacesLastClustered());
}

TEST_F(SettingsTest, ViewModelTogglesReachTheSettings) {
  Open(true);
  auto& vm = core_->GetViewModels().Settings();
  // The mode is a text setting shown as a switch, where on means "all". Toggles take effect in
  // callbacks, so each is waited for before the setting is read.
  vm.ToggleSetting("backupMode", true, "");
  vm.WaitForCallbacks();
  EXPECT_EQ(core_->Settings().GetBackupMode(), "all");
  vm.ToggleSetting("backupCellular", true, "");
  vm.WaitForCallbacks();
  EXPECT_TRUE(core_->Settings().IsBackupCellularEnabled());
  vm.ToggleSetting("backupVideos", false, "");
  vm.WaitForCallbacks();
  EXPECT_FALSE(core_->Settings().IsVideoEnabled());
  vm.ToggleSetting("backupCamera", false, "");
  vm.WaitForCallbacks();
  EXPECT_FALSE(core_->Settings().IsCameraEnabled());
  vm.ToggleSetting("showMap", true, "");
  vm.WaitForCallbacks();
  core_->WaitForSync();
  EXPECT_TRUE(core_->Settings().IsShowMapEnabled());
  // The summary gathers the five values toggled above, so one comparison covers them together.
  EXPECT_EQ(core_->Settings().GetUploadSettings().String(),
            "UploadSettings{BackupMode: all, Cellular: true, Videos: false, Camera: false, ShowMap: true}");
}

}  // namespace
}  // namespace vantorelm::core
