/*
 * Runs a real hub over a temporary SQLite database and checks what a front end sees: ids,
 * refusals, snapshots, threading, masked log lines and the state built from stored settings.
 * HubTest opens and migrates the database and sends logging to a capture handler. A test stores
 * its settings first and then calls Build, since the hub reads them while it is built and not
 * later. It then drives the hub by name or through the accessors, decodes what BytesHandler
 * recorded and searches the captured log records.
 */
#include "core/pkg/viewmodels/viewmodels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "core/pkg/db/connection.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using utils::testing::CaptureHandler;

// Keeps the bytes of every snapshot it is handed.
class BytesHandler : public CallbackHandler {
 public:
  void Handle(const std::string& bytes) override {
    std::lock_guard l(mu_);
    got_.push_back(bytes);
    // Runs with mu_ held, so the callback must not call Got or Last on this same handler; calling
    // into the hub is fine.
    if (on_handle_) on_handle_();
  }
  // Returns a copy, so a test can look at it while hub threads are still delivering.
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  // Decodes the newest snapshot as T. With nothing recorded, the test is marked failed but goes on
  // with a default message.
  template <typename T>
  T Last() {
    std::lock_guard l(mu_);
    T out;
    EXPECT_FALSE(got_.empty());
    if (!got_.empty()) {
      EXPECT_TRUE(out.ParseFromString(got_.back()));
    }
    return out;
  }
  std::function<void()> on_handle_;  // set before registration

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// Plays a front end whose handler fails, to show that the exception stays inside the hub's
// forwarding closure.
class ThrowingHandler : public CallbackHandler {
 public:
  void Handle(const std::string&) override { throw std::runtime_error("front end failed"); }
};

template <typename M>
std::string Encode(const M& m) {
  return m.SerializeAsString();
}

// The hub is the last member, so even without TearDown it is destroyed before the translations it
// refers to.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-vm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Points lookups of the user's configuration directory into the temporary one. The variable
    // belongs to the process and stays set until the next SetUp replaces it.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<CaptureHandler>();
    logger_ = utils::Logger(log_);
    auto db = db::OpenDatabaseConnection(utils::Context::Background(), dir_ + "/data.sqlite", logger_, {});
    ASSERT_TRUE(db) << db.error().message();
    // Migrate returns an error, which tests as false on success; SetSetting and SendEvent are
    // checked the same way.
    ASSERT_FALSE(db->Migrate());
    db_ = *db;
    repo_ = db::NewRepo(*db, logger_);
    translations_ = i18n::NewTranslations();
  }
  // The hub goes first, which joins its threads before the repository and the files disappear. The
  // error code keeps a failed removal from throwing.
  void TearDown() override {
    hub_.reset();
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_FALSE(repo_->SetSetting(utils::Context::Background(), key, value));
  }
  // Stores the settings that make the repository report a login. Call it before Build, which
  // derives the first screen and the login state from that.
  void LogIn() {
    Set("email", "a@b.c");
    Set("accountId", "7");
    Set("defaultCollectionId", "8");
    Set("defaultCollectionKey", "a2V5");
  }
  // The new hub is complete before the assignment destroys the previous one, so a reference from
  // an earlier Build dangles after this call.
  ViewModels& Build(const std::string& platform = "cli") {
    auto hub = buildViewModels(logger_, platform, *repo_, *translations_);
    EXPECT_TRUE(hub) << hub.error().message();
    hub_ = std::move(*hub);
    return *hub_;
  }
  // Matches the whole message text and keeps the order in which the records were written.
  std::vector<utils::LogRecord> Lines(const std::string& message) {
    std::vector<utils::LogRecord> out;
    for (auto& r : log_->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Formats attributes along with the messages, so a secret in either would show up in a search.
  std::string AllLogText() {
    std::string out;
    for (auto& r : log_->Records()) out += utils::TextLogHandler::Format(r, false) + "\n";
    return out;
  }

  std::string dir_;
  std::shared_ptr<CaptureHandler> log_;
  utils::Logger logger_;
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<i18n::Translations> translations_;
  std::unique_ptr<ViewModels> hub_;
};

TEST_F(HubTest, HandlerIdsCountPerViewModelAndNamesMatchExactly) {
  auto& hub = Build();
  auto h = std::make_shared<BytesHandler>();
  EXPECT_EQ(hub.SetHandler("app", h), 101);
  // The same handler registered twice counts as two registrations with separate ids.
  EXPECT_EQ(hub.SetHandler("app", h), 102);
  EXPECT_EQ(hub.SetHandler("login", h), 101);
  EXPECT_EQ(hub.SetHandler("App", h), 0);
  EXPECT_EQ(hub.SetHandler("search_bar ", h), 0);
  EXPECT_EQ(hub.SetHandler("sync", nullptr), 0);
  EXPECT_EQ(hub.SetHandler("sync", h), 101);  // the null handler used no id

  EXPECT_FALSE(hub.UnsetHandler("App", 101));
  EXPECT_TRUE(hub.UnsetHandler("login", 101));
  // The id was removed just above, so a second removal finds nothing.
  EXPECT_FALSE(hub.UnsetHandler("login", 101));
  EXPECT_TRUE(hub.UnsetHandler("app", 101));
  auto unset = Lines("👀 UnsetHandler result");
  ASSERT_EQ(unset.size(), 4u);
  EXPECT_EQ(CaptureHandler::Attr(unset[0], "name"), "App");
  EXPECT_EQ(CaptureHandler::Attr(unset[0], "unset"), "false");
  // Two for "app" and one each for "login" and "sync"; unknown names and the null handler return
  // before the line is written.
  EXPECT_EQ(Lines("👀 SetHandler registered").size(), 4u);
}

TEST_F(HubTest, EventsForViewModelsWithoutEventsAreRefused) {
  auto& hub = Build();
  for (const std::string name : {"sync", "upload", "nope", ""}) {
    // Empty bytes would decode without trouble, so the refusal can come from the name alone.
    utils::Error err = hub.SendEvent(name, "");
    EXPECT_EQ(err.message(), "unknown viewmodel: " + name);
    EXPECT_TRUE(utils::Is(err, kErrUnknownViewModel));
  }
  EXPECT_EQ(hub.GetCurrentState("nope"), "");
}

TEST_F(HubTest, UndecodableEventsAreLoggedAndReturned) {
  auto& hub = Build();
  // Each 0xff byte says that another byte of the number follows, so the input ends inside a field
  // tag and no message type can parse it.
  const std::string garbage = "\xff\xff\xff";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app", "failed to unmarshal app event"},
      {"settings", "failed to handle settings action"},
      {"login", "failed to unmarshal login event"},
      {"search_bar", "failed to unmarshal search bar event"},
      {"onboarding", "failed to unmarshal initial sync event"},
      {"receive_share", "failed to unmarshal receive share event"},
      {"create_album", "failed to unmarshal create album event"},
  };
  auto h = std::make_shared<BytesHandler>();
  for (const auto& [name, line] : cases) hub.SetHandler(name, h);
  // A baseline, so that the later comparison counts just what the undecodable events cause.
  size_t delivered = h->Got().size();  // the onboarding reset
  for (const auto& [name, line] : cases) {
    utils::Error err = hub.SendEvent(name, garbage);
    EXPECT_TRUE(utils::Is(err, kErrMalformedEvent)) << name;
    auto lines = Lines(line);
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, utils::kLevelError);
    EXPECT_NE(CaptureHandler::Attr(lines[0], "error"), "<absent>");
  }
  // Three of these view models take events on hub threads; joining them first means a late
  // snapshot would be caught by the comparison.
  hub.WaitForEvents();
  EXPECT_EQ(h->Got().size(), delivered);
  // Empty bytes are a message of defaults, not a failure.
  EXPECT_FALSE(hub.SendEvent("app", ""));
}

