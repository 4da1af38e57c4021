// The facade's login, logout and account figures: precondition checks, the
// translation of a failed login into what the user is shown, the retry with
// a normalised e-mail, and the orderly stop of background work before the
// library is wiped.
#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>

#include "core/pkg/core/core.h"
#include "core/pkg/core/login_failure.h"
#include "core/pkg/utils/format.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

// The dotted texts double as translation keys and as codes that callers compare, so changing one
// here changes what the front end receives and looks up.
constexpr const char* kErrAlreadyLoggedIn = "login.already_logged_in";
constexpr const char* kErrOffline = "common.offline";
constexpr const char* kErrTotpRequired = "login.totp_required";
constexpr const char* kErrRateLimit = "common.rate_limit";
constexpr const char* kErrInvalidCredentials = "login.invalid_credentials";
constexpr const char* kErrServer = "common.generic_server_error";
constexpr const char* kErrLocalOnly = "this call is for local testing only";

// Lower-cased, then trimmed of white space at both ends.
std::string normalizeEmail(std::string email) {
  // The lambda takes an unsigned char because tolower is undefined for negative char values, which
  // bytes above 0x7F can be.
  std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  email.erase(email.begin(), std::find_if_not(email.begin(), email.end(), space));
  // Searching backwards finds the last character that isn't a space; base() points just behind it,
  // where the erase has to start.
  email.erase(std::find_if_not(email.rbegin(), email.rend(), space).base(), email.end());
  return email;
}

// One "*" per character of a secret typed by the user.
std::string Masked(std::string_view secret) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so "é" (0xC3 0xA9)
  // adds one star, not two.
  for (unsigned char c : secret) chars += (c & 0xC0) != 0x80;
  return std::string(chars, '*');
}

// Times an operation whose result carries no failure of its own.
template <typename F>
auto TimedValue(const utils::Logger& logger, std::string_view name, F&& op) -> std::invoke_result_t<F> {
  using T = std::invoke_result_t<F>;
  // The timing helper expects a value and an error, so an empty error is paired with the result
  // and dropped again afterwards.
  return utils::MeasureDurationV(logger, name, [&] { return std::pair<T, utils::Error>{op(), utils::Error()}; }).first;
}

// The account service's stages, handed to the front end's callback.
class CallbackStages : public account::LoginObserver {
 public:
  // The callback is borrowed, not owned, and must outlive the login call that reports through this
  // object.
  explicit CallbackStages(LoginCallback* callback) : callback_(callback) {}
  void State(const std::string& state) override { callback_->State(state); }

 private:
  LoginCallback* callback_;
};

}  // namespace

// Turns an error into one of a few refusal kinds, which both login paths switch on. An answer from
// the service is judged by its status code alone; transport errors are looked at only when there
// was no such answer.
LoginRefusal ClassifyLoginFailure(const utils::Error& err) {
  if (const auto* rest = utils::As<api::RestClientError>(err)) {
    switch (rest->StatusCode) {
      case 403:
        return LoginRefusal::kSecondFactor;
      case 429:
        return LoginRefusal::kRateLimit;
      case 400:
      case 401:
        return LoginRefusal::kCredentials;
      case 500:
      case 503:
        return LoginRefusal::kServer;
      default:
        return LoginRefusal::kOther;
    }
  }
  if (const auto* transport = utils::As<utils::HttpTransportError>(err)) {
    if (transport->kind == utils::HttpFailureKind::kConnectionRefused) return LoginRefusal::kRefused;
    // Other transport failures, such as a time-out, fall through to kOther and are therefore
    // reported like a server error.
    if (transport->kind == utils::HttpFailureKind::kNoRoute) return LoginRefusal::kNoRoute;
  }
  return LoginRefusal::kOther;
}

// Every successful login, first try or retry, must pass through here: it clears the marks an
// earlier session may have left, so that they don't count against the new one. If the account id
// can't be read, it is logged as empty and the login still stands.
void VantorelmCore::finishLogin(const std::string& email) {
  session_invalidated_.store(false);
  session_rejected_.store(false);
  std::string account_id;
  if (auto id = repo_->GetSetting(Bg(), "accountId"); id && *id) account_id = **id;
  logger_.Info("logged in", {{"username", email}, {"accountId", account_id}});
}

