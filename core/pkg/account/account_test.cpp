/*
 * Runs the account service against an in-process fake server and a real library file in a
 * temporary folder. A test seeds the fake account, calls Start to open the library and build
 * client and service, then logs in and checks three sides: what the fake received, what the
 * repository returns and what the file holds in raw form. Calling Start again on the same data
 * folder plays a program restart. Known key vectors, computed apart from this code, pin the
 * derivation, and captured logs are searched for secrets.
 */
#include "core/pkg/account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "core/pkg/account/environment.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/secrets.h"
#include "core/pkg/fakeservice/fake_account.h"
#include "core/pkg/fakeservice/refusing_port.h"
#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::account {
namespace {

using fakeservice::FakeAccountService;
using fakeservice::FakeAccountSeed;
using Route = fakeservice::FakeAccountService::Route;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

utils::ContextPtr Bg() { return utils::Context::Background(); }

// Reads two digits per byte, so "3b37" becomes 0x3b 0x37; the loop bound drops an odd last digit.
crypto::ByteString FromHex(std::string_view hex) {
  crypto::ByteString out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Computed independently (Python's hashlib and hmac) for the default seed's
// e-mail and password, 1,000,000 rounds, and the main key 00 01 … 1f.
constexpr const char* kVectorAuthToken = "YWQW6Reqxj7SvIpYPxmlBcNuFpD3/5HJWPQKyLJKJCF=";
constexpr const char* kVectorIndexKey = "3b37ba53fc70da06b6529d6ea508ffe9e1887c7d81248321d4f5e99f52fc6504";
constexpr const char* kVectorLabelKey = "1107c7fa79d46e119be1c171f40d94fbc35572de8af7e2e4ae4edf29dae7aecf";

// Keeps the stages in the order they were told, so a test sees both which steps were reached and
// their sequence.
class Stages : public LoginObserver {
 public:
  void State(const std::string& s) override { seen.push_back(s); }
  std::vector<std::string> seen;
};

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/vantorelm-account-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    // Puts the sealing key inside the test's own folder, away from the user's configuration. It is
    // set anew for each test, so a test that points it elsewhere doesn't affect the next.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = utils::Logger(log_);
  }
  void TearDown() override {
    // The service goes first, since it shares the repository that is closed next.
    service_.reset();
    // An Error is false on success, so EXPECT_FALSE and ASSERT_FALSE on a call here mean it must
    // succeed.
    if (repo_) EXPECT_FALSE(repo_->Close());
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Puts a new fake account in place of the previous one, so a reference returned earlier no
  // longer holds after another call. Needed before LoginAsSeed, which reads the account's e-mail
  // and password.
  FakeAccountService& Seed(FakeAccountSeed seed = Vectors()) {
    account_ = std::make_unique<FakeAccountService>(fake_, std::move(seed));
    return *account_;
  }
  // The index and label key vectors above hold for this main key of bytes 0 to 31, so changing it
  // means computing them again. The collection key is 32 equal bytes, easy to recognise when it
  // comes back opened.
  static FakeAccountSeed Vectors() {
    FakeAccountSeed seed;
    for (uint8_t i = 0; i < 32; ++i) seed.main_key.push_back(i);
    seed.default_collection_key.assign(32, 0xdc);
    return seed;
  }

  // One start of the program: the library, the API client and the service.
  void Start() {
    service_.reset();
    // The old repository is closed before the same file is opened again, as it would be between
    // two runs of the program.
    if (repo_) ASSERT_FALSE(repo_->Close());
    auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), logger_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    repo_ = db::NewRepo(*db, logger_);
    // The client is new on each start, so an API key it sends before any login must have come from
    // the stored row through NewService.
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "test", logger_));
    auto service = NewService(api_, repo_, logger_);
    ASSERT_TRUE(service) << service.error().message();
    service_ = std::move(*service);
  }

  // Needs Seed and Start to have run. The result is an Error, so the caller can check for success
  // or look into the cause.
  utils::Error LoginAsSeed(const std::string& code = "", LoginObserver* observer = nullptr) {
    return service_->Login(Bg(), account_->Seed().email, account_->Seed().password, code, observer);
  }

  // The marker tells an absent row from one stored as empty text, which the service's own getters
  // can't do.
  std::string Setting(const std::string& key) {
    auto v = repo_->GetSetting(Bg(), key);
    if (!v || !*v) return "<none>";
    return **v;
  }

  // The rows as the library file holds them, read past the repository.
  std::map<std::string, std::string> RawSettings() {
    // A second, read-only connection while the repository still has the file open; it sees sealed
    // values as they lie on disk, where the repository would hand them back opened.
    sqlite3* db = nullptr;
    std::map<std::string, std::string> out;
    EXPECT_EQ(sqlite3_open_v2(db::DefaultDatabase(data_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite's text pointers last until the next step, so the assignments copy key and value
      // into strings at once.
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  std::string AllLogText() {
    std::string out;
    for (const auto& r : log_->Records()) out += utils::TextLogHandler::Format(r, false) + "\n";
    return out;
  }

  // The API key the client sends, as the fake saw it on a version request.
  std::string SentApiKey() {
    // Emptied first, so that the request found below is the one sent here and not an earlier one.
    fake_.ClearJournal();
    EXPECT_TRUE(service_->ServerInfo(Bg()));
    auto sent = fake_.RequestsTo("GET", "/api/v1/version");
    // An empty result means a request went out without a key, which is a different finding from no
    // request at all.
    return sent.empty() ? "<no request>" : sent.back().HeaderValue("X-API-KEY");
  }

  std::string dir_;
  std::string data_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  utils::Logger logger_;
  // Declared before account_, which is built on it, so that it is destroyed after it.
  fakeservice::FakeService fake_;
  std::unique_ptr<FakeAccountService> account_;
  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<api::ApiClient> api_;
  std::unique_ptr<Service> service_;
};

TEST_F(AccountServiceTest, LoginDerivesTheHierarchyAndStoresItSealed) {
  auto& account = Seed();
  Start();
  Stages stages;
  ASSERT_FALSE(LoginAsSeed("", &stages));
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"shuffling", "login"}));

  // What went over the wire: the auth token of the known vector, never the
  // password or a key.
  auto logins = fake_.RequestsTo("POST", "/api/v1/account/login");
  // Exactly one login request: the second stretch, which opens the keys, happens locally.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(kVectorAuthToken));
  EXPECT_EQ(account.AuthToken(), kVectorAuthToken);
  // Looks through all requests the fake recorded, not just the login.
  for (const auto& r : fake_.Requests()) EXPECT_THAT(r.body, Not(HasSubstr(account.Seed().password)));

  // Read through the repository, which unseals them; the raw rows are checked further down.
  EXPECT_EQ(repo_->GetMainKey(Bg()), db::Blob(account.MainKey().begin(), account.MainKey().end()));
  EXPECT_EQ(repo_->GetIndexKey(Bg()), FromHex(kVectorIndexKey));
  EXPECT_EQ(repo_->GetLabelKey(Bg()), FromHex(kVectorLabelKey));
  EXPECT_EQ(repo_->GetDefaultCollectionKey(Bg()), db::Blob(32, 0xdc));
  EXPECT_TRUE(service_->IsLoggedIn(Bg()));

  // Rows expected in the clear, from both answers and from defaults. The storage figures are 1.5
  // and 6 times 2^30, both above the 32-bit signed range in sum and the latter alone, so a
  // narrowed integer would show.
  const std::map<std::string, std::string> plain = {
      {"accountId", "1234567890123"}, {"email", "ada@example.org"}, {"firstName", "Ada"},
      {"lastName", "Lovelace"},       {"language", "en-US"},        {"supportToken", "support-7"},
      {"defaultCollectionId", "987654321"},
      {"remoteStorageUsedByMe", "1000"}, {"remoteStorageUsed", "1610612736"},
      {"remoteStorageAvailable", "6442450944"}, {"remoteMediaCursor", ""}, {"showMap", "true"},
      {"feature_face_recognition", "false"}, {"feature_face_sync", "true"},
      // The fake listens on an ephemeral port: not the development address.
      {"environment", "PROD"}};
  const auto raw = RawSettings();
  for (const auto& [key, value] : plain) {
    ASSERT_TRUE(raw.contains(key)) << key;
    EXPECT_EQ(raw.at(key), value) << key;
  }
  // The keys are searched for in their Base64 text, and the API key as it is.
  const std::map<std::string, std::string> secrets = {
      {"apiKey", *account.Seed().api_key},
      {"mainKey", crypto::EncodeBase64(account.MainKey())},
      {"indexKey", crypto::EncodeBase64(FromHex(kVectorIndexKey))},
      {"labelKey", crypto::EncodeBase64(FromHex(kVectorLabelKey))},
      {"defaultCollectionKey", crypto::EncodeBase64(account.DefaultCollectionKey())}};
  for (const auto& [key, value] : secrets) {
    ASSERT_TRUE(raw.contains(key)) << key;
    EXPECT_THAT(raw.at(key), StartsWith(std::string(db::kSealedSettingPrefix))) << key;
    EXPECT_THAT(raw.at(key), Not(HasSubstr(value))) << key;
    // Each secret is looked for in every row, so a copy that ended up under another key would be
    // found too.
    for (const auto& [other, text] : raw) EXPECT_THAT(text, Not(HasSubstr(value))) << other;
  }
  EXPECT_EQ(SentApiKey(), *account.Seed().api_key);

  // Taken at the end, so it covers the start, the login and the reads above.
  const std::string logs = AllLogText();
  for (const auto& [key, value] : secrets) EXPECT_THAT(logs, Not(HasSubstr(value))) << key;
  EXPECT_THAT(logs, Not(HasSubstr(account.Seed().password)));
  EXPECT_THAT(logs, Not(HasSubstr(kVectorAuthToken)));
}