TEST_F(HubTest, CallerThreadEventsCompleteBeforeSendEventReturns) {
  auto& hub = Build();
  auto h = std::make_shared<BytesHandler>();
  hub.SetHandler("app", h);
  dto::AppEvent ev;
  ev.set_event_type("open_receive_share");
  ev.set_param("link");
  ASSERT_FALSE(hub.SendEvent("app", Encode(ev)));
  // There is no wait before this check: app events run on the calling thread, so the snapshot has
  // to be here already.
  ASSERT_EQ(h->Got().size(), 1u);
  EXPECT_EQ(h->Last<dto::AppStateSnapshot>().pending_sheet().sheet_name(), "receive_share");
  auto lines = Lines("👀 ->");
  ASSERT_EQ(lines.size(), 1u);
  // No login settings were stored, so the hub starts on the login screen.
  EXPECT_EQ(CaptureHandler::Attr(lines[0], "screen"), "SCREEN_LOGIN");
  EXPECT_EQ(CaptureHandler::Attr(lines[0], "wakeLock"), "false");
}

TEST_F(HubTest, ThreadEventsReturnAtOnceAndAreJoinedOnClose) {
  auto& hub = Build();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> supplier_ran = false;
  // The supplier blocks until the test sets release, which holds the focus event in the middle of
  // its work.
  hub.SearchBar().SetSearchFunctions(
      [&] {
        supplier_ran = true;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        dto::SearchBarFilter f;
        f.set_type("on_this_day");
        return std::vector<dto::SearchBarFilter>{f};
      },
      nullptr);
  dto::SearchBarEvent ev;
  ev.set_event_type("focus");
  ASSERT_FALSE(hub.SendEvent("search_bar", Encode(ev)));  // would hang if run on this thread
  // Holds whether or not the hub thread has started, since the supplier can't return yet.
  EXPECT_EQ(hub.SearchBar().Render().state(), dto::SEARCH_BAR_STATE_UNTOUCHED);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Has to follow the release, because it joins the blocked thread. Once it returns, the locals
  // captured by reference are no longer in use and the result can be checked without waiting.
  hub.Close();
  EXPECT_TRUE(supplier_ran);
  EXPECT_EQ(hub.SearchBar().Render().state(), dto::SEARCH_BAR_STATE_FOCUSED);
  EXPECT_EQ(hub.SearchBar().Render().filter_items_size(), 1);
  // After Close no event thread starts.
  EXPECT_TRUE(hub.SendEvent("search_bar", Encode(ev)));
}