// Blocks until the login is decided and returns an empty error on success, otherwise one of the
// message constants. The inner lambda makes the attempt, the lambda around it sorts out expected
// refusals for the timing record, and the results leave through the two captured variables.
utils::Error VantorelmCore::LoginTOTP(const std::string& email, const std::string& password, const std::string& code) {
  logger_.Debug("called login", {{"username", email}, {"password", Masked(password)}, {"totp", Masked(code)}});
  utils::Error out;
  // A refusal the caller reports in its own words is no fault: the timing
  // record shows an ended call and the refusal is returned afterwards.
  utils::Error refused;
  Guard("", [&] {
    out = utils::MeasureDurationE(logger_, "LoginTOTP", [&]() -> utils::Error {
      utils::Error attempt = [&]() -> utils::Error {
      // Checked before the connection, so a second login is refused offline too. This message
      // isn't in the list of expected refusals below, so the timing record sees it as an error.
      if (repo_->IsLoggedIn(Bg())) return utils::NewError(kErrAlreadyLoggedIn);
      if (requireOnline()) {
        logger_.Error("core is offline");
        return utils::NewError(kErrOffline);
      }
      logger_.Debug("logging in", {{"username", email}});
      // The null argument means that no stages are reported on this path.
      utils::Error err = account_service_->Login(Bg(), email, password, code, nullptr);
      if (!err) {
        finishLogin(email);
        return {};
      }
      // A refusal the caller reports in its own words (wrong password, code
      // needed, too many tries, no connection) is no fault; the service's raw
      // answer stays in the debug log.
      const LoginRefusal refusal = ClassifyLoginFailure(err);
      if (refusal == LoginRefusal::kServer || refusal == LoginRefusal::kOther) {
        logger_.Error("invalid login", {{"err", err.message()}});
      } else {
        logger_.Debug("invalid login", {{"err", err.message()}});
      }
      switch (refusal) {
        case LoginRefusal::kSecondFactor:
          return utils::NewError(kErrTotpRequired);
        case LoginRefusal::kRateLimit:
          return utils::NewError(kErrRateLimit);
        case LoginRefusal::kCredentials: {
          utils::Error retry = account_service_->Login(Bg(), normalizeEmail(email), password, code, nullptr);
          if (!retry) {
            finishLogin(email);
            return {};
          }
          if (ClassifyLoginFailure(retry) == LoginRefusal::kSecondFactor) return utils::NewError(kErrTotpRequired);
          return utils::NewError(kErrInvalidCredentials);
        }
        case LoginRefusal::kRefused:
        case LoginRefusal::kNoRoute:
          return utils::NewError(kErrOffline);
        case LoginRefusal::kServer:
        case LoginRefusal::kOther:
          break;
      }
      return utils::NewError(kErrServer);
      }();
      // Refusals are recognised by their text. A match moves the error to `refused` and gives the
      // timer an empty one; a server error or an existing login stays in `attempt`.
      if (attempt) {
        for (const char* text : {kErrTotpRequired, kErrRateLimit, kErrInvalidCredentials, kErrOffline}) {
          if (attempt.message() == text) {
            refused = std::move(attempt);
            return {};
          }
        }
      }
      return attempt;
    });
  });
  // At most one of the two is set, and both are empty after a successful login.
  return out ? out : refused;
}

utils::Error VantorelmCore::Login(const std::string& email, const std::string& password) {
  return utils::MeasureDurationE(logger_, "Login", [&] { return LoginTOTP(email, password, ""); });
}