TEST_F(AccountServiceTest, NextStartRestoresTheApiKeyAndALostSealingKeyLogsOut) {
  auto& account = Seed();
  Start();
  ASSERT_FALSE(LoginAsSeed());

  // No login follows this start, so the logged-in state and the API key seen below come from the
  // stored rows.
  Start();
  EXPECT_TRUE(service_->IsLoggedIn(Bg()));
  EXPECT_EQ(SentApiKey(), *account.Seed().api_key);
  auto fetched = service_->FetchCurrentAccountInfo(Bg());
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->Email, "ada@example.org");

  // The sealing key stays behind (another machine, a lost configuration
  // folder): the account reads as logged out and no key goes out.
  setenv("XDG_CONFIG_HOME", (dir_ + "/elsewhere").c_str(), 1);
  // A fresh handler, so that the count below covers the records of the next start and what follows
  // it, not those of the earlier runs.
  log_ = std::make_shared<utils::testing::CaptureHandler>();
  logger_ = utils::Logger(log_);
  Start();
  EXPECT_FALSE(service_->IsLoggedIn(Bg()));
  EXPECT_EQ(service_->AccountInfo(Bg()), std::nullopt);
  EXPECT_EQ(SentApiKey(), "");
  int told = 0;
  // The comparison adds 1 for each matching record. The account state is asked for several times
  // above, yet the user is told once.
  for (const auto& r : log_->Records()) told += r.message.find("log in again") != std::string::npos;
  EXPECT_EQ(told, 1);
  // With the account reading as logged out, init takes its logged-out branch and stores PROD.
  EXPECT_EQ(Setting("environment"), "PROD");
  EXPECT_EQ(Setting("backupCamera"), "true");
}