TEST_F(HubTest, AFailingFrontEndDoesNotStopTheChangeOrOtherHandlers) {
  auto& hub = Build();
  auto good = std::make_shared<BytesHandler>();
  hub.SetHandler("sync", std::make_shared<ThrowingHandler>());
  hub.SetHandler("sync", good);
  // Handlers run inside this call, so an exception that escaped the forwarding closure would
  // surface here and fail the test.
  hub.Sync().SetSyncPhase("remote");  // must not throw into the changer
  ASSERT_EQ(good->Got().size(), 1u);
  EXPECT_TRUE(good->Last<dto::SyncStateSnapshot>().remotesyncinprogress());
  // A second change shows that the failure cost the other handler nothing, including its
  // registration.
  hub.Sync().SetSyncPhase("finished");
  EXPECT_EQ(good->Got().size(), 2u);
}

TEST_F(HubTest, HandlersMayCallBackIntoTheHub) {
  auto& hub = Build();
  auto h = std::make_shared<BytesHandler>();
  std::string state_seen;
  h->on_handle_ = [&] { state_seen = hub.GetCurrentState("settings"); };  // the view model lock is free
  hub.SetHandler("settings", h);
  // The handler runs before this returns, so state_seen can be read right away. The state it
  // fetched already holds the new value, and a view model that kept its lock during delivery would
  // hang here.
  hub.Settings().SetPendingUploads(4);
  dto::SettingsStateSnapshot s;
  ASSERT_TRUE(s.ParseFromString(state_seen));
  EXPECT_EQ(s.pending_uploads(), 4);
}

