// The account service: everything that makes a local library belong to one
// account of the service.
//
// `Service` runs the login protocol (password stretching, the auth token, the
// login request with an optional second-factor code, the unwrapping of the
// account's key hierarchy), keeps the account rows in the library's settings
// (the API key and the four keys sealed at rest by the repository), refreshes
// them from the server, logs out (server logout, then the local wipe), and
// keeps the service environment and the user's language. It talks to the
// server only through the API client and stores only through the repository.
// The dependency container builds one instance; the facade is its only user.
// No key, password, code or API key reaches a log line or an error text.
// The service holds no lock of its own and is safe for concurrent use as far
// as its collaborators are (the repository serialises its writes; the API
// client swaps its key and base address as whole values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/api/account.h"
#include "core/pkg/api/api.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::account {

// The account as stored locally; an absent row reads as empty text.
struct LocalAccountInfo {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AccountID;  // the server ID in decimal
  std::string Language;
  std::string SupportToken;
  friend bool operator==(const LocalAccountInfo&, const LocalAccountInfo&) = default;
};

struct QuotaInfo {
  int64_t RemoteStorageAvailable = 0;
  int64_t RemoteStorageUsed = 0;
  friend bool operator==(const QuotaInfo&, const QuotaInfo&) = default;
};

// An unwrapped login answer: who the account is and its four plain keys.
struct Account {
  api::ID Id = 0;
  std::string FirstName;
  std::string LastName;
  api::ID DefaultCollection = 0;
  std::string Email;
  crypto::ByteString IndexKey;
  crypto::ByteString DefaultCollectionKey;
  crypto::ByteString LabelKey;
  crypto::ByteString MainKey;

  // Overwrites the keys before their memory is released.
  void Wipe();
};

// Told the stage of a login in progress: "shuffling" before the password is
// stretched, "login" before the login request goes out.
class LoginObserver {
 public:
  virtual ~LoginObserver() = default;
  virtual void State(const std::string& state) = 0;
};

inline constexpr const char* kStageShuffling = "shuffling";
inline constexpr const char* kStageLogin = "login";

// The locales the user may choose.
bool IsSupportedLocale(std::string_view locale);

class Service {
 public:
  Service(std::shared_ptr<api::ApiClient> api, std::shared_ptr<db::Repo> repo, utils::Logger logger);

  bool IsLoggedIn(const utils::ContextPtr& ctx);
  // Absent while no account is logged in.
  std::optional<LocalAccountInfo> AccountInfo(const utils::ContextPtr& ctx);
  // Absent while no account is logged in; a missing or non-numeric figure is 0.
  std::optional<account::QuotaInfo> QuotaInfo(const utils::ContextPtr& ctx);
  // Fetches the server's account record and refreshes the stored rows from it
  // (a locally changed feature flag not yet pushed keeps its local value).
  utils::Result<api::Account> FetchCurrentAccountInfo(const utils::ContextPtr& ctx);
  // The server's version text.
  utils::Result<std::string> ServerInfo(const utils::ContextPtr& ctx);

  // Logs in with the e-mail exactly as given; `code` may be empty and
  // `observer` absent. Nothing is stored unless every step before the store
  // succeeded. A refused login request keeps its HTTP status reachable in the
  // cause chain (`utils::As<api::RestClientError>`), a transport failure its
  // kind (`utils::As<utils::HttpTransportError>`).
  utils::Error Login(const utils::ContextPtr& ctx, const std::string& email, const std::string& password,
                     const std::string& code, LoginObserver* observer);
  // Tells the server (a failure is only logged), then wipes the library back
  // to the logged-out state; the wipe's failure is returned.
  utils::Error Logout(const utils::ContextPtr& ctx);

  // Only "PROD", "TEST", "LOCAL" and "LOCALNONDOCKER", only while logged out;
  // stores the name and points the API client at its address.
  utils::Error SetEnvironment(const utils::ContextPtr& ctx, const std::string& name);
  // The stored name, empty when absent.
  std::string GetEnvironment(const utils::ContextPtr& ctx);
  // Only "en-US", "de-DE" and "de-AT".
  utils::Error SetLanguage(const utils::ContextPtr& ctx, const std::string& locale);
  std::string GetLanguage(const utils::ContextPtr& ctx);

  // Stretches `password` again with the answer's own e-mail and iteration
  // count and opens the answer's keys. Each failure names the answer's e-mail.
  static utils::Result<Account> DecryptAccountFromLoginResponse(const api::LoginResponse& response,
                                                                std::string_view password);

 private:
  friend utils::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<api::ApiClient> api,
                                                            std::shared_ptr<db::Repo> repo, utils::Logger logger);
  utils::Error init(const utils::ContextPtr& ctx);
  std::string settingText(const utils::ContextPtr& ctx, const std::string& key);

  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<db::Repo> repo_;
  utils::Logger logger_;
};

// While an account is logged in, hands the stored API key to the API client
// (empty when the row is absent or can't be unsealed); otherwise stores
// "environment" = "PROD" without touching the client's base address. A failure
// to store that row fails the construction.
utils::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<api::ApiClient> api, std::shared_ptr<db::Repo> repo,
                                                   utils::Logger logger);

}  // namespace vantorelm::account
