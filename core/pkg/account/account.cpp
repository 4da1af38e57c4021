/*
 * Logs a library in and out of an account and answers questions about it from the repository's
 * settings rows. Login gets the iteration count, stretches the password into an auth token, sends
 * it, then stretches the password again to open the answer's keys in a chain: main key, index key,
 * then the collection and label keys. The API client gets the API key before the account record is
 * fetched, and the account rows are written last. Wiper structs clear key material on early error
 * returns as well as on success. The API key stored by an earlier run reaches the client through
 * init, which NewService calls.
 */
#include "core/pkg/account/account.h"

#include <openssl/crypto.h>

#include <charconv>

#include "core/pkg/account/environment.h"

namespace vantorelm::account {

namespace {

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. It must run before clear(), which sets the size to 0 and would leave nothing to overwrite.
void WipeBytes(crypto::ByteString& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Wipes the stretched values when the login step that needed them ends.
struct PreKeysWiper {
  // Held by reference, so a wiper must be declared after the keys it guards: locals are destroyed
  // in reverse order, and the wipe then runs while they still exist.
  crypto::PreKeys& keys;
  ~PreKeysWiper() {
    WipeBytes(keys.stretched_key);
    WipeBytes(keys.encryption_key);
    WipeBytes(keys.auth_token);
  }
};

struct AccountWiper {
  Account& account;
  ~AccountWiper() { account.Wipe(); }
};

// An absent sealed key is opened as an empty blob, which fails as too short.
crypto::ByteView BytesOf(const api::Bytes& b) { return b ? crypto::ByteView(*b) : crypto::ByteView(); }

db::Blob ToBlob(const crypto::ByteString& b) { return db::Blob(b.begin(), b.end()); }

// The whole text must be one decimal number: "1000" gives 1000, while "", "lots", "12x" and a
// value beyond int64 give 0. from_chars takes a minus sign but no leading space or plus.
int64_t ParseInt64OrZero(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

// Leaves the four keys empty, so a second call does nothing; the names, IDs and e-mail are kept.
void Account::Wipe() {
  WipeBytes(IndexKey);
  WipeBytes(DefaultCollectionKey);
  WipeBytes(LabelKey);
  WipeBytes(MainKey);
}

bool IsSupportedLocale(std::string_view locale) {
  return locale == "en-US" || locale == "de-DE" || locale == "de-AT";
}

Service::Service(std::shared_ptr<api::ApiClient> api, std::shared_ptr<db::Repo> repo, utils::Logger logger)
    : api_(std::move(api)), repo_(std::move(repo)), logger_(std::move(logger)) {}

utils::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<api::ApiClient> api, std::shared_ptr<db::Repo> repo,
                                                   utils::Logger logger) {
  // Built with make_unique and started separately because a constructor can't return the error
  // that init may give.
  auto service = std::make_unique<Service>(std::move(api), std::move(repo), std::move(logger));
  // An Error tests true when it holds a failure, so the body of such an `if` is the failure path
  // throughout this code.
  if (auto err = service->init(utils::Context::Background())) return utils::Unexpected(err);
  return service;
}

utils::Error Service::init(const utils::ContextPtr& ctx) {
  if (repo_->IsLoggedIn(ctx)) {
    // A key that can't be unsealed reads as absent: requests then go without
    // one and the service's rejection leads to a fresh login.
    api_->SetApiKey(repo_->GetApiKey(ctx).value_or(""));
    return {};
  }
  // Runs on each start while logged out, so an environment chosen earlier but not followed by a
  // login falls back to PROD here.
  return repo_->SetSetting(ctx, "environment", kEnvProd);
}

std::string Service::settingText(const utils::ContextPtr& ctx, const std::string& key) {
  auto v = repo_->GetSetting(ctx, key);
  // A failed read and an absent row both end as empty text, so callers can't tell them apart from
  // a row stored empty.
  if (!v || !*v) return "";
  return **v;
}

bool Service::IsLoggedIn(const utils::ContextPtr& ctx) { return repo_->IsLoggedIn(ctx); }

std::optional<LocalAccountInfo> Service::AccountInfo(const utils::ContextPtr& ctx) {
  if (!repo_->IsLoggedIn(ctx)) return std::nullopt;
  return LocalAccountInfo{
      .Email = settingText(ctx, "email"),
      .FirstName = settingText(ctx, "firstName"),
      .LastName = settingText(ctx, "lastName"),
      .AccountID = settingText(ctx, "accountId"),
      .Language = settingText(ctx, "language"),
      .SupportToken = settingText(ctx, "supportToken"),
  };
}

std::optional<QuotaInfo> Service::QuotaInfo(const utils::ContextPtr& ctx) {
  if (!repo_->IsLoggedIn(ctx)) return std::nullopt;
  // Qualified because inside this member function the plain name QuotaInfo finds the method, not
  // the struct.
  return account::QuotaInfo{
      .RemoteStorageAvailable = ParseInt64OrZero(settingText(ctx, "remoteStorageAvailable")),
      .RemoteStorageUsed = ParseInt64OrZero(settingText(ctx, "remoteStorageUsed")),
  };
}

utils::Result<api::Account> Service::FetchCurrentAccountInfo(const utils::ContextPtr& ctx) {
  auto account = api_->AccountInfo(ctx);
  if (!account) return account;
  const api::Quota& q = account->Quota;
  logger_.Info(fmt::format("Updating account infos, storage used: {}, available: {}", q.StorageUsed,
                           q.StorageAvailable));
  // Used-by-me, used and available go in as three neighbouring figures, so a swap of two would
  // still compile. If the store fails, the caller gets the error and not the fetched record.
  if (auto err = repo_->SetAccountUpdates(ctx, account->Email, account->FirstName, account->LastName,
                                          account->SupportToken, account->Language, q.StorageUsedByMe,
                                          q.StorageUsed, q.StorageAvailable, account->FeatureFlags)) {
    return utils::Unexpected(utils::Errorf("could not update account info: {}", err));
  }
  return account;
}

utils::Result<std::string> Service::ServerInfo(const utils::ContextPtr& ctx) { return api_->ServerInfo(ctx); }

utils::Result<Account> Service::DecryptAccountFromLoginResponse(const api::LoginResponse& response,
                                                                std::string_view password) {
  // The answer's spelling of the e-mail goes into the stretch, so an answer that differs even in
  // case from the one used to seal the keys yields another encryption key, and the main key won't
  // open.
  const std::string& email = response.Email;
  auto pre = crypto::DerivePreKeys(email, password, response.KdfSettings.Iterations);
  if (!pre) return utils::Unexpected(utils::Errorf("could not derive encryption key for {}: {}", email, pre.error()));
  PreKeysWiper wipe_pre{*pre};

  Account account;
  // Covers each early return below, when account may already hold some of the keys in the clear.
  AccountWiper wipe_on_failure{account};
  auto main_key = crypto::Decrypt(BytesOf(response.WrappedMainKey), pre->encryption_key);
  if (!main_key) return utils::Unexpected(utils::Errorf("could not decrypt main key for {}: {}", email, main_key.error()));
  account.MainKey = std::move(*main_key);
  auto index_key = crypto::DeriveIndexKey(account.MainKey);
  if (!index_key) {
    return utils::Unexpected(utils::Errorf("could not derive index key for {}: {}", email, index_key.error()));
  }
  account.IndexKey = std::move(*index_key);
  // Opened with the index key, not the main key, so the derivation above must come first.
  auto collection_key = crypto::Decrypt(BytesOf(response.WrappedDefaultCollectionKey), account.IndexKey);
  if (!collection_key) {
    return utils::Unexpected(
        utils::Errorf("could not decrypt default collection key for {}: {}", email, collection_key.error()));
  }
  account.DefaultCollectionKey = std::move(*collection_key);
  auto label_key = crypto::DeriveSearchLabelKey(account.IndexKey);
  if (!label_key) {
    return utils::Unexpected(utils::Errorf("could not derive label key for {}: {}", email, label_key.error()));
  }
  account.LabelKey = std::move(*label_key);

  account.Id = response.Id;
  account.FirstName = response.FirstName;
  account.LastName = response.LastName;
  account.DefaultCollection = response.DefaultCollection;
  account.Email = response.Email;
  // Moves the keys out before wipe_on_failure runs at the end of the function; the wiper then
  // meets a moved-from account, and the returned keys stay intact.
  Account out = std::move(account);
  return out;
}

utils::Error Service::Login(const utils::ContextPtr& ctx, const std::string& email, const std::string& password,
                            const std::string& code, LoginObserver* observer) {
  // Comes first because the server chooses the iteration count, and without it the auth token
  // can't be computed.
  auto kdf = api_->KdfParams(ctx, email);
  if (!kdf) return utils::Errorf("could not get kdf params for {}: {}", email, kdf.error());

  if (observer) observer->State(kStageShuffling);
  api::LoginRequest request;
  {
    // The inner scope ends before the login request, so the stretched keys are wiped before the
    // wait on the network. The price is a second stretch when the answer is opened.
    auto pre = crypto::DerivePreKeys(email, password, kdf->Iterations);
    if (!pre) return utils::Errorf("could not derive pre keys for {}: {}", email, pre.error());
    PreKeysWiper wipe_pre{*pre};
    request.Email = email;
    request.AuthToken = crypto::EncodeBase64(pre->auth_token);
    request.SecondFactor = code;
  }
  // Clears the token and the code when Login returns, whatever the outcome. The request has to
  // live until then because api_->Login still reads it.
  struct RequestWiper {
    api::LoginRequest& r;
    ~RequestWiper() {
      OPENSSL_cleanse(r.AuthToken.data(), r.AuthToken.size());
      OPENSSL_cleanse(r.SecondFactor.data(), r.SecondFactor.size());
    }
  } wipe_request{request};

  if (observer) observer->State(kStageLogin);
  auto response = api_->Login(ctx, request);
  // Every failure of the request gets this prefix, a rate limit or lost connection too; the cause
  // in the chain tells them apart.
  if (!response) return utils::Errorf("invalid e-mail or password: {}", response.error());

  // Done before the client gets the API key, so an answer whose keys don't open leaves the
  // client's key as it was.
  auto account = DecryptAccountFromLoginResponse(*response, password);
  if (!account) return utils::Errorf("could not decrypt account infos: {}", account.error());
  AccountWiper wipe_account{*account};

  const std::string api_key = response->ApiKey.value_or("");
  // Must precede the AccountInfo call, so that the request carries the new key. If a later step
  // fails, the client keeps this key although nothing was stored.
  api_->SetApiKey(api_key);

  auto remote = api_->AccountInfo(ctx);
  if (!remote) return utils::Errorf("could not get account info: {}", remote.error());

  const api::Quota& q = remote->Quota;
  // Draws on two answers: names, e-mail, language and keys come from the login, while support
  // token, quota and feature flags come from the account record.
  if (auto err = repo_->SetAccount(ctx, std::to_string(response->Id), account->Email, account->FirstName,
                                   account->LastName, remote->SupportToken, api_key, response->Language,
                                   ToBlob(account->IndexKey), ToBlob(account->DefaultCollectionKey),
                                   ToBlob(account->LabelKey), ToBlob(account->MainKey),
                                   std::to_string(response->DefaultCollection), q.StorageUsedByMe, q.StorageUsed,
                                   q.StorageAvailable, remote->FeatureFlags)) {
    return utils::Errorf("could not set account: {}", err);
  }

  const std::string environment = EnvironmentOfBaseUrl(api_->GetBaseUrl());
  if (environment != kEnvProd) {
    // The account is already stored at this point, so a failure here is logged and the login still
    // counts as successful.
    if (auto err = repo_->SetSetting(ctx, "environment", environment)) {
      logger_.Error("could not persist environment after login", {{"err", err.message()}});
    }
  }
  return {};
}

utils::Error Service::Logout(const utils::ContextPtr& ctx) {
  // Asked before the local wipe, and its failure doesn't stop the wipe: a user without a
  // connection can still log out.
  if (auto err = api_->Logout(ctx)) logger_.Error("could not log out: " + err.message());
  if (auto err = repo_->Clear(ctx)) return utils::Errorf("could not clear repo: {}", err);
  return {};
}

utils::Error Service::SetEnvironment(const utils::ContextPtr& ctx, const std::string& name) {
  auto base_url = BaseUrlForEnvironment(name);
  if (!base_url) return utils::Errorf("invalid environment: {}", name);
  if (repo_->IsLoggedIn(ctx)) {
    return utils::NewError("cannot change environment after account is logged in, logout first");
  }
  // The row is written before the client is redirected, so a failed write leaves the client at its
  // old address.
  if (repo_->SetSetting(ctx, "environment", name)) return utils::NewError("failed to set environment");
  api_->SetBaseUrl(*base_url);
  return {};
}

std::string Service::GetEnvironment(const utils::ContextPtr& ctx) { return settingText(ctx, "environment"); }

utils::Error Service::SetLanguage(const utils::ContextPtr& ctx, const std::string& locale) {
  // Checked before the store, so a refused locale leaves the earlier choice in place.
  if (!IsSupportedLocale(locale)) return utils::Errorf("locale {} not supported", locale);
  if (repo_->SetSetting(ctx, "language", locale)) return utils::NewError("failed to set locale");
  return {};
}

std::string Service::GetLanguage(const utils::ContextPtr& ctx) { return settingText(ctx, "language"); }

}  // namespace vantorelm::account
