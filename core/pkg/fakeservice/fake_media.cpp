/*
 * Plays the upload service and its storage on one FakeService. Create checks the declared file
 * sizes, records the medium and hands out one signed URL per file; Store takes a PUT with a
 * matching signature and size and notes the XXH3 of its bytes; Confirm compares the client's
 * checksums with those notes and marks the medium confirmed. The steps need this order, since each
 * relies on what the one before left in media_. mu_ guards records, settings and faults; handlers
 * call NextFault, which locks it too, before they lock it themselves.
 */
#include "core/pkg/fakeservice/fake_media.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <xxhash.h>

#include <charconv>
#include <ctime>
#include <thread>

#include <fmt/format.h>

namespace vantorelm::fakeservice {
namespace {

Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A stream of in-flight storage uploads, counted while it lives.
class InFlight {
 public:
  // A failed exchange reloads seen, so the loop ends once this thread has stored n or another has
  // stored at least as much. With max at 3 and two uploads counted as 4 and 5, it ends at 5
  // whichever writes first.
  InFlight(std::atomic<int>& now, std::atomic<int>& max) : now_(now) {
    int n = ++now_;
    int seen = max.load();
    while (n > seen && !max.compare_exchange_weak(seen, n)) {
    }
  }
  ~InFlight() { --now_; }

 private:
  std::atomic<int>& now_;
};

}  // namespace

FakeMediaService::FakeMediaService(FakeService& fake, std::string api_key)
    : fake_(fake), api_key_(std::move(api_key)) {
  unsigned char secret[32];
  RAND_bytes(secret, sizeof secret);
  secret_.assign(reinterpret_cast<char*>(secret), sizeof secret);
  fake_.Handle("POST", "/api/v1/media", [this](const RecordedRequest& r) { return Create(r); });
  fake_.Handle("PUT", "/api/v1/media/confirm-upload", [this](const RecordedRequest& r) { return Confirm(r); });
  fake_.HandlePrefix("PUT", "/storage/", [this](const RecordedRequest& r) { return Store(r); });
}

void FakeMediaService::SetUseXxh3ChecksumHeader(bool use) {
  std::lock_guard lock(mu_);
  use_xxh3_ = use;
}
void FakeMediaService::SetKeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}
void FakeMediaService::SetStorageDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  storage_delay_ = delay;
}
void FakeMediaService::FailNext(Route route, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) faults_[route].push_back(std::move(a));
}
void FakeMediaService::ClearFaults(Route route) {
  std::lock_guard lock(mu_);
  faults_[route].clear();
}
// The next n confirmations that would answer 200 are carried out but answered with `answer`, so a
// retry with the same checksums gets 409. A second call replaces the count and the answer instead
// of adding to them.
void FakeMediaService::LoseNextConfirmAnswers(int n, Answer answer) {
  std::lock_guard lock(mu_);
  lose_confirms_ = n;
  lost_answer_ = std::move(answer);
}

int64_t FakeMediaService::Register(nlohmann::json request, std::map<std::string, int64_t> declared) {
  std::lock_guard lock(mu_);
  MediaRecord m;
  m.id = next_id_++;
  m.request = std::move(request);
  m.declared = std::move(declared);
  ++creates_;
  media_[m.id] = std::move(m);
  return next_id_ - 1;
}

// The URL holds for an hour and for this exact path, as the signature covers both. Neither id nor
// name is looked up here; Store does that when the URL is used.
std::string FakeMediaService::PresignedUrl(int64_t id, const std::string& name) const {
  const int64_t expires = std::time(nullptr) + 3600;
  const std::string path = fmt::format("/storage/{}/{}", id, name);
  return fmt::format("{}{}?X-Expires={}&X-Signature={}", fake_.BaseUrl(), path, expires, Sign(path, expires));
}

bool FakeMediaService::UseXxh3ChecksumHeader() const {
  std::lock_guard lock(mu_);
  return use_xxh3_;
}

nlohmann::json FakeMediaService::RecordOf(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  return it == media_.end() ? nlohmann::json() : RecordJson(it->second);
}

// fn runs while mu_ is held, on references into media_: it sees one consistent set without copies,
// but other requests wait for it, so it should be short.
void FakeMediaService::ForEachMedium(const std::function<void(const MediaRecord&)>& fn) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, m] : media_) fn(m);
}

int64_t FakeMediaService::AddUploaded(std::vector<MediaRecord> media) {
  std::lock_guard lock(mu_);
  int64_t first = 0;
  for (MediaRecord& m : media) {
    if (m.id == 0) m.id = next_id_++;
    // A given id pushes the counter past itself: with next_id_ at 10, an id of 50 makes it 51, and
    // an id of 5 leaves it at 10. A given id already in the map replaces that record.
    next_id_ = std::max(next_id_, m.id + 1);
    if (first == 0) first = m.id;
    ++creates_;
    media_[m.id] = std::move(m);
  }
  return first;
}