TEST_F(AccountServiceTest, TooFewIterationsFailBeforeAnyLoginRequest) {
  FakeAccountSeed seed = Vectors();
  // One round short of the 1,000,000 that the vectors use. The count comes from the server, so
  // this stands for a server asking for too weak a stretch.
  seed.iterations = 999'999;
  Seed(seed);
  Start();
  Stages stages;
  utils::Error err = LoginAsSeed("", &stages);
  ASSERT_TRUE(err);
  // The first part is added by Login and the rest comes from DerivePreKeys, so both layers of the
  // message are pinned.
  EXPECT_EQ(err.message(), "could not derive pre keys for ada@example.org: not enough iterations: 999999");
  EXPECT_EQ(account_->Count(Route::kKdf), 1);
  EXPECT_EQ(account_->Count(Route::kLogin), 0);
  // "shuffling" is told before the stretch and "login" after it, so a failed stretch leaves just
  // the first.
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"shuffling"}));
  EXPECT_FALSE(service_->IsLoggedIn(Bg()));
}

// A login that fails at any step stores nothing; the refusal's status stays
// reachable for the facade's classification.
TEST_F(AccountServiceTest, FailedLoginsStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeAccountService&)> arrange;
    std::string password;  // empty: the seed's
    std::string prefix;
    int status;            // of the RestClientError in the chain, 0 for none
    bool api_key_set;      // whether the client holds the answer's key after it
  };
  // Ordered by how far the login gets. Only the last case leaves the key in the client: Login
  // hands it over once the answer's keys have opened, and the account record is asked for after
  // that. A status of 0 marks a failure in local decryption, with no HTTP refusal behind it.
  const std::vector<Case> cases = {
      {"wrong password", nullptr, "wrong", "invalid e-mail or password: ", 401, false},
      {"rate limited", [](FakeAccountService& a) { a.FailNext(Route::kLogin, {{429, "{}"}}); }, "",
       "invalid e-mail or password: ", 429, false},
      {"kdf refused", [](FakeAccountService& a) { a.FailNext(Route::kKdf, {{400, "{}"}}); }, "",
       "could not get kdf params for ada@example.org: ", 400, false},
      // The answer names another spelling of the e-mail: its stretch gives
      // another encryption key, which does not open the main key.
      {"main key does not open", [](FakeAccountService& a) { a.SetAnswerEmail("Ada@example.org"); }, "",
       "could not decrypt account infos: could not decrypt main key for Ada@example.org: ", 0, false},
      {"account record fails", [](FakeAccountService& a) { a.FailNext(Route::kAccount, {{500, "{}"}}); }, "",
       "could not get account info: ", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so that rows left by one could not hide or cause a
    // failure in the next.
    data_ = dir_ + "/" + c.name;
    auto& account = Seed();
    // The nullptr in the first case makes an empty std::function, which tests false and is
    // skipped.
    if (c.arrange) c.arrange(account);
    Start();
    const std::string password = c.password.empty() ? account.Seed().password : c.password;
    utils::Error err = service_->Login(Bg(), account.Seed().email, password, "", nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(c.prefix));
    // Searches the chain of causes, so the status is found beneath the prefixes that Login added.
    const auto* rest = utils::As<api::RestClientError>(err);
    EXPECT_EQ(rest ? rest->StatusCode : 0, c.status);
    EXPECT_FALSE(service_->IsLoggedIn(Bg()));
    for (const char* key : {"apiKey", "accountId", "mainKey", "indexKey", "email"}) {
      EXPECT_EQ(Setting(key), "<none>") << key;
    }
    // Looks at the client's memory, not the library: a failed login may leave a key there even
    // though no row was written.
    EXPECT_EQ(SentApiKey(), c.api_key_set ? *account.Seed().api_key : "");
  }
}

