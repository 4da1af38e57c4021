// The state machine behind a login screen ("login" at the hub): what the user
// typed, the check that e-mail and password are filled, the request handed to
// the core, the outcome the core reports through the setters, and the hidden
// gesture (five taps on the logo, each at most 3 s after the one before) that
// cycles the service environment PROD, TEST, LOCAL. Callbacks run after the
// lock is released, on the event's thread. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/utils/clock.h"
#include "core/pkg/viewmodels/common.h"
#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

using LoginRequestFunc =
    std::function<void(const std::string& email, const std::string& password, const std::string& code)>;

class LoginViewModel : public viewModel<dto::LoginStateSnapshot> {
 public:
  // `clock` must outlive the view model.
  LoginViewModel(TranslateFunc translate, const utils::Clock* clock, std::string environment,
                 bool logged_in);

  void SetLoginSuccess();
  void SetLoginError(const std::string& message);
  void SetShow2FA();
  void Set2FAError(const std::string& message);
  void SetInProgressMessage(const std::string& text);
  void SetScreenLoading(bool loading);
  void SetEnvironment(const std::string& name);
  void SetLinks(const std::string& register_link, const std::string& forgot_password_link);
  void SetVersionInfo(const std::string& text);
  void ClearNavigateToNext();
  // Forgets what was typed and every login flag; keeps field errors, the
  // password visibility, the environment, links, version and tap count.
  void SetLoggedOut();

  void OnLoginRequested(LoginRequestFunc cb) { on_login_requested_ = std::move(cb); }
  void OnEnvironmentChanged(std::function<void(const std::string&)> cb) { on_environment_changed_ = std::move(cb); }

  void HandleEvent(const dto::LoginEvent& event);

 private:
  dto::LoginStateSnapshot render() const;
  void EditField(std::string& field, std::string& error, const std::string& value);
  void Login();
  void TapLogo();

  std::string email_, password_, two_factor_code_;
  std::string current_environment_;
  bool is_password_visible_ = false;
  bool is_login_loading_ = false;
  bool is_screen_loading_ = false;
  bool show_2fa_ = false;
  std::string email_error_, password_error_, two_factor_code_error_;
  std::string error_message_, in_progress_message_;
  bool navigate_to_next_ = false;
  std::string version_info_, register_link_, forgot_password_link_;
  int64_t env_tap_count_ = 0;
  utils::Time last_env_tap_time_;
  TranslateFunc get_translation_;
  const utils::Clock* clock_;
  LoginRequestFunc on_login_requested_;
  std::function<void(const std::string&)> on_environment_changed_;
};

// The number an environment name renders as: TEST 1, LOCAL 2, anything else 0.
dto::Environment EnvironmentFromName(const std::string& name);

inline constexpr utils::Duration kEnvTapGap = std::chrono::seconds(3);
inline constexpr int64_t kEnvTapsToSwitch = 5;

}  // namespace vantorelm::viewmodels