// Returns at once and reports through the callback, which must stay alive until `Result` has been
// called. That happens on the calling thread if an account is already logged in, otherwise on the
// started task.
void VantorelmCore::LoginWithTOTPAsync(const CoreContext& core_ctx, const std::string& email,
                                       const std::string& password, const std::string& code,
                                       LoginCallback* callback) {
  logger_.Debug("called login", {{"username", email}, {"password", Masked(password)}, {"2fa", Masked(code)}});
  if (!callback) {
    logger_.Error("login without a callback ignored");
    return;
  }
  if (repo_->IsLoggedIn(core_ctx.ctx())) {
    logger_.Error("already logged in");
    // This result carries the untranslated key, as does the demand for a second factor below; the
    // failures that go through `fail` carry translated text.
    callback->Result(LoginResult{false, kErrAlreadyLoggedIn});
    return;
  }
  // The login ends with the caller's context or with the facade.
  auto [ctx, cancel] = utils::WithCancel(core_ctx.ctx());
  // Everything is captured by value because the caller's strings and context object may be gone by
  // the time the task runs. The context and its cancel function are copied along with them.
  threads_->Go([this, ctx, cancel, email, password, code, callback] {
    // Ties the login to the facade's own context: cancelling that one now cancels this login as
    // well, besides the caller's context it was derived from.
    const uint64_t on_close = core_ctx_->OnCancel(cancel);
    // The returns inside this lambda leave only the lambda, so the clean-up after it still runs on
    // each of these exits.
    Guard("", [&] {
      if (auto offline = requireOnline()) {
        callback->Result(LoginResult{false, offline.message()});
        return;
      }
      logger_.Debug("logging in", {{"username", email}});
      CallbackStages stages(callback);
      utils::Error err = account_service_->Login(ctx, email, password, code, &stages);
      if (!err) {
        finishLogin(email);
        callback->Result(LoginResult{true, ""});
        return;
      }
      auto fail = [&](const char* key) { callback->Result(LoginResult{false, translations_->GetTranslation(key)}); };
      switch (ClassifyLoginFailure(err)) {
        case LoginRefusal::kSecondFactor:
          logger_.Error("invalid login", {{"err", err.message()}});
          callback->Result(LoginResult{false, kErrTotpRequired});
          return;
        case LoginRefusal::kCredentials: {
          logger_.Error("invalid login", {{"err", err.message()}});
          // A returned error counts as true, so this branch is the failed retry, whatever its
          // cause. The retry passes no stage observer, so the callback hears no stages from it.
          if (account_service_->Login(ctx, normalizeEmail(email), password, code, nullptr)) {
            fail(kErrInvalidCredentials);
            return;
          }
          finishLogin(email);
          callback->Result(LoginResult{true, ""});
          return;
        }
        case LoginRefusal::kServer:
          logger_.Error("invalid login", {{"err", err.message()}});
          fail("ServerTryAgainLater");
          return;
        case LoginRefusal::kNoRoute:
          logger_.Error("invalid login", {{"err", err.message()}});
          fail("ConnectionYouNeedInternet");
          return;
        case LoginRefusal::kRateLimit:
        case LoginRefusal::kRefused:
        case LoginRefusal::kOther:
          // A rate limit and a refused connection share the generic text with unknown errors here,
          // whereas LoginTOTP gives each its own message.
          break;
      }
      logger_.Error("unexpected login error", {{"err", err.message()}});
      fail("ServerTryAgainLater");
    });
    // Removed before the task ends, or the facade's context would keep a cancel function for a
    // login that is already over.
    core_ctx_->RemoveOnCancel(on_close);
    cancel();  // releases the child context
  });
}

void VantorelmCore::LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                               LoginCallback* callback) {
  // An empty code stands for a login without a second factor; if one is needed, the result says so
  // and the caller can try again with a code.
  LoginWithTOTPAsync(ctx, email, password, "", callback);
}

std::string VantorelmCore::GetUserId() {
  auto account = account_service_->AccountInfo(Bg());
  // No stored account gives an empty string, not an error.
  return account ? account->AccountID : std::string();
}

