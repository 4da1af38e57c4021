/*
 * Connects front ends, which name a view model by string, to nine typed view models and passes
 * encoded protocol-buffer messages between them. Lookup turns the name into a Which and Visit
 * turns that into a typed reference, so registering, unregistering and reading state share one
 * path. Snapshots go out through the closure that Register installs. Events come in through
 * SendEvent, which decodes them and runs them on the caller's thread or on a thread of events_.
 * buildViewModels creates the members in the order their links need, and Close joins the event
 * threads before it closes view models they may be using.
 */
#include "core/pkg/viewmodels/viewmodels.h"

#include <fmt/format.h>

#include <optional>

#include "core/pkg/utils/build.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/recover.h"
#include "core/pkg/viewmodels/valid_text.h"

namespace vantorelm::viewmodels {

// SendEvent returns errors with their own text that wrap these two, so callers test with utils::Is
// instead of comparing messages.
const utils::Error kErrUnknownViewModel = utils::Error::Sentinel("unknown viewmodel");
const utils::Error kErrMalformedEvent = utils::Error::Sentinel("malformed event");

namespace {

// The header can't see this enum, which is why Visit takes its value as a plain int.
enum Which { kApp, kSync, kUpload, kSettings, kLogin, kSearchBar, kOnboarding, kReceiveShare, kCreateAlbum };

// Names match exactly, so "App" and "search_bar " with a trailing space give nullopt, which the
// callers turn into 0, false, an empty string or an error.
std::optional<Which> Lookup(const std::string& name) {
  static const std::pair<const char*, Which> kNames[] = {
      {"app", kApp},
      {"sync", kSync},
      {"upload", kUpload},
      {"settings", kSettings},
      {"login", kLogin},
      {"search_bar", kSearchBar},
      {"onboarding", kOnboarding},
      {"receive_share", kReceiveShare},
      {"create_album", kCreateAlbum},
  };
  for (const auto& [n, w] : kNames) {
    if (name == n) return w;
  }
  return std::nullopt;
}

// The share password travels after "#" in a share link.
std::string WithoutLinkPassword(const std::string& url) {
  // Cuts at the first "#": "a/123#pw" has it at index 5 and becomes "a/123". Text without one
  // comes back whole.
  auto hash = url.find('#');
  return hash == std::string::npos ? url : url.substr(0, hash);
}

}  // namespace

// Masks a copy, so the message itself still reaches the view model or front end with its secrets
// intact. A new message type that carries a secret needs its own branch here, because the last
// return prints everything.
std::string LogText(const google::protobuf::Message& message) {
  if (const auto* login = dynamic_cast<const dto::LoginStateSnapshot*>(&message)) {
    dto::LoginStateSnapshot masked = *login;
    masked.clear_password();
    masked.clear_two_factor_code();
    return masked.ShortDebugString();
  }
  if (const auto* ev = dynamic_cast<const dto::LoginEvent*>(&message)) {
    // The value is a secret for these two event types; other login events, such as "email", fall
    // through and are printed in full.
    if (ev->event_type() == "password" || ev->event_type() == "2fa_code") {
      dto::LoginEvent masked = *ev;
      masked.clear_value();
      return masked.ShortDebugString();
    }
  }
  if (const auto* ev = dynamic_cast<const dto::ReceiveShareEvent*>(&message)) {
    dto::ReceiveShareEvent masked = *ev;
    masked.set_url(WithoutLinkPassword(ev->url()));
    return masked.ShortDebugString();
  }
  // A share link opened from outside reaches the receive-share sheet through
  // the app view model: the event's parameter and the pending sheet's.
  if (const auto* ev = dynamic_cast<const dto::AppEvent*>(&message)) {
    dto::AppEvent masked = *ev;
    masked.set_param(WithoutLinkPassword(ev->param()));
    return masked.ShortDebugString();
  }
  if (const auto* app = dynamic_cast<const dto::AppStateSnapshot*>(&message)) {
    dto::AppStateSnapshot masked = *app;
    // Without this test, mutable_pending_sheet would create the submessage and the log would show
    // a sheet that isn't pending.
    if (masked.has_pending_sheet()) {
      masked.mutable_pending_sheet()->set_param(WithoutLinkPassword(app->pending_sheet().param()));
    }
    return masked.ShortDebugString();
  }
  return message.ShortDebugString();
}

ViewModels::~ViewModels() { Close(); }

// The destructor calls this too, also for a hub whose construction stopped early, hence the null
// tests.
void ViewModels::Close() {
  events_.Close();  // first: event threads use the view models below
  if (search_bar_) search_bar_->Close();
  if (settings_) settings_->Close();
}

void ViewModels::WaitForEvents() { events_.Wait(); }

// Calls f with the chosen view model and the log text for a snapshot that fails to encode. The
// return type is deduced, so f has to return the same type for all nine. The default branch stands
// for kCreateAlbum, so a new Which value needs its own case or it would reach the album view
// model.
template <typename F>
auto ViewModels::Visit(int which, F&& f) {
  switch (which) {
    case kApp: return f(*app_, "failed to marshal app state");
    case kSync: return f(*sync_, "failed to marshal sync state");
    case kUpload: return f(*upload_, "failed to marshal upload state");
    case kSettings: return f(*settings_, "failed to marshal settings state");
    case kLogin: return f(*login_, "failed to marshal login state");
    case kSearchBar: return f(*search_bar_, "failed to marshal search bar state");
    case kOnboarding: return f(*onboarding_, "failed to marshal initial sync state");
    case kReceiveShare: return f(*receive_share_, "failed to marshal receive share state");
    default: return f(*create_album_, "failed to marshal create album state");
  }
}

// Wraps the handler in a closure typed for this view model's snapshot and returns the id the view
// model gives it. The closure shares ownership of the handler and keeps marshal_error as a bare
// pointer, which has to outlive it; Visit passes string literals.
template <typename VM>
int64_t ViewModels::Register(VM& vm, const std::string& name, std::shared_ptr<CallbackHandler> handler,
                             const char* marshal_error) {
  using Snapshot = std::decay_t<decltype(vm.Render())>;
  auto forward = [this, name, handler, marshal_error](const Snapshot& snapshot) {
    std::string bytes;
    // A snapshot that can't be encoded is logged and dropped for this handler, which stays
    // registered for later ones.
    if (!SerializeValidUTF8(snapshot, &bytes)) {
      logger_.Error(marshal_error, {{"error", utils::Error("cannot encode " + snapshot.GetTypeName())}});
      return;
    }
    if (logger_.Enabled(utils::kLevelDebug)) {
      // App snapshots are logged as two fields instead of their full text; the branch is chosen at
      // compile time because other snapshot types lack these accessors.
      if constexpr (std::is_same_v<Snapshot, dto::AppStateSnapshot>) {
        logger_.Debug("👀 ->", {{"name", name},
                               {"screen", dto::InitialScreen_Name(snapshot.initialscreen())},
                               {"wakeLock", snapshot.wakelockactive()}});
      } else {
        logger_.Debug("👀 ->", {{"name", name}, {"state", LogText(snapshot)}});
      }
    }
    // A front end's fault stays here: the thread that changed the view model
    // and the other handlers of this change go on.
    utils::RunRecovered([&] { handler->Handle(bytes); });
  };
  return vm.SetHandler(forward);
}

int64_t ViewModels::SetHandler(const std::string& name, std::shared_ptr<CallbackHandler> handler) {
  return utils::RunRecoveredValue([&]() -> int64_t {
           auto which = Lookup(name);
           if (!which) return 0;
           // A new onboarding screen starts the flow again; handlers already
           // registered hear of it, the new one does not.
           if (*which == kOnboarding) onboarding_->Reset();
           // Tested after the reset, so a null handler for "onboarding" restarts the flow as well,
           // yet gets no id.
           if (!handler) return 0;
           int64_t id = Visit(*which, [&](auto& vm, const char* marshal_error) {
             return Register(vm, name, handler, marshal_error);
           });
           logger_.Debug("👀 SetHandler registered", {{"name", name}, {"handlerID", id}});
           return id;
         })
      .value_or(0);
}

bool ViewModels::UnsetHandler(const std::string& name, int64_t id) {
  return utils::RunRecoveredValue([&]() -> bool {
           bool unset = false;
           if (auto which = Lookup(name)) {
             unset = Visit(*which, [&](auto& vm, const char*) { return vm.UnsetHandler(id); });
           }
           // Also written for an unknown name, with unset false.
           logger_.Debug("👀 UnsetHandler result", {{"name", name}, {"handlerID", id}, {"unset", unset}});
           return unset;
         })
      .value_or(false);
}

std::string ViewModels::GetCurrentState(const std::string& name) {
  return utils::RunRecoveredValue([&]() -> std::string {
           auto which = Lookup(name);
           if (!which) return {};
           return Visit(*which, [&](auto& vm, const char*) {
             auto snapshot = vm.Render();
             // Building the text copies and formats the snapshot, so it is skipped unless debug
             // lines are wanted.
             if (logger_.Enabled(utils::kLevelDebug)) {
               logger_.Debug("👀 called GetCurrentState", {{"name", name}, {"state", LogText(snapshot)}});
             }
             std::string bytes;
             SerializeValidUTF8(snapshot, &bytes);  // a failure leaves what the encoder produced
             return bytes;
           });
         })
      .value_or(std::string());
}

template <typename Event>
utils::Result<Event> ViewModels::Decode(const std::string& bytes, const char* unmarshal_error) {
  Event ev;
  // Empty bytes parse as a message of defaults and pass; truncated or malformed bytes fail.
  if (!ev.ParseFromString(bytes)) {
    // Three bytes of 0xff sent to "app" give a text that starts "cannot parse AppEvent from 3
    // bytes". Passing the sentinel as an argument lets utils::Is find it in the result.
    utils::Error err = utils::Errorf("cannot parse {} from {} bytes: {}", Event::descriptor()->name(), bytes.size(),
                                     kErrMalformedEvent);
    logger_.Error(unmarshal_error, {{"error", err}});
    return std::unexpected(err);
  }
  return ev;
}

void ViewModels::LogEvent(const std::string& name, const google::protobuf::Message& event) {
  if (logger_.Enabled(utils::kLevelDebug)) logger_.Debug("👀 <-", {{"name", name}, {"event", LogText(event)}});
}

utils::Error ViewModels::SendEventUnrecovered(const std::string& name, const std::string& bytes) {
  auto which = Lookup(name);
  // Checked before decoding, so these names give kErrUnknownViewModel whatever the bytes hold.
  if (!which || *which == kSync || *which == kUpload) {
    return utils::Error(fmt::format("unknown viewmodel: {}", name), kErrUnknownViewModel);
  }
  // Decodes the bytes as `Event` and hands it to `vm`, on the caller's thread
  // or on a hub thread (joined on Close).
  enum class On { kCaller, kHubThread };
  // The unused Event pointer is there for template deduction: callers pass a typed null to choose
  // the message type. On the caller's thread the event is finished when this returns; on a hub
  // thread success means that it was accepted.
  auto dispatch = [&]<typename Event>(auto& vm, const char* unmarshal_error, On on, Event* = nullptr) -> utils::Error {
    auto ev = Decode<Event>(bytes, unmarshal_error);
    if (!ev) return ev.error();
    LogEvent(name, *ev);
    if (on == On::kCaller) {
      vm.HandleEvent(*ev);
      return {};
    }
    // The closure owns the event because it outlives this call. It may refer to vm because Close
    // joins these threads before the view models are destroyed. Go refuses once the hub is closed.
    if (!events_.Go([&vm, ev = std::move(*ev)] { vm.HandleEvent(ev); })) {
      return utils::Error(fmt::format("view models are closed: {} event dropped", name));
    }
    return {};
  };
  switch (*which) {
    case kApp:
      return dispatch(*app_, "failed to unmarshal app event", On::kCaller, static_cast<dto::AppEvent*>(nullptr));
    case kLogin:
      return dispatch(*login_, "failed to unmarshal login event", On::kCaller, static_cast<dto::LoginEvent*>(nullptr));
    case kOnboarding:
      return dispatch(*onboarding_, "failed to unmarshal initial sync event", On::kCaller,
                      static_cast<dto::OnboardingEvent*>(nullptr));
    case kSearchBar:
      return dispatch(*search_bar_, "failed to unmarshal search bar event", On::kHubThread,
                      static_cast<dto::SearchBarEvent*>(nullptr));
    case kReceiveShare:
      return dispatch(*receive_share_, "failed to unmarshal receive share event", On::kHubThread,
                      static_cast<dto::ReceiveShareEvent*>(nullptr));
    case kCreateAlbum:
      return dispatch(*create_album_, "failed to unmarshal create album event", On::kHubThread,
                      static_cast<dto::CreateAlbumEvent*>(nullptr));
    case kSettings: {
      // The settings view model answers first; only an accepted action is logged.
      auto ev = Decode<dto::SettingsAction>(bytes, "failed to handle settings action");
      if (!ev) return ev.error();
      // An error tests as true, so a refused action returns here and leaves no event line.
      if (utils::Error err = settings_->HandleAction(*ev)) return err;
      LogEvent(name, *ev);
      return {};
    }
    default:
      return utils::Error(fmt::format("unknown viewmodel: {}", name), kErrUnknownViewModel);
  }
}

// A fault during decoding or handling on this thread yields the empty error, the same value as
// success. A fault on a hub thread does not pass through this result.
utils::Error ViewModels::SendEvent(const std::string& name, const std::string& bytes) {
  return utils::RunRecoveredValue([&] { return SendEventUnrecovered(name, bytes); }).value_or(utils::Error());
}

// ---- construction -----------------------------------------------------------------------------

utils::Result<std::unique_ptr<ViewModels>> buildViewModels(const utils::Logger& logger,
                                                           const std::string& platform_name, db::Repo& repo,
                                                           i18n::Translations& translations) {
  auto counts = repo.GetSyncStats(utils::Context::Background());
  // Failed counts are passed on as absent, so they don't fail the build.
  return buildViewModels(logger, platform_name, repo, translations,
                         counts ? std::optional<db::SyncStats>(*counts) : std::nullopt);
}

// This overload is the class's friend and so the one that can call the private constructor and
// fill the members; the other delegates to it.
utils::Result<std::unique_ptr<ViewModels>> buildViewModels(const utils::Logger& logger,
                                                           const std::string& platform_name, db::Repo& repo,
                                                           i18n::Translations& translations,
                                                           const std::optional<db::SyncStats>& counts) {
  const auto ctx = utils::Context::Background();
  // Absent and unreadable settings read alike: the default.
  auto setting = [&](const std::string& key) -> std::optional<std::string> {
    auto v = repo.GetSetting(ctx, key);
    return v ? *v : std::nullopt;
  };
  // Just the exact text "true" counts; "True", "yes" and an absent setting are all false.
  auto is_true = [&](const std::string& key) { return setting(key) == std::optional<std::string>("true"); };
  TranslateFunc translate = [&translations](std::string_view key) { return translations.GetTranslation(key); };

  std::unique_ptr<ViewModels> hub(new ViewModels(logger));

  const bool onboarding_done = is_true("syncOnboardingDone");
  const bool logged_in = repo.IsLoggedIn(ctx);
  // Login is decided first: a finished onboarding without a login still opens the login screen.
  // Logged in, "true" gives the grid and anything else gives onboarding.
  int32_t screen = !logged_in ? dto::SCREEN_LOGIN : onboarding_done ? dto::SCREEN_GRID : dto::SCREEN_ONBOARDING;
  hub->app_ = std::make_unique<AppViewModel>(screen);
  // The view models get a raw clock pointer; clock_ is declared before them and is therefore
  // destroyed after them.
  hub->upload_ = std::make_unique<UploadViewModel>(hub->clock_.get());
  hub->sync_ = std::make_unique<SyncViewModel>(translate);

  SettingsInitialState initial;
  initial.automaticBackup = setting("backupMode").value_or("manual") == "all";
  initial.cellularBackup = is_true("backupCellular");
  initial.videosEnabled = is_true("backupVideos");
  initial.photosEnabled = is_true("backupCamera");
  initial.mapEnabled = is_true("showMap");
  initial.backupNotifications = is_true("notification.backup");
  initial.notificationTimeOnThisDay = setting("notification.onThisDay").value_or("");

  auto folders = repo.GetSyncDirectories(ctx);
  // Returning here destroys a hub that has no settings or search bar yet, a state Close has to
  // cope with.
  if (!folders) {
    logger.Error("failed to get sync folders", {{"err", folders.error().message()}});
    return std::unexpected(folders.error());
  }
  for (const auto& f : *folders) initial.enabledFolders[f.Directory] = f.Enabled;

  if (counts) {
    initial.photosCount = counts->MediaCount.Photos;
    initial.videosCount = counts->MediaCount.Videos;
    initial.pendingUploads = counts->NotUploaded;
  }
  initial.syncOnboardingDone = onboarding_done;
  initial.version = utils::ProcessBuildInfo().Version;
  hub->settings_ = std::make_unique<SettingsViewModel>(translate, std::move(initial));

  hub->login_ = std::make_unique<LoginViewModel>(translate, hub->clock_.get(),
                                                 setting("environment").value_or("PROD"), repo.IsLoggedIn(ctx));
  hub->search_bar_ = std::make_unique<SearchBarViewModel>(NewDebounceScheduler(kSearchDebounce));
  // Compared exactly: "Android" and "ios" count as non-mobile and get four onboarding stages
  // instead of five.
  hub->onboarding_ = NewOnboardingViewModel(translate, platform_name == "android" || platform_name == "iOS");
  hub->receive_share_ = std::make_unique<ReceiveShareViewModel>();
  // Needs app_ to exist already, just as the next line needs search_bar_; keep this order when
  // adding view models that refer to each other.
  hub->create_album_ = std::make_unique<CreateAlbumViewModel>(hub->app_.get());
  hub->app_->SetSearchBarViewModel(hub->search_bar_.get());
  return hub;
}

}  // namespace vantorelm::viewmodels
