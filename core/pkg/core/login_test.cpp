/*
 * Runs the real login, logout and account-reset paths of `VantorelmCore` over HTTP against a fake
 * account service in the same process, and checks `ClassifyLoginFailure` on its own with
 * hand-built errors. The `LoginTest` fixture gives each test a private folder, a captured log and
 * the fake; a test calls `Start` or `Fresh` before it touches `core_`. Server faults are scripted
 * on the fake's routes, and outcomes are then read from return values, the callback, the log
 * records and the fake's request counts. A second `Start` on the same data folder stands for a
 * restart of the program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/pkg/core/core.h"
#include "core/pkg/core/login_failure.h"
#include "core/pkg/fakeservice/fake_account.h"
#include "core/pkg/fakeservice/refusing_port.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::core {

// Reaches into the core's task guards and its invalidation flag, so that a test can put its own
// jobs in place and read the flag directly.
struct LoginTestAccess {
  static void SetSyncJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    // The old guard is dropped with its job, so this has to happen before the task is started with
    // `Go`.
    c.sync_task_ = utils::NewReentrantGuard(std::move(job));
  }
  static void SetUploadJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.upload_task_ = utils::NewReentrantGuard(std::move(job));
  }
  // Reads the flag itself, without going through `IsLoggedIn`.
  static bool SessionInvalidated(VantorelmCore& c) { return c.session_invalidated_.load(); }
};

namespace {

using fakeservice::Answer;
using fakeservice::FakeAccountSeed;
using fakeservice::FakeAccountService;
using Route = fakeservice::FakeAccountService::Route;
using ::testing::HasSubstr;
using ::testing::Not;

// A parent context for direct repository and service calls that need no cancellation.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// Collects what an asynchronous login reports.
class RecordingCallback : public LoginCallback {
 public:
  // Runs on the login's thread, or on the caller's own thread when the login is refused at once.
  void Result(const LoginResult& r) override {
    std::lock_guard lock(mu_);
    results_.push_back(r);
    // Notified while the lock is held: `Wait` can't return before the lock is released, so a test
    // that destroys the callback right after `Wait` doesn't pull `cv_` away during this call.
    cv_.notify_all();
  }
  void State(const std::string& s) override {
    std::lock_guard lock(mu_);
    states_.push_back(s);
  }
  // The first result. An asynchronous login always ends with one, and until
  // then its thread holds this callback, so the wait has no shorter limit than
  // the test's own: under a sanitizer two password stretches take minutes.
  LoginResult Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a result that arrived before the wait began, as well as spurious
    // wake-ups.
    cv_.wait(lock, [&] { return !results_.empty(); });
    // Later results don't change the answer; `Results` is there to show that a login reported more
    // than once.
    return results_.front();
  }
  size_t Results() {
    std::lock_guard lock(mu_);
    return results_.size();
  }
  // Returns a copy made under the lock, since the login's thread may still be adding states.
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoginResult> results_;
  std::vector<std::string> states_;
};

// Holds the environment of one test. No core runs after `SetUp`, so a test can still replace
// `account_` or adjust its seed before the first `Start`.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-login-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Points the configuration folder into the test's own folder before any platform object is
    // created, so the user's real configuration is neither read nor changed. The variable holds
    // for the whole process.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    data_ = dir_ + "/data";
    // The default seed needs no second factor; the test that wants one builds its own account over
    // this one.
    account_ = std::make_unique<FakeAccountService>(fake_, FakeAccountSeed{});
  }
  void TearDown() override {
    // A test that failed before its first start has no core to close. The core is closed before
    // its folder is removed, so that nothing is still using the files.
    if (core_) EXPECT_FALSE(core_->Close());
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One start of the program against the fake.
  void Start() {
    // At most one core has the library open: the previous one is closed and destroyed before the
    // next is built on the same `data_`. Login state written to disk is therefore still there
    // after a second `Start`.
    if (core_) ASSERT_FALSE(core_->Close());
    core_.reset();
    auto p = platform::NewDesktopPlatform("cli", data_, *logger_, true);
    ASSERT_TRUE(p) << p.error().message();
    auto core = NewVantorelmCore(logger_, nullptr, std::shared_ptr<platform::Platform>(std::move(*p)));
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    // Set anew for each core, before the test sends its own requests, so that these reach the
    // fake.
    core_->apiClient().SetBaseUrl(fake_.BaseUrl());
  }

  // A new library and a new log, then a start.
  void Fresh() {
    // The core has to be gone before its data folder is deleted below.
    if (core_) ASSERT_FALSE(core_->Close());
    core_.reset();
    std::error_code ec;
    // Only the library goes. The fake keeps its request counts across calls, which is why callers
    // compare counts before and after.
    std::filesystem::remove_all(data_, ec);
    // The new handler goes into the existing logger object, so message counts start at zero for
    // the next case.
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    *logger_ = utils::Logger(log_);
    Start();
  }

  const FakeAccountSeed& Seed() { return account_->Seed(); }

  // Matches the whole message exactly; attributes play no part.
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.message == message;
    return n;
  }
  // Joins the formatted records into one text, so that a leak check can search everything logged
  // at once.
  std::string AllLogText() {
    std::string out;
    for (const auto& r : log_->Records()) out += utils::TextLogHandler::Format(r, false) + "\n";
    return out;
  }
  // The first record with exactly this message, or nullopt. The record is copied, as the list it
  // came from ends with the loop.
  std::optional<utils::LogRecord> Find(std::string_view message) {
    for (const auto& r : log_->Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

  // Parent of both the configuration and the data folder, so removing it clears up after the test.
  std::string dir_;
  std::string data_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  // Declared before `account_` and `core_`, so it is destroyed after both: the account is built on
  // a reference to it and the core sends its requests there.
  fakeservice::FakeService fake_;
  std::unique_ptr<FakeAccountService> account_;
  std::unique_ptr<VantorelmCore> core_;
};

// Every failure a login can meet, through the real client against the fake,
// as the synchronous login (keys) and the asynchronous one (translations)
// report it. Faults are scripted on the route named; the key derivation is
// only paid where a case needs the real login request.
TEST_F(LoginTest, FailureTableYieldsItsKeys) {
  // One row gives the scripted answers and what each login variant must report for them. The two
  // variants differ in both the form and the choice of their error, hence the separate columns.
  struct Case {
    const char* name;
    Route route;
    std::vector<Answer> answers;  // scripted in turn, then the fake serves the route
    const char* sync;             // key of LoginTOTP, "" for success
    const char* async;            // LoginWithTOTPAsync's Error, "" for success
    const char* async_log;        // its error line
    int logins;                   // KDF requests per variant: one per attempt
  };
  // A 400 or 401 leads to a second attempt, the other statuses listed end the login at once. In
  // "400, then 403" the first attempt meets the 400 and the retry the 403: `LoginTOTP` reports the
  // last failure, `login.totp_required`, while the asynchronous login reports the first, "Invalid
  // username or password". Both send two KDF requests. In the last row only the login request is
  // refused, so the KDF route is again asked twice, and the login succeeds although "invalid
  // login" is logged.
  const std::vector<Case> cases = {
      {"403", Route::kKdf, {{403, "{}"}}, "login.totp_required", "login.totp_required", "invalid login", 1},
      {"429", Route::kKdf, {{429, "{}"}}, "common.rate_limit", "Something is odd, please try again later",
       "unexpected login error", 1},
      {"401 twice", Route::kKdf, {{401, "{}"}, {401, "{}"}}, "login.invalid_credentials",
       "Invalid username or password", "invalid login", 2},
      {"400, then 403", Route::kKdf, {{400, "{}"}, {403, "{}"}}, "login.totp_required",
       "Invalid username or password", "invalid login", 2},
      {"500", Route::kKdf, {{500, "{}"}}, "common.generic_server_error", "Something is odd, please try again later",
       "invalid login", 1},
      {"503", Route::kKdf, {{503, "{}"}}, "common.generic_server_error", "Something is odd, please try again later",
       "invalid login", 1},
      {"502", Route::kKdf, {{502, "{}"}}, "common.generic_server_error", "Something is odd, please try again later",
       "unexpected login error", 1},
      // Texts that hold the digits of another case decide nothing.
      {"409 naming 403 and 401", Route::kKdf, {{409, R"({"error":"403 401 no route"})"}},
       "common.generic_server_error", "Something is odd, please try again later", "unexpected login error", 1},
      {"login request 401, then accepted", Route::kLogin, {{401, "{}"}}, "", "", "invalid login", 2},
  };
  for (const Case& c : cases) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (async ? " async" : " sync"));
      // A clean library for each variant: the last row really logs in, and an account left behind
      // would make the next login be refused before it reached the server.
      Fresh();
      account_->FailNext(c.route, c.answers);
      // The fake's counter runs on through all cases, so only the difference belongs to this one.
      const int kdf_before = account_->Count(Route::kKdf);
      std::string got;
      if (async) {
        RecordingCallback cb;
        core_->LoginWithTOTPAsync(CoreContext(), Seed().email, Seed().password, "", &cb);
        LoginResult r = cb.Wait();
        EXPECT_EQ(r.Success, std::string(c.async).empty());
        got = r.Error;
        EXPECT_EQ(got, c.async);
        EXPECT_EQ(Count(c.async_log), 1);
        // A retry inside the login must not produce a result of its own.
        EXPECT_EQ(cb.Results(), 1u);
      } else {
        got = core_->LoginTOTP(Seed().email, Seed().password, "").message();
        EXPECT_EQ(got, c.sync);
        // The synchronous login writes this line once for every row, even where two attempts
        // failed or the asynchronous login logs "unexpected login error" instead.
        EXPECT_EQ(Count("invalid login"), 1);
      }
      EXPECT_EQ(account_->Count(Route::kKdf) - kdf_before, c.logins);
      // `got` is empty exactly when the login reported success, and only then may the core count
      // as logged in.
      EXPECT_EQ(core_->IsLoggedIn(), got.empty());
    }
  }
}

TEST_F(LoginTest, NothingListeningIsOfflineForTheSynchronousLogin) {
  // Nothing listens there: every connection is refused.
  fakeservice::RefusingPort refusing;
  // Without a port there is no address to refuse connections, and the test would prove nothing.
  ASSERT_FALSE(refusing.BaseUrl().empty());
  Start();
  const std::string url = refusing.BaseUrl();
  // Replaces the fake's address that `Start` has just set.
  core_->apiClient().SetBaseUrl(url);
  // The same refused connection has its own key here, while the asynchronous login below folds it
  // into its general message.
  EXPECT_EQ(core_->LoginTOTP(Seed().email, Seed().password, "").message(), "common.offline");
  RecordingCallback cb;
  core_->LoginWithTOTPAsync(CoreContext(), Seed().email, Seed().password, "", &cb);
  EXPECT_EQ(cb.Wait().Error, "Something is odd, please try again later");
  // One line for two failed logins: only the asynchronous one logs this message.
  EXPECT_EQ(Count("unexpected login error"), 1);

  // An unreachable server is not an error for this call: the answer still names the address asked,
  // and the version field carries the reason after "offline (".
  ServerInfo info = core_->ServerInfo(CoreContext());
  EXPECT_FALSE(info.Online);
  EXPECT_EQ(info.Url, url);
  EXPECT_THAT(info.Version, ::testing::StartsWith("offline ("));
}

// Needs neither a server nor a core, as the function looks only at the error passed in.
TEST(LoginFailureTest, KindsFromTheCauseChainNotFromTheText) {
  // Puts the HTTP status one level down, as the detail of a wrapped cause, so that a check of the
  // outermost error alone would miss it.
  auto status = [](int code, std::string text) {
    return utils::Errorf("invalid e-mail or password: {}",
                         utils::Error::WithDetail(std::move(text), api::RestClientError{"POST", "u", code, ""}));
  };
  // The same nesting for a failure that never got an HTTP answer and so has a kind instead of a
  // status.
  auto transport = [](utils::HttpFailureKind kind, std::string text) {
    return utils::Errorf("could not get kdf params for a@b.c: {}",
                         utils::Error::WithDetail(std::move(text), utils::HttpTransportError{kind}));
  };
  struct Case {
    const char* name;
    utils::Error err;
    LoginRefusal want;
  };
  // The texts contradict the details on purpose. The first row has status 401 but 403 twice in its
  // text, and must give `kCredentials`; the last has many telling words but no detail, and must
  // give `kOther`. A time-out has no value of its own and is `kOther` too.
  const Case cases[] = {
      {"401 for an e-mail with 403 in it", status(401, "x403@example.org 403"), LoginRefusal::kCredentials},
      {"403 for an e-mail with 401 in it", status(403, "u401@example.org"), LoginRefusal::kSecondFactor},
      {"no route", transport(utils::HttpFailureKind::kNoRoute, "connect: no route to host"), LoginRefusal::kNoRoute},
      {"refused", transport(utils::HttpFailureKind::kConnectionRefused, "x"), LoginRefusal::kRefused},
      {"time-out naming 500", transport(utils::HttpFailureKind::kTimeout, "500 ms"), LoginRefusal::kOther},
      {"only text", utils::NewError("403 429 401 500 no route connection refused"), LoginRefusal::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyLoginFailure(c.err), c.want) << c.name;
}

// Follows one account through login, the information calls, a refused second login and a restart,
// and ends by searching the whole log for secrets.
TEST_F(LoginTest, LoginStoresTheAccountAndTheNextStartRestoresIt) {
  Start();
  core_->SessionInvalidated();  // a rejection while logged out waits for the login
  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  // The login cleared the flag set above; left standing, it would count against the new session.
  EXPECT_FALSE(LoginTestAccess::SessionInvalidated(*core_));
  const auto logged = Find("logged in");
  ASSERT_TRUE(logged);
  EXPECT_EQ(utils::testing::CaptureHandler::Attr(*logged, "accountId"), "1234567890123");
  const auto called = Find("called login");
  ASSERT_TRUE(called);
  // The password is logged as one asterisk per byte, so its length shows but not its text.
  EXPECT_EQ(utils::testing::CaptureHandler::Attr(*called, "password"),
            std::string(Seed().password.size(), '*'));

  EXPECT_EQ(core_->GetUserId(), "1234567890123");
  auto info = core_->AccountInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "ada@example.org");
  EXPECT_EQ(info->FirstName, "Ada");
  EXPECT_EQ(info->SupportToken, "support-7");
  auto storage = core_->StorageInfo();
  ASSERT_TRUE(storage);
  // A fraction, not 25: 1.5 GB used over the 6.0 GB given as available is 0.25.
  EXPECT_DOUBLE_EQ(storage->StorageUsedPercent, 0.25);
  EXPECT_EQ(storage->StorageUsedHuman, "1.5 GB");
  EXPECT_EQ(storage->StorageAvailableHuman, "6.0 GB");
  // 1.5 × 1024³ bytes, so the "GB" of the readable texts counts in powers of 1024.
  EXPECT_EQ(storage->StorageUsedBytes, 1'610'612'736);
  auto media = core_->MediaInfo();
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Photos + media->Videos + media->LivePhotos + media->NotUploaded, 0);
  ServerInfo server = core_->ServerInfo(CoreContext());
  EXPECT_TRUE(server.Online);
  EXPECT_EQ(server.Version, "1.42.0");
  EXPECT_EQ(core_->GetRegisterLink(), fake_.BaseUrl() + "/register");
  EXPECT_EQ(core_->GetForgotPasswordLink(), fake_.BaseUrl() + "/recovery");

  // A second login is refused before any server call, by both variants.
  const int kdf = account_->Count(Route::kKdf);
  // An unchanged KDF count below shows that the check for an existing login comes before any
  // request for key parameters.
  EXPECT_EQ(core_->LoginTOTP(Seed().email, Seed().password, "").message(), "login.already_logged_in");
  RecordingCallback cb;
  core_->LoginWithTOTPAsync(CoreContext(), Seed().email, Seed().password, "", &cb);
  // Checked before `Wait`, which would hide a result that was delivered late.
  ASSERT_EQ(cb.Results(), 1u);  // delivered before the call returned
  EXPECT_EQ(cb.Wait().Error, "login.already_logged_in");
  EXPECT_EQ(account_->Count(Route::kKdf), kdf);

  // The same data folder with a new core and no login: whatever identifies the account now has to
  // come from the library.
  Start();
  // Drops the requests made so far, so that exactly one account request is expected below.
  fake_.ClearJournal();
  ASSERT_TRUE(core_->accountService().FetchCurrentAccountInfo(Bg()));
  auto sent = fake_.RequestsTo("GET", "/api/v1/account");
  ASSERT_EQ(sent.size(), 1u);
  // The new core was never given this key; it has to be read back from the library and sent as a
  // header.
  EXPECT_EQ(sent[0].HeaderValue("X-API-KEY"), *Seed().api_key);
  EXPECT_EQ(core_->GetUserId(), "1234567890123");

  // `Start` keeps the log handler, so this text covers the login, the refused logins and the
  // restart.
  const std::string logs = AllLogText();
  EXPECT_THAT(logs, Not(HasSubstr(Seed().password)));
  EXPECT_THAT(logs, Not(HasSubstr(*Seed().api_key)));
  EXPECT_THAT(logs, Not(HasSubstr(account_->AuthToken())));
  EXPECT_THAT(logs, Not(HasSubstr(crypto::EncodeBase64(account_->MainKey()))));
}

TEST_F(LoginTest, RefusedLoginIsRetriedWithTheNormalisedEmail) {
  Start();
  const std::string typed = "  Ada@Example.ORG\t";
  RecordingCallback cb;
  core_->LoginWithTOTPAsync(CoreContext(), typed, Seed().password, "", &cb);
  LoginResult r = cb.Wait();
  EXPECT_TRUE(r.Success) << r.Error;
  // The retry reports no states, so the screen doesn't see the sequence start over.
  EXPECT_EQ(cb.States(), (std::vector<std::string>{"shuffling", "login"}));  // the first attempt's only
  auto logins = fake_.RequestsTo("POST", "/api/v1/account/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_THAT(logins[1].body, HasSubstr("\"ada@example.org\""));
  const auto logged = Find("logged in");
  ASSERT_TRUE(logged);
  // The log keeps the address as typed, while the account stored below has the normalised one.
  EXPECT_EQ(utils::testing::CaptureHandler::Attr(*logged, "username"), typed);
  EXPECT_EQ(core_->AccountInfo()->Email, "ada@example.org");
}

TEST_F(LoginTest, SecondFactorThroughTheLoginScreen) {
  FakeAccountSeed seed;
  // With a secret set, the fake refuses a login without a valid code. The bytes are arbitrary.
  seed.totp_secret.assign(20, 0x5a);
  // The fake checks codes against a fixed clock: a slow login can't outlive its code.
  seed.totp_time = std::time(nullptr);
  // Has to replace the default account before the login, which would otherwise need no code.
  account_ = std::make_unique<FakeAccountService>(fake_, seed);
  Start();
  auto& login = core_->GetViewModels().Login();
  // Drives the view model through the events it gets from the screen, so the code under test
  // includes its state handling.
  auto event = [&](const char* type, const std::string& value) {
    dto::LoginEvent e;
    e.set_event_type(type);
    e.set_value(value);
    login.HandleEvent(e);
  };
  // Each login ends with loading off, whatever its outcome; the bound turns a
  // lost result into a failure instead of a hung test.
  auto settle = [&] {
    // The login runs in the background and the screen state has no signal to wait on, so the
    // loading flag is polled every 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (login.Render().is_login_loading() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto s = login.Render();
    EXPECT_FALSE(s.is_login_loading()) << "the login did not end";
    return s;
  };
  event("email", seed.email);
  event("password", seed.password);
  // No code has been entered yet: the refusal has to bring up the code field and not an error
  // about the password.
  event("login", "");
  auto state = settle();
  ASSERT_TRUE(state.show_2fa()) << state.error_message();

  // A code that none of the steps the fake accepts gives.
  std::string wrong = "000000";
  // The fake's fixed clock, not the current time, decides which codes count.
  const std::time_t now = *seed.totp_time;
  while (wrong == account_->TotpCode(now - 30) || wrong == account_->TotpCode(now) ||
         wrong == account_->TotpCode(now + 30)) {
    // Three codes are compared, so the last digit moves at most three times and stays a digit:
    // were 000000 and 000001 both accepted, the result would be 000002.
    wrong[5]++;
  }
  event("2fa_code", wrong);
  event("login", "");
  state = settle();
  // With a code entered, the same refusal is reported at the code field. E-mail and password stay
  // in place for the next try.
  ASSERT_EQ(state.two_factor_code_error(), "Invalid or expired verification code");

  const std::string code = account_->CurrentTotpCode();
  event("2fa_code", code);
  event("login", "");
  state = settle();
  ASSERT_TRUE(state.navigate_to_next()) << state.error_message() << state.two_factor_code_error();
  EXPECT_TRUE(core_->IsLoggedIn());
  for (const auto& r : log_->Records()) {
    // The pattern also matches an empty value, which the first attempt without a code logs.
    if (r.message == "called login") EXPECT_THAT(utils::testing::CaptureHandler::Attr(r, "totp"), ::testing::MatchesRegex("\\**"));
  }
  // Searched with its quotes, as the bare digits could turn up by chance inside a longer number.
  EXPECT_THAT(AllLogText(), Not(HasSubstr("\"" + code + "\"")));  // e.g. a request body
}

TEST_F(LoginTest, LogoutWaitsForBothTasksThenWipesAndRestoresTheDefaults) {
  Start();
  // Logged out: the screens are reset and the server is not asked.
  EXPECT_FALSE(core_->Logout());
  // The logout above succeeded without a session and sent nothing.
  EXPECT_EQ(account_->Count(Route::kLogout), 0);

  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  // A value other than the default, so that the check after the logout can tell a restored setting
  // from one never touched.
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "backupVideos", "false"));
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  // Ends only after its context has ended and `release` is set. The logout must therefore cancel
  // the tasks first, and the test decides how long they take to finish.
  auto job = [&](const utils::ContextPtr& ctx) {
    ++running;
    ctx->Wait();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A task still ending finds the account in place.
    EXPECT_TRUE(core_->repo().IsLoggedIn(Bg()));
    --running;
  };
  // Both guards get the job before either is started.
  LoginTestAccess::SetSyncJob(*core_, job);
  LoginTestAccess::SetUploadJob(*core_, job);
  core_->syncTask().Go(core_->coreContext());
  core_->uploadTask().Go(core_->coreContext());
  while (running.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> done{false};
  utils::Error result;
  // On its own thread, because the call blocks until the test releases the jobs below.
  std::thread logout([&] {
    result = core_->Logout();
    done = true;
  });
  // Time for a logout that doesn't wait to finish and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "the logout did not wait for the tasks";
  // The account must not be wiped while the jobs still run.
  EXPECT_TRUE(core_->repo().IsLoggedIn(Bg()));
  release = true;
  // After the join `result` can be read without a lock, as its writer has ended.
  logout.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(running.load(), 0);

  EXPECT_TRUE(account_->LoggedOut());
  EXPECT_FALSE(core_->IsLoggedIn());
  // The rows that make up a login are gone altogether, not just emptied; the backup settings below
  // are back at their defaults instead.
  for (const char* key : {"apiKey", "accountId", "email", "mainKey", "indexKey", "defaultCollectionKey"}) {
    EXPECT_EQ(core_->repo().GetSetting(Bg(), key).value(), std::nullopt) << key;
  }
  EXPECT_EQ(core_->repo().GetSetting(Bg(), "backupCamera").value(), "true");
  EXPECT_EQ(core_->repo().GetSetting(Bg(), "backupVideos").value(), "true");
  EXPECT_EQ(core_->AccountInfo(), std::nullopt);
  EXPECT_EQ(core_->StorageInfo(), std::nullopt);
  EXPECT_EQ(core_->GetUserId(), "");
}

TEST_F(LoginTest, LogoutFromTheSettingsScreen) {
  Start();
  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  dto::ClickedEvent click;
  click.set_id("logout");
  core_->GetViewModels().Settings().HandleClickedEvent(click);
  // The click starts the logout in the background; without this wait the checks would race with
  // it.
  core_->GetViewModels().Settings().WaitForCallbacks();
  EXPECT_FALSE(core_->IsLoggedIn());
  EXPECT_EQ(Count("logout finished"), 1);
  const auto nav = core_->GetViewModels().App().Render().pending_navigation();
  EXPECT_EQ(nav.route(), dto::APP_ROUTE_LOGIN);
  // The login screen replaces the history, so going back can't lead to a screen of the old
  // account.
  EXPECT_TRUE(nav.reset_back_stack());
  EXPECT_TRUE(account_->LoggedOut());
}

struct CountingInvalidation : SessionInvalidatedObserver {
  // Atomic, because the notification may come from another thread while the test polls the count.
  std::atomic<int> calls{0};
  void SessionInvalidated() override { calls++; }
};

// The service rejects the session, and then the logout of that session too:
// the forced logout empties the library, and the second rejection does not
// log out the next login.
TEST_F(LoginTest, ForcedLogoutEndsTheRejectedSessionOnly) {
  Start();
  CountingInvalidation observer;
  core_->RegisterSessionInvalidatedObserver(&observer);
  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  // Both answers are scripted after the login, one for the account request and one for the logout
  // that follows from it.
  account_->FailNext(Route::kAccount, {{401, "{}"}});
  account_->FailNext(Route::kLogout, {{401, "{}"}});
  EXPECT_FALSE(core_->accountService().FetchCurrentAccountInfo(Bg()));
  // The returned value is dropped: the call lets the core act on the rejection, and the loop below
  // waits for the outcome.
  core_->IsLoggedIn();
  // Allows at least ten seconds, then lets the assertion fail instead of hanging.
  for (int i = 0; i < 10000 && observer.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(observer.calls.load(), 1);
  // Asked once although the answer was 401: a refused logout is not repeated, and the local data
  // is wiped all the same.
  EXPECT_EQ(account_->Count(Route::kLogout), 1);
  EXPECT_FALSE(core_->repo().IsLoggedIn(Bg()));
  EXPECT_FALSE(LoginTestAccess::SessionInvalidated(*core_));

  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  EXPECT_TRUE(core_->IsLoggedIn());
  // Asked twice, as a leftover rejection acted on by the first call would show in the second.
  EXPECT_TRUE(core_->IsLoggedIn());
  EXPECT_EQ(observer.calls.load(), 1);
}

TEST_F(LoginTest, DevelopmentResetsOnlyAgainstTheLocalServer) {
  Start();
  // Any value but the local one has to be refused, including one that merely begins with "LOCAL".
  for (const char* env : {"PROD", "LOCALNONDOCKER"}) {
    ASSERT_FALSE(core_->repo().SetSetting(Bg(), "environment", env));
    EXPECT_EQ(core_->ResetAccount(CoreContext()).message(), "this call is for local testing only") << env;
    EXPECT_EQ(core_->ResetAccountLocally(Bg()).message(), "this call is for local testing only") << env;
  }
  // Both refusals come before any request is sent.
  EXPECT_EQ(account_->Count(Route::kReset), 0);
  ASSERT_FALSE(core_->LoginTOTP(Seed().email, Seed().password, ""));
  // Changed under the running core: the environment is read at the time of the call, with no
  // restart needed.
  ASSERT_FALSE(core_->repo().SetSetting(Bg(), "environment", "LOCAL"));
  EXPECT_FALSE(core_->ResetAccount(CoreContext()));
  EXPECT_EQ(account_->Count(Route::kReset), 1);
  EXPECT_TRUE(core_->IsLoggedIn());  // the login rows stay
}

}  // namespace
}  // namespace vantorelm::core