TEST_F(HubTest, RegisteringForOnboardingRestartsItForTheOthers) {
  auto& hub = Build();
  // Moves the flow away from its first phase so that the reset has a visible effect.
  hub.Onboarding().SetOnboardingPhase(dto::ONBOARDING_PHASE_SYNCING);
  auto first = std::make_shared<BytesHandler>();
  auto second = std::make_shared<BytesHandler>();
  hub.SetHandler("onboarding", first);
  EXPECT_TRUE(first->Got().empty());
  EXPECT_EQ(hub.Onboarding().Render().onboarding_phase(), dto::ONBOARDING_PHASE_PERMISSION);
  // The flow is already back at the permission phase, yet the first handler is told of this reset
  // as well.
  hub.SetHandler("onboarding", second);
  ASSERT_EQ(first->Got().size(), 1u);
  EXPECT_TRUE(second->Got().empty());
}

TEST_F(HubTest, LogLinesNeverShowPasswordCodeOrSharePassword) {
  auto& hub = Build();
  auto h = std::make_shared<BytesHandler>();
  hub.SetHandler("login", h);
  // With a handler registered, outgoing receive-share snapshots are logged too, not just the
  // incoming event.
  hub.SetHandler("receive_share", std::make_shared<BytesHandler>());
  auto send = [&](const std::string& type, const std::string& value) {
    dto::LoginEvent ev;
    ev.set_event_type(type);
    ev.set_value(value);
    ASSERT_FALSE(hub.SendEvent("login", Encode(ev)));
  };
  send("email", "user@example.org");
  send("password", "hunter2-secret");
  send("2fa_code", "918273");
  // Covers the other way into the log: the state now holds the password, and reading it writes a
  // debug line.
  hub.GetCurrentState("login");
  dto::ReceiveShareEvent share;
  share.set_event_type("load");
  share.set_url("https://share.example/a/123#linkpassword99");
  ASSERT_FALSE(hub.SendEvent("receive_share", Encode(share)));
  dto::AppEvent open;
  open.set_event_type("open_receive_share");
  open.set_param("https://share.example/a/456#applinkpw77");
  ASSERT_FALSE(hub.SendEvent("app", Encode(open)));
  hub.GetCurrentState("app");
  // The receive-share event runs on a hub thread, so its lines may still be missing before this
  // join.
  hub.WaitForEvents();

  // The front end gets what was typed; the log does not.
  EXPECT_EQ(h->Last<dto::LoginStateSnapshot>().password(), "hunter2-secret");
  std::string text = AllLogText();
  // These finds show that events and links do reach the log, so the missing secrets below are due
  // to masking and not to an empty log.
  EXPECT_NE(text.find("user@example.org"), std::string::npos);
  EXPECT_NE(text.find("https://share.example/a/123"), std::string::npos);
  EXPECT_NE(text.find("https://share.example/a/456"), std::string::npos);
  for (const char* secret : {"hunter2-secret", "918273", "linkpassword99", "applinkpw77"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HubTest, InitialScreenFromLoginAndOnboarding) {
  struct Case {
    bool logged_in;
    std::optional<std::string> onboarding_done;
    dto::InitialScreen screen;
  };
  const std::vector<Case> cases = {
      {false, "true", dto::SCREEN_LOGIN},
      {true, "true", dto::SCREEN_GRID},
      {true, std::nullopt, dto::SCREEN_ONBOARDING},
      {true, "TRUE", dto::SCREEN_ONBOARDING},
  };
  for (const auto& c : cases) {
    // Each case needs an empty database, so the fixture is torn down and set up by hand; the
    // framework's own calls cover the first and last.
    TearDown();
    SetUp();
    if (c.logged_in) LogIn();
    if (c.onboarding_done) Set("syncOnboardingDone", *c.onboarding_done);
    auto& hub = Build();
    EXPECT_EQ(hub.App().Render().initialscreen(), c.screen) << c.logged_in << c.onboarding_done.value_or("-");
    auto login = hub.Login().Render();
    EXPECT_EQ(login.navigate_to_next(), c.logged_in);
    EXPECT_EQ(login.is_screen_loading(), c.logged_in);
    // An absent optional compares unequal to "true", so the case without the setting expects
    // false.
    EXPECT_EQ(hub.Settings().Render().sync_onboarding_done(), c.onboarding_done == "true");
  }
}

TEST_F(HubTest, SettingsFoldersAndCountsFromTheLibrary) {
  // Several values here are near misses: "ALL", "True" and "yes" differ from the exact "all" and
  // "true", so those switches are expected to be off.
  Set("backupMode", "ALL");
  Set("backupVideos", "true");
  Set("backupCamera", "True");
  Set("showMap", "yes");
  Set("notification.onThisDay", "08:30");
  Set("environment", "TEST");
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(repo_->AddSyncDirectory(ctx, "/photos/b", true));
  ASSERT_TRUE(repo_->AddSyncDirectory(ctx, "/photos/a", false));
  auto& hub = Build();
  auto s = hub.Settings().Render();
  EXPECT_FALSE(s.automatic_backup());
  // One entry while automatic backup is off; the next test stores "all" and finds two.
  ASSERT_EQ(s.backup_settings_size(), 1);
  EXPECT_TRUE(s.media_settings(1).value());   // backupVideos
  EXPECT_FALSE(s.media_settings(0).value());  // backupCamera "True"
  EXPECT_FALSE(s.privacy_settings(0).value());
  EXPECT_EQ(s.notificationtimeonthisday(), "08:30");
  ASSERT_EQ(s.enabled_folders_size(), 2);
  // Added second but listed first: the folders come out in path order.
  EXPECT_EQ(s.enabled_folders(0).id(), "/photos/a");
  EXPECT_FALSE(s.enabled_folders(0).value());
  EXPECT_TRUE(s.enabled_folders(1).value());
  EXPECT_EQ(s.media_counts(0).count(), 0);
  EXPECT_EQ(s.version(), utils::ProcessBuildInfo().Version);
  EXPECT_EQ(hub.Login().Render().current_environment(), dto::ENVIRONMENT_TEST);

  // Goes through the name and the encoding, where the checks above used the accessor.
  dto::SyncStateSnapshot sync;
  ASSERT_TRUE(sync.ParseFromString(hub.GetCurrentState("sync")));
  // A hub that has not synced yet already presents itself as finished.
  EXPECT_EQ(sync.message(), "Backup completed");
  EXPECT_EQ(sync.icon(), dto::SYNC_ICON_FINISHED);
}

TEST_F(HubTest, DefaultsWhenSettingsAreAbsent) {
  Set("backupMode", "all");
  auto& hub = Build();
  // The lower-case "all" is the spelling that turns automatic backup on.
  EXPECT_EQ(hub.Settings().Render().backup_settings_size(), 2);
  EXPECT_EQ(hub.Login().Render().current_environment(), dto::ENVIRONMENT_PROD);
  EXPECT_EQ(hub.Settings().Render().notificationtimeonthisday(), "");
}

TEST_F(HubTest, ImportStageOnlyOnMobileHosts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"android", 5}, {"iOS", 5}, {"Android", 4}, {"ios", 4}, {"cli", 4}};
  for (const auto& [platform, stages] : cases) {
    // Each pass replaces the hub but keeps the database, so the platform name is the one thing
    // that differs.
    auto& hub = Build(platform);
    EXPECT_EQ(hub.Onboarding().Render().stages_size(), stages) << platform;
  }
}

TEST_F(HubTest, UnreadableSyncFoldersFailTheBuildAndCountsDoNot) {
  // Takes away the table behind the counts while the folders stay readable, so this build has to
  // succeed with zeros.
  auto dropped = db_.ExecContext(utils::Context::Background(), "DROP TABLE media");
  ASSERT_TRUE(dropped) << dropped.error().message();
  {
    auto& hub = Build();
    EXPECT_EQ(hub.Settings().Render().pending_uploads(), 0);
  }
  dropped = db_.ExecContext(utils::Context::Background(), "DROP TABLE sync_folder");
  ASSERT_TRUE(dropped) << dropped.error().message();
  // Calls the builder directly because Build expects success. The folder table is gone now, and
  // the error returned must be the one that was logged.
  auto hub = buildViewModels(logger_, "cli", *repo_, *translations_);
  ASSERT_FALSE(hub);
  auto lines = Lines("failed to get sync folders");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, utils::kLevelError);
  EXPECT_EQ(CaptureHandler::Attr(lines[0], "err"), hub.error().message());
}

}  // namespace
}  // namespace vantorelm::viewmodels