// Gives nothing both when nobody is logged in and when the account can't be read; only the first
// case leaves a warning in the log.
std::optional<core::AccountInfo> VantorelmCore::AccountInfo() {
  std::optional<core::AccountInfo> out;
  Guard("AccountInfo", [&] {
    out = TimedValue(logger_, "AccountInfo", [&]() -> std::optional<core::AccountInfo> {
      if (auto err = requiredLoggedIn()) {
        logger_.Warn("accountInfo", {{"err", err.message()}});
        return std::nullopt;
      }
      auto local = account_service_->AccountInfo(Bg());
      if (!local) return std::nullopt;
      return core::AccountInfo{local->Email, local->FirstName, local->LastName, local->AccountID,
                               local->SupportToken};
    });
  });
  return out;
}

// Works from the quota the account service returns and makes no login check of its own; a quota
// that can't be read gives nothing.
std::optional<core::StorageInfo> VantorelmCore::StorageInfo() {
  std::optional<core::StorageInfo> out;
  Guard("StorageInfo", [&] {
    out = TimedValue(logger_, "StorageInfo", [&]() -> std::optional<core::StorageInfo> {
      auto quota = account_service_->QuotaInfo(Bg());
      if (!quota) return std::nullopt;
      const int64_t used = quota->RemoteStorageUsed;
      const int64_t available = quota->RemoteStorageAvailable;
      // No storage at all counts as full rather than as a division by zero.
      const double percent =
          available > 0 ? static_cast<double>(used) / static_cast<double>(available) : 1.0;
      // `percent` is a fraction, not a number up to 100: 250 bytes used of 1000 available give
      // 0.25. It isn't capped, so using more than is available gives a value above 1.
      return core::StorageInfo{percent, available, used, utils::FormatBytes(available), utils::FormatBytes(used)};
    });
  });
  return out;
}

// Timed under the name MediaInfo because that call gets its figures here.
std::optional<db::SyncStats> VantorelmCore::syncStats() {
  std::optional<db::SyncStats> out;
  Guard("MediaInfo", [&] {
    out = TimedValue(logger_, "MediaInfo", [&]() -> std::optional<db::SyncStats> {
      auto stats = repo_->GetSyncStats(Bg());
      if (!stats) return std::nullopt;
      return *stats;
    });
  });
  return out;
}

std::optional<core::MediaInfo> VantorelmCore::MediaInfo() {
  auto stats = syncStats();
  if (!stats) return std::nullopt;
  return core::MediaInfo{stats->MediaCount.Photos, stats->MediaCount.Videos, stats->MediaCount.LivePhotos,
                         stats->NotUploaded};
}

// Gives a result in every case: a failure is put into the version text as "offline (reason)"
// instead of being returned as an error, and the address is filled in first so that it is present
// either way.
core::ServerInfo VantorelmCore::ServerInfo(const CoreContext& ctx) {
  logger_.Debug("called ServerInfo");
  return TimedValue(logger_, "ServerInfo", [&] {
    core::ServerInfo info;
    info.Url = api_client_->GetBaseUrl();
    // Asking again would only wait for another time-out: the answer is known.
    if (utils::Error unreachable = api_client_->Unreachable()) {
      info.Version = "offline (" + unreachable.message() + ")";
      return info;
    }
    auto version = account_service_->ServerInfo(ctx.ctx());
    // Online means that this very request was answered.
    info.Online = version.has_value();
    info.Version = version ? *version : "offline (" + version.error().message() + ")";
    return info;
  });
}

std::string VantorelmCore::GetRegisterLink() { return api_client_->GetBaseUrl() + "/register"; }
std::string VantorelmCore::GetForgotPasswordLink() { return api_client_->GetBaseUrl() + "/recovery"; }

