/*
 * Drives LoginViewModel through its events and checks the rendered snapshot, the requests and the
 * environment changes it hands out. The fixture starts logged out in PROD and stores what both
 * callbacks receive, while a hand-moved clock makes the gaps between logo taps exact. A Recorder
 * is added where the notifications themselves matter.
 */
#include "core/pkg/viewmodels/login.h"

#include <gtest/gtest.h>

#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Recorder;

dto::LoginEvent Ev(const std::string& type, const std::string& value = "") {
  dto::LoginEvent e;
  e.set_event_type(type);
  e.set_value(value);
  return e;
}

class LoginTest : public ::testing::Test {
 protected:
  // Declared before vm_, which keeps its address: members are destroyed in reverse, so the clock
  // outlives the view model.
  FakeClock clock_;
  LoginViewModel vm_{testing::English(), &clock_, "PROD", false};
  struct Request {
    std::string email, password, code;
  };
  std::vector<Request> requests_;
  std::vector<std::string> environments_;

  void SetUp() override {
    vm_.OnLoginRequested([this](const std::string& e, const std::string& p, const std::string& c) {
      requests_.push_back({e, p, c});
    });
    vm_.OnEnvironmentChanged([this](const std::string& env) { environments_.push_back(env); });
  }
  // Moves the clock first, so `after` is the gap before this tap.
  void Tap(utils::Duration after = 0s) {
    clock_.Advance(after);
    vm_.HandleEvent(Ev("tap_logo"));
  }
};

// Only the password is filled, so one error must appear and the other stay empty.
TEST_F(LoginTest, EmptyFieldsGiveFieldErrorsAndNoRequest) {
  vm_.HandleEvent(Ev("password", "secret"));
  vm_.HandleEvent(Ev("login"));
  auto s = vm_.Render();
  EXPECT_EQ(s.email_error(), "Email is required");
  EXPECT_EQ(s.password_error(), "");
  EXPECT_FALSE(s.is_login_loading());
  EXPECT_FALSE(s.login_button_enabled());
  EXPECT_TRUE(requests_.empty());

  // Logging out keeps the field error; an edit of the field clears it.
  vm_.SetLoggedOut();
  EXPECT_EQ(vm_.Render().email_error(), "Email is required");
  vm_.HandleEvent(Ev("email", "a@b.c"));
  EXPECT_EQ(vm_.Render().email_error(), "");
}

TEST_F(LoginTest, RequestHidesPasswordAndWaitsForTheOutcome) {
  Recorder<dto::LoginStateSnapshot> rec(vm_);
  vm_.HandleEvent(Ev("email", "a@b.c"));
  vm_.HandleEvent(Ev("password", "pw"));
  vm_.HandleEvent(Ev("toggle_password_visibility"));
  EXPECT_TRUE(vm_.Render().is_password_visible());
  EXPECT_TRUE(vm_.Render().login_button_enabled());
  vm_.HandleEvent(Ev("login"));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].email, "a@b.c");
  EXPECT_EQ(requests_[0].password, "pw");
  EXPECT_EQ(requests_[0].code, "");
  // The callback runs after the notification of the loading state.
  auto loading = rec.Last();
  // The request has been made but no outcome reported, so the form is still loading and the button
  // is off although both fields are filled.
  EXPECT_TRUE(loading.is_login_loading());
  EXPECT_FALSE(loading.is_password_visible());
  EXPECT_FALSE(loading.login_button_enabled());
  // A second "login" is not refused by the view model.
  vm_.HandleEvent(Ev("login"));
  EXPECT_EQ(requests_.size(), 2u);

  vm_.SetShow2FA();
  auto s = vm_.Render();
  EXPECT_TRUE(s.show_2fa());
  EXPECT_FALSE(s.is_login_loading());

  vm_.HandleEvent(Ev("2fa_code", "123456"));
  vm_.Set2FAError("wrong code");
  EXPECT_EQ(vm_.Render().two_factor_code_error(), "wrong code");
  // Neither credential changed since SetShow2FA(), so the code is still there to be sent.
  vm_.HandleEvent(Ev("login"));
  EXPECT_EQ(requests_.back().code, "123456");
  vm_.SetLoginSuccess();
  s = vm_.Render();
  EXPECT_TRUE(s.navigate_to_next());
  EXPECT_FALSE(s.is_login_loading());

  vm_.SetLoggedOut();
  s = vm_.Render();
  EXPECT_FALSE(s.navigate_to_next());
  EXPECT_FALSE(s.show_2fa());
  EXPECT_EQ(s.email(), "");
  EXPECT_EQ(s.password(), "");
  EXPECT_EQ(s.two_factor_code(), "");
}

