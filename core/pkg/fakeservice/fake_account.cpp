/*
 * Answers the account routes of a fake server for one seeded account. The constructor derives the
 * key chain once: the password gives a stretched key, that gives the auth token and the key
 * sealing the main key, and the main key gives the key sealing the default collection key. Each
 * handler first calls Enter, which counts the request and may return a scripted answer; the
 * account, logout and reset routes then ask Authorised. Login and logout set the session flags,
 * which mu_ guards together with the counters, the scripted answers and the answer e-mail. The
 * seed and the derived keys don't change after construction and are read without the lock.
 */
#include "core/pkg/fakeservice/fake_account.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantorelm::fakeservice {
namespace {

Answer Json(int status, const nlohmann::json& body) { return Answer{status, body.dump(), "application/json"}; }
Answer Error(int status, std::string_view what) { return Json(status, {{"error", what}}); }

std::string Base64(const Bytes& b) {
  // Four characters for each started group of three bytes: 32 bytes need 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing NUL that its result doesn't count; it falls on the
  // string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

Bytes Stretch(const std::string& email, const std::string& password, uint64_t iterations) {
  // Tests log in many times with few seeds; each stretch costs a second.
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, uint64_t>, Bytes> done;
  // Held through the derivation too, so two callers with the same seed do the slow work once.
  // Callers with other seeds wait as well.
  std::lock_guard lock(mu);
  auto key = std::make_tuple(email, password, iterations);
  if (auto it = done.find(key); it != done.end()) return it->second;
  // The salt is the SHA-512 digest of the e-mail's bytes as given, so the same address in another
  // letter case stretches to another key.
  unsigned char salt[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(email.data()), email.size(), salt);
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                        static_cast<int>(iterations), EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  done.emplace(key, out);
  return out;
}

// Derives 32 bytes with HKDF-SHA-512 and no salt. The info text keeps keys from one input apart:
// "authToken" and "encryptionKey" give different results for the same stretched key, so sending
// the auth token doesn't send the sealing key.
Bytes Hkdf(const Bytes& key, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  size_t len = out.size();
  // The chain stops at the first failing call, so a null context is never passed on. The context
  // is freed before the throw below, and EVP_PKEY_CTX_free accepts null.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha512()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || len != out.size()) throw std::runtime_error("HKDF failed");
  return out;
}

// nonce ‖ AES-256-GCM ciphertext ‖ tag, as the service stores sealed keys.
Bytes Seal(const Bytes& plain, const Bytes& key) {
  // GCM must not see the same nonce twice under one key, so every call draws a new one. Twelve
  // bytes is the length GCM expects unless told otherwise.
  Bytes out = RandomBytes(12);
  // Growing the buffer keeps the nonce at its front. A 32-byte plain key gives 12 + 32 + 16 = 60
  // bytes, with the ciphertext at 12 and the tag at 44.
  out.resize(12 + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // AES-256 reads 32 bytes from key without being told a length, which Hkdf's output satisfies.
  // The tag exists only once EVP_EncryptFinal_ex has run, so it is fetched last.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES-GCM failed");
  return out;
}

std::optional<nlohmann::json> ParseObject(const std::string& body) {
  // The false turns parse exceptions off, so malformed text comes back as a discarded value. JSON
  // that isn't an object, such as [1], is refused too, since callers look up members by name.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing member and one of another type both read as empty, so Kdf answers {"email": 5} as if
  // no e-mail had been sent.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool SameText(const std::string& a, const std::string& b) {
  // The sizes must match before the comparison, because CRYPTO_memcmp reads a.size() bytes from
  // both. Its running time doesn't depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

FakeAccountService::FakeAccountService(FakeService& fake, FakeAccountSeed seed) : fake_(fake), seed_(std::move(seed)) {
  session_ = seed_.session_open;
  // Random keys differ from one instance to the next, so a test that restarts the fake and expects
  // the same keys has to put them in the seed.
  main_key_ = seed_.main_key.empty() ? RandomBytes(32) : seed_.main_key;
  default_collection_key_ = seed_.default_collection_key.empty() ? RandomBytes(32) : seed_.default_collection_key;
  const Bytes stretched = Stretch(seed_.email, seed_.password, seed_.iterations);
  auth_token_ = Base64(Hkdf(stretched, "authToken"));
  wrapped_main_key_ = Seal(main_key_, Hkdf(stretched, "encryptionKey"));
  // Sealed under a key from the main key, not from the password: a client must open the wrapped
  // main key before it can open this one.
  wrapped_default_collection_key_ = Seal(default_collection_key_, Hkdf(main_key_, "indexKey"));

  // The handlers hold this, so the object has to stay alive for as long as fake_ may call them.
  fake_.Handle("POST", "/api/v1/account/kdf", [this](const RecordedRequest& r) { return Kdf(r); });
  fake_.Handle("POST", "/api/v1/account/login", [this](const RecordedRequest& r) { return Login(r); });
  fake_.Handle("GET", "/api/v1/account", [this](const RecordedRequest& r) { return AccountRecord(r); });
  fake_.Handle("POST", "/api/v1/account/logout", [this](const RecordedRequest& r) { return Logout(r); });
  fake_.Handle("PUT", "/api/v1/account/reset", [this](const RecordedRequest& r) { return Reset(r); });
  fake_.Handle("GET", "/api/v1/version", [this](const RecordedRequest& r) { return Version(r); });
}

std::string FakeAccountService::TotpCode(std::time_t at) const {
  const uint64_t step = static_cast<uint64_t>(at) / 30;
  unsigned char counter[8];
  // Writes the step with its highest byte first, as HOTP requires: i = 7 puts the top byte in
  // counter[0], i = 0 the lowest in counter[7].
  for (int i = 7; i >= 0; --i) counter[7 - i] = static_cast<unsigned char>(step >> (8 * i));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), seed_.totp_secret.data(), static_cast<int>(seed_.totp_secret.size()), counter, sizeof counter, mac,
       &mac_len);
  // The low four bits of the last byte give an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside SHA-1's 20. The 0x7f mask drops the top bit and leaves a 31-bit
  // number.
  const int offset = mac[mac_len - 1] & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                       (static_cast<uint32_t>(mac[offset + 1]) << 16) | (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                       static_cast<uint32_t>(mac[offset + 3]);
  // The padding matters because Login compares text: 1000000042 leaves 42, which has to read
  // "000042".
  return fmt::format("{:06d}", bin % 1'000'000);
}

void FakeAccountService::FailNext(Route route, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  auto& q = faults_[route];
  // Appended, so answers from several calls are served in the order they were scripted.
  q.insert(q.end(), answers.begin(), answers.end());
}

void FakeAccountService::SetAnswerEmail(std::string email) {
  std::lock_guard lock(mu_);
  answer_email_ = std::move(email);
}

int FakeAccountService::Count(Route route) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

bool FakeAccountService::LoggedOut() const {
  std::lock_guard lock(mu_);
  return logged_out_;
}

std::optional<Answer> FakeAccountService::Enter(Route route) {
  std::lock_guard lock(mu_);
  // Counted before anything can refuse the request, so Count includes scripted failures and
  // requests answered with 400 or 401. The lock ends with this method, which lets handlers take
  // mu_ again later; a std::mutex can't be locked twice by one thread.
  ++counts_[route];
  auto& q = faults_[route];
  if (q.empty()) return std::nullopt;
  Answer a = q.front();
  q.pop_front();
  return a;
}

bool FakeAccountService::Authorised(const RecordedRequest& r) const {
  std::lock_guard lock(mu_);
  // Without a seeded key the session isn't looked at: a request passes if its X-API-KEY is absent
  // or empty, even after a logout. With a key, both an open session and the exact key are needed.
  if (!seed_.api_key) return !r.HasHeader("X-API-KEY") || r.HeaderValue("X-API-KEY").empty();
  return session_ && SameText(r.HeaderValue("X-API-KEY"), *seed_.api_key);
}

Answer FakeAccountService::Kdf(const RecordedRequest& r) {
  if (auto fault = Enter(Route::kKdf)) return *fault;
  auto body = ParseObject(r.body);
  if (!body || StringMember(*body, "email").empty()) return Error(400, "email is required");
  return Json(200, {{"algorithm", "PBKDF2-SHA512"}, {"iterations", seed_.iterations}});
}

Answer FakeAccountService::Login(const RecordedRequest& r) {
  if (auto fault = Enter(Route::kLogin)) return *fault;
  auto body = ParseObject(r.body);
  if (!body) return Error(400, "invalid request");
  if (!SameText(StringMember(*body, "email"), seed_.email) ||
      !SameText(StringMember(*body, "authToken"), auth_token_)) {
    // One answer for a wrong e-mail and a wrong token, so the client can't tell which it was.
    return Error(401, "invalid credentials");
  }
  if (!seed_.totp_secret.empty()) {
    const std::string code = StringMember(*body, "secondFactor");
    const std::time_t now = TotpNow();
    bool ok = false;
    // Allows one step of clock drift either way. At time 1000 the candidates 970, 1000 and 1030
    // fall in steps 32, 33 and 34. The time is read once, so all three belong to the same moment.
    for (std::time_t at : {now - 30, now, now + 30}) ok = ok || SameText(code, TotpCode(at));
    if (!ok) return Error(403, "second factor required");
  }
  nlohmann::json answer = {
      {"id", std::to_string(seed_.id)},
      {"firstName", seed_.first_name},
      {"lastName", seed_.last_name},
      {"wrappedMainKey", Base64(wrapped_main_key_)},
      {"defaultCollection", std::to_string(seed_.default_collection)},
      {"wrappedDefaultCollectionKey", Base64(wrapped_default_collection_key_)},
      {"language", seed_.language},
      {"status", 1},
      {"kdfSettings", {{"algorithm", "PBKDF2-SHA512"}, {"iterations", seed_.iterations}}},
  };
  if (seed_.api_key) answer["apiKey"] = *seed_.api_key;
  // Taken this late because Enter locks mu_ itself. The e-mail is read and the session opened
  // under one lock.
  std::lock_guard lock(mu_);
  // A replacement changes only what the login reports: the check above still wants the seed's
  // e-mail, and AccountRecord still returns it.
  answer["email"] = answer_email_.value_or(seed_.email);
  session_ = true;
  logged_out_ = false;
  return Json(200, answer);
}

Answer FakeAccountService::AccountRecord(const RecordedRequest& r) {
  if (auto fault = Enter(Route::kAccount)) return *fault;
  if (!Authorised(r)) return Error(401, "unauthorized");
  // Made an object explicitly, so an empty flag map is sent as {} and not as null.
  nlohmann::json flags = nlohmann::json::object();
  for (const auto& [name, on] : seed_.feature_flags) flags[name] = on;
  return Json(200, {
                       {"id", std::to_string(seed_.id)},
                       {"firstName", seed_.first_name},
                       {"lastName", seed_.last_name},
                       {"language", seed_.language},
                       {"email", seed_.email},
                       {"supportToken", seed_.support_token},
                       {"quota",
                        {{"storageUsed", seed_.storage_used},
                         {"storageAvailable", seed_.storage_available},
                         {"storageUsedByMe", seed_.storage_used_by_me},
                         {"accountsUsed", 1},
                         {"accountsAvailable", 1},
                         {"isOwner", true}}},
                       {"status", 1},
                       {"wrappedDefaultCollectionKey", Base64(wrapped_default_collection_key_)},
                       {"featureFlags", flags},
                   });
}

Answer FakeAccountService::Logout(const RecordedRequest& r) {
  if (auto fault = Enter(Route::kLogout)) return *fault;
  if (!Authorised(r)) return Error(401, "unauthorized");
  // Authorised locks mu_ too, so this lock has to wait until it has returned.
  std::lock_guard lock(mu_);
  session_ = false;
  logged_out_ = true;
  return Answer{204, "", "application/json"};
}

Answer FakeAccountService::Reset(const RecordedRequest& r) {
  if (auto fault = Enter(Route::kReset)) return *fault;
  if (!Authorised(r)) return Error(401, "unauthorized");
  // Changes nothing: the session stays open and the seed's data stays as it was. A test sees the
  // call through Count.
  return Answer{204, "", "application/json"};
}

Answer FakeAccountService::Version(const RecordedRequest&) {
  if (auto fault = Enter(Route::kVersion)) return *fault;
  return Answer{200, seed_.version, "text/plain"};
}

}  // namespace vantorelm::fakeservice
