/*
 * Keeps the state of a login form and turns front-end events and the core's reports into new
 * snapshots. A visible change follows one path: take the lock, edit the fields, pass the lock to
 * notifyChange. Login() and TapLogo() then run the owner's callback with copies made under the
 * lock. A login stays in the loading state from Login() until an outcome setter, SetLoggedOut() or
 * a cancel_login event ends it.
 */
#include "core/pkg/viewmodels/login.h"

namespace vantorelm::viewmodels {

// current_environment_ keeps the name as given, so only the snapshot loses the difference between
// PROD and an unlisted name.
dto::Environment EnvironmentFromName(const std::string& name) {
  if (name == "TEST") return dto::ENVIRONMENT_TEST;
  if (name == "LOCAL") return dto::ENVIRONMENT_LOCAL;
  return dto::ENVIRONMENT_PROD;
}

// The base is built before the members, so the lambda may be stored there but must not run until
// construction ends.
LoginViewModel::LoginViewModel(TranslateFunc translate, const utils::Clock* clock, std::string environment,
                               bool logged_in)
    : viewModel([this] { return render(); }),
      current_environment_(std::move(environment)),
      is_screen_loading_(logged_in),
      navigate_to_next_(logged_in),
      get_translation_(std::move(translate)),
      clock_(clock) {}

dto::LoginStateSnapshot LoginViewModel::render() const {
  dto::LoginStateSnapshot s;
  s.set_email(email_);
  s.set_password(password_);
  s.set_two_factor_code(two_factor_code_);
  s.set_current_environment(EnvironmentFromName(current_environment_));
  s.set_is_password_visible(is_password_visible_);
  s.set_is_login_loading(is_login_loading_);
  s.set_is_screen_loading(is_screen_loading_);
  s.set_show_2fa(show_2fa_);
  s.set_email_error(email_error_);
  s.set_password_error(password_error_);
  s.set_two_factor_code_error(two_factor_code_error_);
  // Derived on each render instead of stored, so no setter has to keep it in step: e-mail and
  // password both filled while a login is loading still give false.
  s.set_login_button_enabled(!email_.empty() && !password_.empty() && !is_login_loading_);
  s.set_navigate_to_next(navigate_to_next_);
  s.set_error_message(error_message_);
  s.set_in_progress_message(in_progress_message_);
  s.set_version_info(version_info_);
  s.set_register_link(register_link_);
  s.set_forgot_password_link(forgot_password_link_);
  return s;
}

void LoginViewModel::SetLoginSuccess() {
  auto lock = Lock();
  // Stays true until ClearNavigateToNext() or SetLoggedOut() takes it back.
  navigate_to_next_ = true;
  is_login_loading_ = false;
  in_progress_message_.clear();
  notifyChange(std::move(lock));
}

void LoginViewModel::SetLoginError(const std::string& message) {
  auto lock = Lock();
  error_message_ = message;
  is_login_loading_ = false;
  in_progress_message_.clear();
  notifyChange(std::move(lock));
}

// Keeps e-mail and password, so the user adds the code and the next Login() sends all three.
void LoginViewModel::SetShow2FA() {
  auto lock = Lock();
  show_2fa_ = true;
  is_login_loading_ = false;
  error_message_.clear();
  in_progress_message_.clear();
  notifyChange(std::move(lock));
}

void LoginViewModel::Set2FAError(const std::string& message) {
  auto lock = Lock();
  two_factor_code_error_ = message;
  is_login_loading_ = false;
  in_progress_message_.clear();
  notifyChange(std::move(lock));
}

void LoginViewModel::SetInProgressMessage(const std::string& text) {
  auto lock = Lock();
  in_progress_message_ = text;
  notifyChange(std::move(lock));
}

void LoginViewModel::SetScreenLoading(bool loading) {
  auto lock = Lock();
  is_screen_loading_ = loading;
  notifyChange(std::move(lock));
}

void LoginViewModel::SetEnvironment(const std::string& name) {
  auto lock = Lock();
  current_environment_ = name;
  notifyChange(std::move(lock));
}

void LoginViewModel::SetLinks(const std::string& register_link, const std::string& forgot_password_link) {
  auto lock = Lock();
  register_link_ = register_link;
  forgot_password_link_ = forgot_password_link;
  notifyChange(std::move(lock));
}

void LoginViewModel::SetVersionInfo(const std::string& text) {
  auto lock = Lock();
  version_info_ = text;
  notifyChange(std::move(lock));
}

void LoginViewModel::ClearNavigateToNext() {
  auto lock = Lock();
  navigate_to_next_ = false;
  notifyChange(std::move(lock));
}

void LoginViewModel::SetLoggedOut() {
  auto lock = Lock();
  navigate_to_next_ = false;
  is_login_loading_ = false;
  is_screen_loading_ = false;
  show_2fa_ = false;
  error_message_.clear();
  in_progress_message_.clear();
  email_.clear();
  password_.clear();
  two_factor_code_.clear();
  notifyChange(std::move(lock));
}

// `field` and `error` are references to members, so they are read only once the lock is held.
// Sending the same value again leaves the second factor alone but still clears the field's error
// and notifies.
void LoginViewModel::EditField(std::string& field, std::string& error, const std::string& value) {
  auto lock = Lock();
  if (value != field) {
    // Another account or password: a code asked for the old one no longer fits.
    show_2fa_ = false;
    two_factor_code_.clear();
    two_factor_code_error_.clear();
  }
  field = value;
  error.clear();
  notifyChange(std::move(lock));
}

void LoginViewModel::Login() {
  auto lock = Lock();
  // Both fields are checked before returning, so an empty form shows both errors at once.
  if (email_.empty()) email_error_ = get_translation_("login.email_required");
  if (password_.empty()) password_error_ = get_translation_("login.password_required");
  if (email_.empty() || password_.empty()) {
    notifyChange(std::move(lock));
    return;
  }
  is_password_visible_ = false;
  is_login_loading_ = true;
  error_message_.clear();
  // Copied while locked: once notifyChange has taken the lock over, another thread may edit the
  // members.
  std::string email = email_, password = password_, code = two_factor_code_;
  notifyChange(std::move(lock));
  if (on_login_requested_) on_login_requested_(email, password, code);
}

void LoginViewModel::TapLogo() {
  auto lock = Lock();
  const utils::Time now = clock_->Now();
  // The count guard skips the comparison when no series is running and the last time means
  // nothing. A gap of exactly 3 s continues the series; 3.5 s after a fourth tap drops the count
  // to 0, and this tap becomes the first.
  if (env_tap_count_ > 0 && now.Sub(last_env_tap_time_) > kEnvTapGap) env_tap_count_ = 0;
  ++env_tap_count_;
  last_env_tap_time_ = now;
  // The count isn't part of the snapshot, so a tap short of the fifth has nothing to notify.
  if (env_tap_count_ < kEnvTapsToSwitch) return;
  env_tap_count_ = 0;
  if (current_environment_ == "PROD") {
    current_environment_ = "TEST";
  } else if (current_environment_ == "TEST") {
    current_environment_ = "LOCAL";
  } else {
    // A name outside the cycle also enters it here, at PROD.
    current_environment_ = "PROD";
  }
  std::string next = current_environment_;
  notifyChange(std::move(lock));
  if (on_environment_changed_) on_environment_changed_(next);
}

void LoginViewModel::HandleEvent(const dto::LoginEvent& event) {
  const std::string& type = event.event_type();
  if (type == "email") {
    EditField(email_, email_error_, event.value());
  } else if (type == "password") {
    EditField(password_, password_error_, event.value());
  } else if (type == "2fa_code") {
    // Doesn't go through EditField, which would hide the second factor as soon as the code
    // changes.
    auto lock = Lock();
    two_factor_code_ = event.value();
    two_factor_code_error_.clear();
    notifyChange(std::move(lock));
  } else if (type == "login") {
    Login();
  } else if (type == "cancel_login") {
    auto lock = Lock();
    is_login_loading_ = false;
    in_progress_message_.clear();
    notifyChange(std::move(lock));
  } else if (type == "toggle_password_visibility") {
    auto lock = Lock();
    is_password_visible_ = !is_password_visible_;
    notifyChange(std::move(lock));
  } else if (type == "tap_logo") {
    TapLogo();
  }
  // "register", "forgot_password" and unknown types: nothing to do.
}

}  // namespace vantorelm::viewmodels