// The order matters: screens first, then stopping the background work, then waiting for it, and
// the account last. Ending the account earlier would let a running task write rows into a library
// that has just been emptied.
utils::Error VantorelmCore::Logout() {
  utils::Error out;
  Guard("Logout", [&] {
    out = utils::MeasureDurationE(logger_, "Logout", [&]() -> utils::Error {
      // The screens go back to the login whatever follows.
      view_models_->Login().SetLoggedOut();
      view_models_->Onboarding().Reset();
      view_models_->Settings().ToggleSetting("syncOnboardingDone", false, "");
      view_models_->App().SetScreenAndResetSheet(dto::SCREEN_LOGIN);
      // Without an account there is nothing to stop or wipe, so this counts as success, with the
      // screens already reset.
      if (!repo_->IsLoggedIn(Bg())) return {};
      resetCacheWorker();
      // Asks the sync to stop before the waits below, so that they wait for work that is ending,
      // not for a full run.
      StopSync();
      // No task still ending may write into the emptied library.
      sync_task_->Wait();
      upload_task_->Wait();
      crash_handler_->ClearContext();
      return logoutAccount(Bg());
    });
  });
  return out;
}

// The mark is cleared even if the service's logout fails, and the error is still passed on to the
// caller.
utils::Error VantorelmCore::logoutAccount(const utils::ContextPtr& ctx) {
  utils::Error err = account_service_->Logout(ctx);
  // The service may refuse the logout of a session it rejected already, which
  // marks the session rejected once more. That belongs to the session just
  // ended and must not log out the next login.
  session_invalidated_.store(false);
  return err;
}

// The service's side is reset first; if that fails, the local library is left as it was and the
// error is returned.
utils::Error VantorelmCore::ResetAccount(const CoreContext& ctx) {
  logger_.Debug("called resteAccount");
  utils::Error out;
  Guard("", [&] {
    out = utils::MeasureDurationE(logger_, "ResetAccount", [&]() -> utils::Error {
      if (account_service_->GetEnvironment(ctx.ctx()) != "LOCAL") return utils::NewError(kErrLocalOnly);
      if (auto err = api_client_->ResetAccount(ctx.ctx())) return err;
      return ResetAccountLocally(ctx.ctx());
    });
  });
  return out;
}

utils::Error VantorelmCore::ResetAccountLocally(const utils::ContextPtr& ctx) {
  logger_.Debug("called ResetAccountLocally");
  // Repeated here because this method can also be called on its own, without the check in
  // ResetAccount.
  if (account_service_->GetEnvironment(ctx) != "LOCAL") return utils::NewError(kErrLocalOnly);
  return repo_->ResetAccount(ctx);
}

// Connects the view models' requests to the operations above. The callbacks capture `this`, so the
// facade has to exist for as long as they can be called.
void VantorelmCore::installLoginHooks() {
  view_models_->Settings().OnLogoutRequested([this] {
    // A failed logout is only logged; the user is taken to the login page either way.
    if (auto err = Logout()) logger_.Error("logout failed", {{"error", err}});
    logger_.Info("logout finished");
    view_models_->App().NavigateTo(dto::APP_ROUTE_LOGIN, "", true);
  });
  view_models_->Login().OnLoginRequested([this](const std::string& email, const std::string& password,
                                                 const std::string& code) {
    // The login blocks on the network, so it runs on a task of its own with copies of the strings,
    // and the caller returns at once.
    threads_->Go([this, email, password, code] {
      auto& login = view_models_->Login();
      if (utils::Error err = LoginTOTP(email, password, code)) {
        // The same refusal has two meanings: without a code the user still has to be asked for
        // one, while with a code it means that the one entered wasn't accepted.
        if (err.message() == kErrTotpRequired) {
          if (code.empty()) {
            login.SetShow2FA();
          } else {
            login.Set2FAError(translations_->GetTranslation("login.totp_invalid"));
          }
          return;
        }
        // The message doubles as the translation key, so what LoginTOTP returns has to remain a
        // key the translations know.
        login.SetLoginError(translations_->GetTranslation(err.message()));
        return;
      }
      RefreshSettingsViewModel();
      // Settings are refreshed first, then the target screen is chosen: the grid if the sync
      // onboarding is done, the onboarding otherwise. Success is reported last, when the screen is
      // already set.
      view_models_->App().SetScreen(repo_->GetSettingBool(Bg(), "syncOnboardingDone") ? dto::SCREEN_GRID
                                                                                       : dto::SCREEN_ONBOARDING);
      login.SetLoginSuccess();
    });
  });
}

}  // namespace vantorelm::core
