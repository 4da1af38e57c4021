// The hub through which graphical front ends reach the core's nine view
// models by name ("app", "sync", "upload", "settings", "login", "search_bar",
// "onboarding", "receive_share", "create_album"; compared exactly). Front ends
// register `CallbackHandler`s that receive every later snapshot in the binary
// protocol-buffer encoding, ask for the current state, and send encoded
// events. The facade builds the hub with `buildViewModels`, wires the view
// models' callbacks through the accessors and calls `Close` before it goes
// away: that joins the threads on which the hub ran events and the view
// models' own threads.
//
// Any thread may call the four front-end operations at once; a fault inside
// one (a view model's event handling or a front end's handler) is logged and
// the operation returns its empty result. A front end's handler that throws
// never reaches the thread that changed the view model. Log lines never show
// the password, the second-factor code or a share link's password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/db/repo.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/viewmodels/app.h"
#include "core/pkg/viewmodels/login.h"
#include "core/pkg/viewmodels/onboarding.h"
#include "core/pkg/viewmodels/search_bar.h"
#include "core/pkg/viewmodels/settings.h"
#include "core/pkg/viewmodels/share_album.h"
#include "core/pkg/viewmodels/sync.h"
#include "core/pkg/viewmodels/threads.h"

namespace vantorelm::viewmodels {

// What a front end implements to receive snapshots.
class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;
  // One snapshot in the protocol-buffer wire format (empty for a snapshot of
  // zero values only).
  virtual void Handle(const std::string& bytes) = 0;
};

// `SendEvent` for a name that takes no events ("sync", "upload") or none of
// the nine; the text is "unknown viewmodel: <name>".
extern const utils::Error kErrUnknownViewModel;
// `SendEvent` with bytes that are not the view model's event message.
extern const utils::Error kErrMalformedEvent;

class ViewModels {
 public:
  ~ViewModels();
  ViewModels(const ViewModels&) = delete;
  ViewModels& operator=(const ViewModels&) = delete;

  // The handler's id, counted per view model from 101; 0 for an unknown name
  // or a null handler. Registering for "onboarding" first resets it.
  int64_t SetHandler(const std::string& name, std::shared_ptr<CallbackHandler> handler);
  // False when the name is unknown or has no handler with `id`.
  bool UnsetHandler(const std::string& name, int64_t id);
  // Decodes and dispatches one event. "search_bar", "receive_share" and
  // "create_album" events run on a thread of the hub and this returns at once.
  utils::Error SendEvent(const std::string& name, const std::string& bytes);
  // The encoded current snapshot; empty for an unknown name.
  std::string GetCurrentState(const std::string& name);

  // Joins every thread the hub and the view models started; events sent
  // afterwards are refused. Idempotent.
  void Close();
  // Joins the event threads started so far (tests).
  void WaitForEvents();

  AppViewModel& App() { return *app_; }
  SyncViewModel& Sync() { return *sync_; }
  UploadViewModel& Upload() { return *upload_; }
  SettingsViewModel& Settings() { return *settings_; }
  LoginViewModel& Login() { return *login_; }
  SearchBarViewModel& SearchBar() { return *search_bar_; }
  OnboardingViewModel& Onboarding() { return *onboarding_; }
  ReceiveShareViewModel& ReceiveShare() { return *receive_share_; }
  CreateAlbumViewModel& CreateAlbum() { return *create_album_; }

 private:
  friend utils::Result<std::unique_ptr<ViewModels>> buildViewModels(const utils::Logger&, const std::string&,
                                                                    db::Repo&, i18n::Translations&,
                                                                    const std::optional<db::SyncStats>&);
  explicit ViewModels(utils::Logger logger) : logger_(std::move(logger)) {}
  template <typename F>
  auto Visit(int which, F&& f);
  template <typename VM>
  int64_t Register(VM& vm, const std::string& name, std::shared_ptr<CallbackHandler> handler,
                   const char* marshal_error);
  template <typename Event>
  utils::Result<Event> Decode(const std::string& bytes, const char* unmarshal_error);
  void LogEvent(const std::string& name, const google::protobuf::Message& event);
  utils::Error SendEventUnrecovered(const std::string& name, const std::string& bytes);

  std::unique_ptr<utils::Clock> clock_ = std::make_unique<utils::SystemClock>();
  std::unique_ptr<AppViewModel> app_;
  std::unique_ptr<SyncViewModel> sync_;
  std::unique_ptr<UploadViewModel> upload_;
  std::unique_ptr<SettingsViewModel> settings_;
  std::unique_ptr<LoginViewModel> login_;
  std::unique_ptr<SearchBarViewModel> search_bar_;
  std::unique_ptr<OnboardingViewModel> onboarding_;
  std::unique_ptr<ReceiveShareViewModel> receive_share_;
  std::unique_ptr<CreateAlbumViewModel> create_album_;
  utils::Logger logger_;
  // Last member: event threads end before the view models they use.
  TaskThreads events_;
};

// Builds the hub and the nine view models from the library's settings, sync
// folders and counts. Fails (after logging "failed to get sync folders") when
// the sync folders can't be read; unreadable counts give zeros. `translations`
// must outlive the hub.
utils::Result<std::unique_ptr<ViewModels>> buildViewModels(const utils::Logger& logger,
                                                           const std::string& platform_name, db::Repo& repo,
                                                           i18n::Translations& translations);
// The same with the library's counts read by the caller (absent: unreadable,
// zeros), for a caller that shows them elsewhere too and counts once.
utils::Result<std::unique_ptr<ViewModels>> buildViewModels(const utils::Logger& logger,
                                                           const std::string& platform_name, db::Repo& repo,
                                                           i18n::Translations& translations,
                                                           const std::optional<db::SyncStats>& counts);

// The single-line text form of a message for debug lines, with the login
// password and code, a password or code typed into a login event, and a
// share link's password left out.
std::string LogText(const google::protobuf::Message& message);

}  // namespace vantorelm::viewmodels