std::vector<FakeMediaService::MediaRecord> FakeMediaService::Media() const {
  std::lock_guard lock(mu_);
  std::vector<MediaRecord> out;
  for (const auto& [id, m] : media_) out.push_back(m);
  return out;
}
std::optional<FakeMediaService::MediaRecord> FakeMediaService::Find(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  if (it == media_.end()) return std::nullopt;
  return it->second;
}
int FakeMediaService::CreateCount() const {
  std::lock_guard lock(mu_);
  return creates_;
}
int FakeMediaService::ConfirmedCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [id, m] : media_) n += m.confirmed ? 1 : 0;
  return n;
}

std::optional<Answer> FakeMediaService::NextFault(Route route) {
  std::lock_guard lock(mu_);
  auto& queue = faults_[route];
  if (queue.empty()) return std::nullopt;
  Answer a = std::move(queue.front());
  queue.pop_front();
  return a;
}

// Create, PresignedUrl and Store must all sign the same text, or issued URLs stop matching.
// SHA-256 gives 32 bytes, so the result is 64 lower-case hex digits.
std::string FakeMediaService::Sign(const std::string& path, int64_t expires) const {
  std::string text = fmt::format("PUT\n{}\n{}", path, expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Hex(mac, len);
}

// Takes no lock: callers hold mu_, as RecordOf and Confirm do, or pass their own copy, as Create
// does. m.request must be a JSON object, since value() throws on other kinds; Create checks that,
// Register leaves it to its caller.
nlohmann::json FakeMediaService::RecordJson(const MediaRecord& m) const {
  const nlohmann::json& req = m.request;
  nlohmann::json out = {{"i", std::to_string(m.id)}, {"u", NowText()}, {"s", m.confirmed ? 1 : 0}, {"v", 1}};
  out["ty"] = req.value("type", 0);
  out["a"] = req.value("aspectRatio", 0.0);
  out["m"] = req.value("cryMeta", std::string());
  // The service keeps the format the upload declared (a live photo without
  // its own video file has 1) and leaves out the default.
  if (int format = req.value("format", 0); format != 0) out["f"] = format;
  // Photos send these under their field names, videos in lower case.
  out["li"] = req.value("Liked", req.value("liked", false));
  out["hi"] = req.value("Hidden", req.value("hidden", false));
  return out;
}

Answer FakeMediaService::Create(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  if (auto fault = NextFault(Route::kCreate)) return *fault;
  // With exceptions off, broken JSON comes back as a discarded value and is answered with 400
  // instead of throwing.
  nlohmann::json req = nlohmann::json::parse(r.body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return Text(400, "body is no JSON object");
  for (const char* member : {"cryMeta", "cryKey", "collectionId"}) {
    if (!req.contains(member) || !req[member].is_string() || req[member].get<std::string>().empty()) {
      return Text(400, fmt::format("missing {}", member));
    }
  }
  auto sizes = req.find("uploadSizes");
  if (sizes == req.end() || !sizes->is_object() || sizes->empty()) return Text(400, "missing uploadSizes");
  MediaRecord m;
  for (const auto& [name, size] : sizes->items()) {
    if (!size.is_number_integer() || size.get<int64_t>() <= 0) return Text(400, "invalid upload size of " + name);
    m.declared[name] = size.get<int64_t>();
  }
  m.request = req;
  bool use_xxh3;
  {
    std::lock_guard lock(mu_);
    m.id = next_id_++;
    ++creates_;
    // The map gets a copy, so the answer below can be built from m after the lock is released,
    // whatever other requests do to the stored record.
    media_[m.id] = m;
    use_xxh3 = use_xxh3_;
  }
  nlohmann::json out = RecordJson(m);
  nlohmann::json urls = nlohmann::json::object();
  int64_t expires = std::time(nullptr) + 3600;
  for (const auto& [name, size] : m.declared) {
    std::string path = fmt::format("/storage/{}/{}", m.id, name);
    urls[name] = fmt::format("{}{}?X-Expires={}&X-Signature={}", fake_.BaseUrl(), path, expires, Sign(path, expires));
  }
  out["UploadUrls"] = urls;
  out["useXxh3ChecksumHeader"] = use_xxh3;
  return Answer{200, out.dump()};
}

Answer FakeMediaService::Store(const RecordedRequest& r) {
  // Declared first so that it counts the whole handler, the delay and refused requests included.
  // The sleep runs without mu_, so uploads can overlap.
  InFlight counted(in_flight_, max_in_flight_);
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = storage_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // Storage never sees the account's key: a client that sends it there leaks it.
  if (r.HasHeader("X-API-KEY")) return Text(403, "storage refuses requests carrying X-API-KEY");
  if (auto fault = NextFault(Route::kStorage)) return *fault;
  int64_t expires = 0;
  if (!ParseInt64(QueryValue(r.query, "X-Expires"), expires) || expires < std::time(nullptr)) {
    return Text(403, "expired or missing X-Expires");
  }
  // Recomputed from the path and expiry of the request itself, so altering either breaks the
  // match. CRYPTO_memcmp needs equal lengths, hence the size test before it.
  const std::string want = Sign(r.path, expires);
  const std::string got = QueryValue(r.query, "X-Signature");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Text(403, "SignatureDoesNotMatch");
  }
  // "/storage/<id>/<name>"
  std::string rest = r.path.substr(std::string_view("/storage/").size());
  // For "/storage/42/a/b" the first slash ends the id, 42, and leaves the name "a/b", which must
  // equal a declared name.
  size_t slash = rest.find('/');
  int64_t id = 0;
  if (slash == std::string::npos || !ParseInt64(std::string_view(rest).substr(0, slash), id)) {
    return Text(404, "no such object");
  }
  std::string name = rest.substr(slash + 1);
  if (r.HeaderValue("Content-Type") != "application/octet-stream") return Text(400, "wrong content type");
  int64_t length = -1;
  if (!ParseInt64(r.HeaderValue("Content-Length"), length) || length != static_cast<int64_t>(r.body.size())) {
    return Text(400, "Content-Length does not match the body");
  }
  StoredFile file;
  file.size = length;
  file.xxh3 = XXH3_64bits(r.body.data(), r.body.size());
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  if (it == media_.end() || !it->second.declared.contains(name)) return Text(404, "no such object");
  if (it->second.declared[name] != length) {
    return Text(400, fmt::format("size {} differs from the declared {}", length, it->second.declared[name]));
  }
  const std::string header = r.HeaderValue("X-Checksum-XXH3");
  // The header is lower-case hex without leading zeros: a checksum of 0x0a1b must arrive as "a1b".
  // With the setting off, the header's mere presence is refused.
  if (use_xxh3_) {
    if (header != fmt::format("{:x}", file.xxh3)) return Text(400, "BadDigest");
  } else if (r.HasHeader("X-Checksum-XXH3")) {
    return Text(400, "checksum header not asked for");
  }
  if (keep_bodies_) file.body = r.body;
  it->second.files[name] = std::move(file);
  return Answer{200, "", "text/plain"};
}

Answer FakeMediaService::Confirm(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  if (auto fault = NextFault(Route::kConfirm)) return *fault;
  int64_t id = 0;
  if (!ParseInt64(QueryValue(r.query, "id"), id)) return Text(400, "missing id");
  nlohmann::json body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Text(400, "body is no JSON object");
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  if (it == media_.end()) return Text(404, "no such media");
  MediaRecord& m = it->second;
  // Every stored file is confirmed by the checksum of its sealed bytes; a
  // confirmation without them proves nothing and is refused, also for a
  // record confirmed before.
  auto checksums = body.find("checksums");
  if (checksums == body.end() || !checksums->is_object() || checksums->empty()) return Text(400, "missing checksums");
  // Goes by the declared files, so each must have been stored; checksum keys that belong to none
  // of them are ignored. For medium 42 the key of "thumb" is "42/thumb".
  for (const auto& [name, size] : m.declared) {
    auto f = m.files.find(name);
    if (f == m.files.end()) return Text(400, "missing file " + name);
    if (f->second.size != size) return Text(400, "wrong size of " + name);
    std::string key = fmt::format("{}/{}", id, name);
    auto c = checksums->find(key);
    // Here the checksum is an unsigned JSON number, not the hex text of the storage header.
    if (c == checksums->end() || !c->is_number_unsigned() || c->get<uint64_t>() != f->second.xxh3) {
      return Text(400, "checksum mismatch of " + key);
    }
  }
  // Comes after the checks, so 409 also tells a retrying client that its checksums match the
  // stored files.
  if (m.confirmed) return Answer{409, RecordJson(m).dump()};
  m.confirmed = true;
  Answer answer{200, RecordJson(m).dump()};
  if (lose_confirms_ > 0) {
    --lose_confirms_;
    return lost_answer_;
  }
  return answer;
}

}  // namespace vantorelm::fakeservice