TEST_F(AccountServiceTest, SecondFactorIsAskedForAndChecked) {
  FakeAccountSeed seed = Vectors();
  // The 20 ASCII digits of the RFC's SHA-1 test secret; the code checked below belongs to this
  // secret.
  seed.totp_secret = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  auto& account = Seed(seed);
  // RFC 6238's SHA-1 vector at 59 s: the fake's code generator is sound.
  EXPECT_EQ(account.TotpCode(59), "287082");
  Start();
  // A missing code and a wrong one. The letter in the second keeps it from ever matching a numeric
  // code by chance.
  for (const std::string code : {"", "000000x"}) {
    utils::Error err = LoginAsSeed(code);
    const auto* rest = utils::As<api::RestClientError>(err);
    ASSERT_NE(rest, nullptr) << code;
    // Differs from the 401 of a wrong password, so a caller can tell that the code is what's
    // lacking.
    EXPECT_EQ(rest->StatusCode, 403) << code;
  }
  ASSERT_FALSE(LoginAsSeed(account.CurrentTotpCode()));
  EXPECT_TRUE(service_->IsLoggedIn(Bg()));
}

TEST_F(AccountServiceTest, TransportFailureKeepsItsKind) {
  Seed();
  Start();
  // Nothing listens there: every connection is refused.
  fakeservice::RefusingPort refusing;
  ASSERT_FALSE(refusing.BaseUrl().empty());
  // The service shares this client, so its next request goes to the new address without a restart.
  api_->SetBaseUrl(refusing.BaseUrl());
  utils::Error err = LoginAsSeed();
  // The transport error lies beneath Login's own message; finding it shows that wrapping keeps the
  // cause and its type.
  const auto* transport = utils::As<utils::HttpTransportError>(err);
  ASSERT_NE(transport, nullptr) << err.message();
  EXPECT_EQ(transport->kind, utils::HttpFailureKind::kConnectionRefused);
  // The request for the iteration count is the first step of a login, so a dead server shows
  // there.
  EXPECT_THAT(err.message(), StartsWith("could not get kdf params for ada@example.org: "));
}

