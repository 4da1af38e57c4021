// The service's account routes, faked on a FakeService for one seeded account.
//
// `FakeAccountService` installs POST "/api/v1/account/kdf" (the seed's PBKDF2
// settings; an unknown e-mail gets the same, so the answer tells nothing about
// who has an account), POST "/api/v1/account/login" (401 unless the e-mail is
// the seed's exactly and the auth token is the one the seed's password
// stretches to; then 403 while a second-factor secret is set and the code is
// missing or not one of the current, previous or next 30-second steps (RFC
// 6238, HMAC-SHA-1, six digits); else the login answer with the keys sealed as
// the service keeps them), GET "/api/v1/account", POST
// "/api/v1/account/logout" and PUT "/api/v1/account/reset" (each 401 unless
// the request carries the seed's X-API-KEY of a session not logged out), and
// GET "/api/v1/version" (plain text). It computes the key hierarchy with
// OpenSSL on its own, not with the client's code, so tests compare two
// implementations. Faults are scripted per route. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

using Bytes = std::vector<uint8_t>;

struct FakeAccountSeed {
  std::string email = "ada@example.org";
  std::string password = "correct horse battery staple";
  uint64_t iterations = 1'000'000;
  // The second-factor secret; empty: the account has none.
  Bytes totp_secret;
  // The time second-factor codes are checked against; unset: the wall clock.
  std::optional<std::time_t> totp_time;
  int64_t id = 1'234'567'890'123;
  std::string first_name = "Ada";
  std::string last_name = "Lovelace";
  std::string language = "en-US";
  std::string support_token = "support-7";
  int64_t default_collection = 987'654'321;
  // Absent: the login answer carries none and the account routes take
  // requests without a key.
  std::optional<std::string> api_key = "fake-api-key-0123456789";
  // A session is open from the start, as after a login: a client that logged
  // in before the fake was restarted stays logged in.
  bool session_open = false;
  // Empty: random keys.
  Bytes main_key;
  Bytes default_collection_key;
  int64_t storage_used = 1'610'612'736;
  int64_t storage_available = 6'442'450'944;
  int64_t storage_used_by_me = 1'000;
  std::map<std::string, bool> feature_flags = {{"showGpsMap", true}, {"faceRecognition", false}, {"faceSync", true}};
  std::string version = "1.42.0";
};

class FakeAccountService {
 public:
  enum class Route { kKdf, kLogin, kAccount, kLogout, kReset, kVersion };

  FakeAccountService(FakeService& fake, FakeAccountSeed seed);

  const FakeAccountSeed& Seed() const { return seed_; }
  // The account's plain keys, as the service's clients made them.
  const Bytes& MainKey() const { return main_key_; }
  const Bytes& DefaultCollectionKey() const { return default_collection_key_; }
  // The auth token the seed's password stretches to, in standard Base64.
  const std::string& AuthToken() const { return auth_token_; }

  // The second-factor code of the 30-second step that holds `at`.
  std::string TotpCode(std::time_t at) const;
  std::time_t TotpNow() const { return seed_.totp_time ? *seed_.totp_time : std::time(nullptr); }
  std::string CurrentTotpCode() const { return TotpCode(TotpNow()); }

  // The next requests of `route` get these answers (in turn) and are not
  // carried out; then the fake serves the route itself again.
  void FailNext(Route route, std::vector<Answer> answers);
  // Replaces the login answer's e-mail (the service may answer with the
  // account's stored spelling).
  void SetAnswerEmail(std::string email);

  int Count(Route route) const;
  // Whether the last login's session was ended by a logout.
  bool LoggedOut() const;

 private:
  Answer Kdf(const RecordedRequest& r);
  Answer Login(const RecordedRequest& r);
  Answer AccountRecord(const RecordedRequest& r);
  Answer Logout(const RecordedRequest& r);
  Answer Reset(const RecordedRequest& r);
  Answer Version(const RecordedRequest& r);
  std::optional<Answer> Enter(Route route);
  bool Authorised(const RecordedRequest& r) const;

  FakeService& fake_;
  FakeAccountSeed seed_;
  Bytes main_key_;
  Bytes default_collection_key_;
  Bytes wrapped_main_key_;
  Bytes wrapped_default_collection_key_;
  std::string auth_token_;
  mutable std::mutex mu_;
  std::optional<std::string> answer_email_;
  std::map<Route, std::deque<Answer>> faults_;
  std::map<Route, int> counts_;
  bool session_ = false;
  bool logged_out_ = false;
};

}  // namespace vantorelm::fakeservice