// Each case sends one edit to a fresh view model that has a code and a code error. The same value
// keeps both, since EditField() compares before it stores; a different one clears them and hides
// the code field.
TEST_F(LoginTest, ChangedCredentialsHideTheSecondFactor) {
  struct Case {
    std::string type, value;
    bool keeps_code;
  };
  const std::vector<Case> cases = {
      {"email", "a@b.c", true},   // same e-mail
      {"email", "x@b.c", false},  // another one
      {"password", "pw", true},
      {"password", "pw2", false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    LoginViewModel vm(testing::English(), &clock, "PROD", false);
    vm.HandleEvent(Ev("email", "a@b.c"));
    vm.HandleEvent(Ev("password", "pw"));
    vm.SetShow2FA();
    vm.HandleEvent(Ev("2fa_code", "111"));
    vm.Set2FAError("bad");
    vm.HandleEvent(Ev(c.type, c.value));
    auto s = vm.Render();
    EXPECT_EQ(s.show_2fa(), c.keeps_code) << c.type << " " << c.value;
    EXPECT_EQ(s.two_factor_code(), c.keeps_code ? "111" : "") << c.type << " " << c.value;
    EXPECT_EQ(s.two_factor_code_error(), c.keeps_code ? "bad" : "") << c.type << " " << c.value;
  }
}

TEST_F(LoginTest, FiveTapsWithinThreeSecondsEachCycleTheEnvironment) {
  Recorder<dto::LoginStateSnapshot> rec(vm_);
  // The first tap's gap doesn't matter, as no series is running yet.
  for (int i = 0; i < 4; ++i) Tap(3s);  // a gap of exactly 3 s still counts
  EXPECT_EQ(rec.Count(), 0u);           // counting taps tells nobody
  Tap(2900ms);
  EXPECT_EQ(environments_, std::vector<std::string>{"TEST"});
  EXPECT_EQ(rec.Last().current_environment(), dto::ENVIRONMENT_TEST);

  // The sixth tap starts a new count: four more don't switch.
  for (int i = 0; i < 4; ++i) Tap(1s);
  EXPECT_EQ(environments_.size(), 1u);
  // Fifth tap since the switch, which had set the count back to 0.
  Tap(1s);
  EXPECT_EQ(environments_.back(), "LOCAL");
  EXPECT_EQ(vm_.Render().current_environment(), dto::ENVIRONMENT_LOCAL);
  for (int i = 0; i < 5; ++i) Tap(1s);
  EXPECT_EQ(environments_.back(), "PROD");
}

// The pause resets the count to 0 and the tap itself makes 1; three more reach 4, one short. The
// gap of 3 s and 1 ns restarts again at 1, and the last four bring it to 5 and the switch.
TEST_F(LoginTest, APauseOfMoreThanThreeSecondsRestartsTheCount) {
  for (int i = 0; i < 4; ++i) Tap(1s);
  Tap(3500ms);  // counts as the first of a new series
  for (int i = 0; i < 3; ++i) Tap(1s);
  EXPECT_TRUE(environments_.empty());
  Tap(3s + 1ns);
  EXPECT_TRUE(environments_.empty());
  for (int i = 0; i < 4; ++i) Tap(1s);
  EXPECT_EQ(environments_, std::vector<std::string>{"TEST"});
}

// The number sent to the front end is PROD's before and after, so only the callback shows that the
// name was replaced.
TEST_F(LoginTest, OtherEnvironmentNamesRenderAsProdAndCycleToProd) {
  vm_.SetEnvironment("LOCALNONDOCKER");
  EXPECT_EQ(vm_.Render().current_environment(), dto::ENVIRONMENT_PROD);
  for (int i = 0; i < 5; ++i) Tap(1s);
  EXPECT_EQ(environments_, std::vector<std::string>{"PROD"});
}

TEST_F(LoginTest, UnknownAndCaseShiftedEventsChangeNothing) {
  Recorder<dto::LoginStateSnapshot> rec(vm_);
  for (const char* type : {"Email", "register", "forgot_password", "LOGIN", ""}) vm_.HandleEvent(Ev(type, "x"));
  // Zero also requires that SetHandler delivers no snapshot of its own on registration.
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(vm_.Render().email(), "");
}

TEST(LoginConstructionTest, LoggedInStartsOnTheWayOut) {
  FakeClock clock;
  // Needs its own view model, since the fixture's starts logged out; logged_in sets both flags at
  // once.
  LoginViewModel vm(testing::English(), &clock, "TEST", true);
  auto s = vm.Render();
  EXPECT_TRUE(s.navigate_to_next());
  EXPECT_TRUE(s.is_screen_loading());
  EXPECT_EQ(s.current_environment(), dto::ENVIRONMENT_TEST);
}

}  // namespace
}  // namespace vantorelm::viewmodels