TEST_F(AccountServiceTest, LogoutWipesTheLibraryEvenWhenTheServerFails) {
  for (bool server_fails : {false, true}) {
    SCOPED_TRACE(server_fails ? "server fails" : "server answers");
    auto& account = Seed();
    Start();
    ASSERT_FALSE(LoginAsSeed());
    // Moves the setting off its default, so that "true" after the logout proves a reset and not an
    // untouched row.
    ASSERT_FALSE(repo_->SetSetting(Bg(), "backupCamera", "false"));
    if (server_fails) account.FailNext(Route::kLogout, {{503, "{}"}});
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = utils::Logger(log_);
    // Built with the constructor, not NewService, to swap the logger without running init; the
    // client still holds the key from the login.
    service_ = std::make_unique<Service>(api_, repo_, logger_);

    ASSERT_FALSE(service_->Logout(Bg()));
    EXPECT_EQ(account.LoggedOut(), !server_fails);
    auto sent = fake_.RequestsTo("POST", "/api/v1/account/logout");
    ASSERT_FALSE(sent.empty());
    // The key must still be in the client when the server is told, so the logout request carries
    // it.
    EXPECT_EQ(sent.back().HeaderValue("X-API-KEY"), *account.Seed().api_key);
    int logged = 0;
    // Counts records that have both the error level and the prefix, one for the failing server and
    // none otherwise.
    for (const auto& r : log_->Records()) logged += r.level == utils::kLevelError && r.message.starts_with("could not log out: ");
    EXPECT_EQ(logged, server_fails ? 1 : 0);

    // The two defaults are back; the storage figures read zero.
    EXPECT_EQ(RawSettings(), (std::map<std::string, std::string>{{"backupCamera", "true"},
                                                                 {"backupVideos", "true"},
                                                                 {"remoteStorageAvailable", "0"},
                                                                 {"remoteStorageUsed", "0"},
                                                                 {"remoteStorageUsedByMe", "0"}}));
    EXPECT_EQ(service_->AccountInfo(Bg()), std::nullopt);
    EXPECT_EQ(service_->QuotaInfo(Bg()), std::nullopt);
    // Otherwise the next round could find this round's logout request. That round also reopens the
    // same folder, so it shows that a wiped library accepts a new login.
    fake_.ClearJournal();
  }
}

TEST_F(AccountServiceTest, AccountAndQuotaOfTheStoredLogin) {
  Seed();
  Start();
  EXPECT_EQ(service_->AccountInfo(Bg()), std::nullopt);
  ASSERT_FALSE(LoginAsSeed());
  auto info = service_->AccountInfo(Bg());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "ada@example.org");
  EXPECT_EQ(info->AccountID, "1234567890123");
  EXPECT_EQ(info->Language, "en-US");
  EXPECT_EQ(info->SupportToken, "support-7");
  auto quota = service_->QuotaInfo(Bg());
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->RemoteStorageUsed, 1'610'612'736);
  EXPECT_EQ(quota->RemoteStorageAvailable, 6'442'450'944);
  // Damages one figure while the account stays logged in: the quota is still returned, with 0 for
  // the text that can't be parsed.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "remoteStorageUsed", "lots"));
  EXPECT_EQ(service_->QuotaInfo(Bg())->RemoteStorageUsed, 0);

  auto version = service_->ServerInfo(Bg());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "1.42.0");
}

TEST_F(AccountServiceTest, EnvironmentAndLanguage) {
  Seed();
  Start();
  const std::string fake_url = fake_.BaseUrl();
  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
    const char* base_url;
  };
  // The names are case-sensitive, so "prod" is refused. PROD comes last on purpose: it leaves the
  // row at the value expected after the login below.
  for (const Case& c : {Case{"prod", "invalid environment: prod", nullptr}, Case{"", "invalid environment: ", nullptr},
                        Case{"TEST", nullptr, kTestBaseUrl}, Case{"LOCALNONDOCKER", nullptr, kLocalBaseUrl},
                        Case{"PROD", nullptr, kProdBaseUrl}}) {
    SCOPED_TRACE(c.name);
    const std::string before = api_->GetBaseUrl();
    // Taken before the call, to show that a refused name changes neither the row nor the client's
    // address.
    const std::string stored = Setting("environment");
    utils::Error err = service_->SetEnvironment(Bg(), c.name);
    if (c.error) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(api_->GetBaseUrl(), before);
      EXPECT_EQ(Setting("environment"), stored);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(api_->GetBaseUrl(), c.base_url);
      EXPECT_EQ(service_->GetEnvironment(Bg()), c.name);
    }
  }

  // The loop left the client at the production address; the login must go to the fake instead.
  api_->SetBaseUrl(fake_url);
  ASSERT_FALSE(LoginAsSeed());
  // TEST was accepted above, so the refusal here is due to the login and not to the name.
  EXPECT_EQ(service_->SetEnvironment(Bg(), "TEST").message(),
            "cannot change environment after account is logged in, logout first");
  EXPECT_EQ(api_->GetBaseUrl(), fake_url);
  EXPECT_EQ(Setting("environment"), "PROD");

  // Each is close to a supported locale but has a wrong separator, no region or the wrong case;
  // the match is exact.
  for (const char* bad : {"de_AT", "en", "de-at"}) {
    EXPECT_EQ(service_->SetLanguage(Bg(), bad).message(), fmt::format("locale {} not supported", bad));
  }
  EXPECT_FALSE(service_->SetLanguage(Bg(), "de-AT"));
  EXPECT_EQ(service_->GetLanguage(Bg()), "de-AT");
}

TEST_F(AccountServiceTest, StartWhileLoggedOutResetsTheEnvironmentRow) {
  Seed();
  Start();
  // Stores TEST without a login, which is the state the next start has to reset.
  ASSERT_FALSE(service_->SetEnvironment(Bg(), "TEST"));
  Start();
  EXPECT_EQ(Setting("environment"), "PROD");
  EXPECT_EQ(api_->GetBaseUrl(), fake_.BaseUrl());  // the client's address is not touched
}

TEST(EnvironmentTest, BaseAddressesAndTheirEnvironments) {
  struct Case {
    const char* url;
    const char* environment;
  };
  // An address has to match as a whole apart from a trailing slash: port 83830 and the longer host
  // name both begin with the local address as text, yet give PROD. The three loopback spellings
  // count as the same host, https does not match, and an unknown or empty address falls back to
  // PROD.
  for (const Case& c : {Case{"http://127.0.0.1:8383", "LOCAL"}, Case{"http://127.0.0.1:8383/", "LOCAL"},
                        Case{"http://localhost:8383", "LOCAL"}, Case{"http://[::1]:8383", "LOCAL"},
                        Case{"http://127.0.0.1:8384", "PROD"}, Case{"http://127.0.0.1:83830", "PROD"},
                        Case{"https://127.0.0.1:8383", "PROD"}, Case{"http://127.0.0.1:8383.evil.example", "PROD"},
                        Case{kTestBaseUrl, "TEST"}, Case{kProdBaseUrl, "PROD"}, Case{"", "PROD"}}) {
    EXPECT_EQ(EnvironmentOfBaseUrl(c.url), c.environment) << c.url;
  }
  EXPECT_EQ(BaseUrlForEnvironment("LOCAL").value(), kLocalBaseUrl);
  // The names are case-sensitive here as well. SetEnvironment doesn't pass this text on but gives
  // its own, which includes the refused name.
  EXPECT_EQ(BaseUrlForEnvironment("Local").error().message(), "unknown environment");
}

}  // namespace
}  // namespace vantorelm::account
