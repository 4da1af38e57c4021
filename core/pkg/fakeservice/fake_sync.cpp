/*
 * Keeps media records in `media_` and their change order in `order_`, a map from a growing
 * sequence number to the record's id. Adding, changing, pushing or re-keying a record goes through
 * `Touch`, which moves it to the end of that order; `Page` walks the order from a cursor and so
 * reports a record at its latest change. Cursors are tokens that `cursors_` maps back to a
 * sequence. Confirmed uploads of a followed FakeMediaService are pulled in by `ImportFollowed`
 * when a page or push is served. One mutex guards this state, and the private helpers expect it to
 * be held.
 */
#include "core/pkg/fakeservice/fake_sync.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pkg/utils/datetime.h"

namespace vantorelm::fakeservice {
namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr int64_t kEpochOffset = 2208988800;
// The refusals in `Page` and `Push` spell these two limits out as text, so limit and message must
// be changed together.
constexpr int kMaxPage = 2000;
constexpr size_t kMaxPush = 1000;

Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

// Returns the first match as it stands in the query, still percent-encoded. The '=' must follow
// the name directly, so "counter=5" does not answer for "count". A missing parameter and an empty
// one both give "".
std::string QueryValue(const std::string& query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + pos, end - pos);
    if (part.size() >= name.size() + 1 && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// Reverses the client's percent-encoding of a cursor.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only two characters that together parse as hex are replaced: "%2B" gives '+', while "%zz"
    // and a '%' with too little after it stay as they are. A '+' does not become a space here.
    if (text[i] == '%' && i + 2 < text.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
      if (ec == std::errc() && p == text.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The whole text must be a number in range: "12a", "" and a value beyond 64 bits are refused.
// `out` may already be written when the answer is false, so use it only after true.
bool ParseInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// An id member as the client writes it: quoted decimal, or a plain number.
std::optional<int64_t> IdOf(const nlohmann::json& v) {
  int64_t id = 0;
  if (v.is_string() && ParseInt(v.get<std::string>(), id)) return id;
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Pages send the sealed key along; push conflicts leave it out. The id goes out as decimal text,
// one of the two forms `IdOf` accepts.
nlohmann::json RecordJson(const FakeSyncService::Medium& m, bool with_key) {
  nlohmann::json out = {{"i", std::to_string(m.id)}, {"u", m.updated_at}, {"s", m.status}, {"v", m.version},
                        {"f", m.format},             {"ty", m.type},       {"t", m.timestamp}, {"a", m.aspect_ratio},
                        {"m", m.cry_meta},           {"li", m.liked},      {"hi", m.hidden}};
  if (with_key && !m.cry_key.empty()) out["k"] = m.cry_key;
  return out;
}

}  // namespace

FakeSyncService::FakeSyncService(FakeService& fake, std::string api_key) : fake_(fake), api_key_(std::move(api_key)) {
  fake_.Handle("GET", "/api/v1/sync/media", [this](const RecordedRequest& r) { return Page(r); });
  fake_.Handle("PUT", "/api/v1/media/push", [this](const RecordedRequest& r) { return Push(r); });
  fake_.Handle("GET", "/api/v1/sync/media/anonymous-uploads", [this](const RecordedRequest& r) { return Anonymous(r); });
  fake_.Handle("POST", "/api/v1/media/default-key", [this](const RecordedRequest& r) { return DefaultKey(r); });
}

void FakeSyncService::Follow(const FakeMediaService& uploads) {
  std::lock_guard lock(mu_);
  followed_ = &uploads;
}

// Stamps `m` as the newest change. The caller must have `m` in `media_` before releasing the lock,
// since `order_` holds only the id and `Page` looks it up with `at`. With A at sequence 1 and B at
// 2, touching A moves it to 3, and the order reads B, A.
void FakeSyncService::Touch(Medium& m) {
  // Strictly later than every earlier change, even within one microsecond.
  int64_t now = utils::Time::Now().UnixMicro();
  // If the clock stands still or runs back, the last stamp plus one is used: two changes at
  // microsecond 500 get 500 and 501.
  last_micros_ = std::max(now, last_micros_ + 1);
  m.updated_at = utils::Time::UnixMicro(last_micros_).FormatRFC3339Nano();
  // Dropping the old entry keeps the record from showing up twice in the order; 0 means it has no
  // entry yet.
  if (m.sequence != 0) order_.erase(m.sequence);
  m.sequence = next_sequence_++;
  order_[m.sequence] = m.id;
}

int64_t FakeSyncService::Add(Medium m) {
  std::lock_guard lock(mu_);
  if (m.id == 0) m.id = next_id_++;
  // A Medium taken from `Find` carries the sequence it had there; left in place, it would make
  // `Touch` erase whatever entry holds that number.
  m.sequence = 0;
  Touch(m);
  media_[m.id] = m;
  return m.id;
}

int64_t FakeSyncService::AddMany(std::vector<Medium> media) {
  std::lock_guard lock(mu_);
  int64_t first = 0;
  for (Medium& m : media) {
    if (m.id == 0) m.id = next_id_++;
    // Taken before the record is moved away below. An empty list leaves it 0, which is then
    // returned.
    if (first == 0) first = m.id;
    m.sequence = 0;
    Touch(m);
    media_[m.id] = std::move(m);
  }
  return first;
}

bool FakeSyncService::Change(int64_t id, const std::function<void(Medium&)>& change) {
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  if (it == media_.end()) return false;
  // Runs under the lock, so the callback must work on its argument alone: calling a member of this
  // service from it would lock `mu_` a second time.
  change(it->second);
  // The id is the key in `media_`, so a new value set by the callback is undone.
  it->second.id = id;
  ++it->second.version;
  Touch(it->second);
  return true;
}

std::optional<FakeSyncService::Medium> FakeSyncService::Find(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(id);
  if (it == media_.end()) return std::nullopt;
  return it->second;
}

size_t FakeSyncService::Count() const {
  std::lock_guard lock(mu_);
  return media_.size();
}

void FakeSyncService::AddAnonymousUpload(AnonymousUpload upload) {
  std::lock_guard lock(mu_);
  anonymous_.push_back(std::move(upload));
}

std::vector<FakeSyncService::AnonymousUpload> FakeSyncService::AnonymousUploads() const {
  std::lock_guard lock(mu_);
  return anonymous_;
}

void FakeSyncService::FailNextPages(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) page_faults_.push_back(std::move(a));
}

int FakeSyncService::PageRequests() const {
  std::lock_guard lock(mu_);
  return page_requests_;
}

void FakeSyncService::FailPush(int nth, Answer answer) {
  std::lock_guard lock(mu_);
  // `Push` counts this down. A new call replaces the earlier plan, and 0 plans no failure.
  pushes_until_fault_ = nth;
  push_fault_ = std::move(answer);
}

void FakeSyncService::OnPush(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_push_ = std::move(fn);
}

void FakeSyncService::ImportFollowed() {
  if (!followed_) return;
  // Visited in place: a page of an account of many uploads would otherwise
  // copy every upload with its files first.
  followed_->ForEachMedium([this](const FakeMediaService::MediaRecord& up) {
    // A known id is skipped, so a record pushed or changed since its import is not overwritten by
    // the original upload. Unconfirmed uploads are looked at again on the next call.
    if (!up.confirmed || media_.contains(up.id)) return;
    const nlohmann::json& req = up.request;
    Medium m;
    m.id = up.id;
    // Members the upload left out get the defaults. JSON names are case-sensitive: "Liked" and
    // "Hidden" are capitalised here but lower case in a push.
    m.type = req.value("type", 0);
    m.format = req.value("format", 0);
    m.aspect_ratio = req.value("aspectRatio", 0.0);
    m.cry_meta = req.value("cryMeta", std::string());
    m.cry_key = req.value("cryKey", std::string());
    m.liked = req.value("Liked", false);
    m.hidden = req.value("Hidden", false);
    // Records count from 1900: 1970-01-01T00:01:00Z becomes 60 + 2208988800 = 2208988860. Text
    // that does not parse leaves 0.
    if (auto t = utils::Time::ParseRFC3339(req.value("timestamp", std::string()))) {
      m.timestamp = t->UnixSeconds() + kEpochOffset;
    }
    Touch(m);
    media_[m.id] = std::move(m);
  });
}

std::string FakeSyncService::CursorFor(int64_t sequence) {
  // Twelve random bytes make a token of 24 hex digits. Entries are never removed, so an old cursor
  // stays valid and a client can repeat a page or resume from it.
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  std::string token;
  for (unsigned char c : raw) token += fmt::format("{:02x}", c);
  cursors_[token] = sequence;
  return token;
}

Answer FakeSyncService::Page(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  std::lock_guard lock(mu_);
  // Counted before a planned failure is answered, so failed attempts show in `PageRequests`;
  // requests with a wrong key do not. A planned failure is used up even by a request whose
  // parameters would be refused.
  ++page_requests_;
  if (!page_faults_.empty()) {
    Answer a = std::move(page_faults_.front());
    page_faults_.pop_front();
    return a;
  }
  // No sort at all is the service's own order, which is the change order too.
  const std::string field = QueryValue(r.query, "sortField"), direction = QueryValue(r.query, "sortDirection");
  // Accepts both parameters empty, or exactly updatedAt with asc; one of the two alone is refused.
  if (!(field.empty() && direction.empty()) && (field != "updatedAt" || direction != "asc")) {
    return Text(400, "media pages are sorted by updatedAt, ascending");
  }
  int64_t count = 0;
  if (!ParseInt(QueryValue(r.query, "count"), count) || count < 1 || count > kMaxPage) {
    return Text(400, "count must be 1 to 2000");
  }
  // Sequences start at 1, so 0 stands for the very beginning when no cursor is sent.
  int64_t after = 0;
  const std::string cursor = Unescape(QueryValue(r.query, "cursor"));
  if (!cursor.empty()) {
    auto it = cursors_.find(cursor);
    if (it == cursors_.end()) return Text(400, "invalid cursor");
    after = it->second;
  }
  ImportFollowed();
  nlohmann::json result = nlohmann::json::array();
  int64_t last = after;
  // Strictly after the cursor: with sequences 1, 2, 3 and count 2, the first page holds 1 and 2
  // and its cursor stands for 2; the next holds 3. If the first record is changed in between, it
  // comes again as 4. On an empty page `last` stays at `after`, so the client can poll on with the
  // new cursor.
  auto it = order_.upper_bound(after);
  for (; it != order_.end() && static_cast<int64_t>(result.size()) < count; ++it) {
    result.push_back(RecordJson(media_.at(it->second), true));
    last = it->first;
  }
  nlohmann::json out = {{"nextCursor", CursorFor(last)},
                        {"hasNext", it != order_.end()},
                        {"result", std::move(result)},
                        {"queryTime", utils::Time::Now().FormatRFC3339()}};
  return Answer{200, out.dump()};
}

Answer FakeSyncService::Push(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_array()) return Text(400, "body is no JSON array");
  if (body.size() > kMaxPush) return Text(400, "at most 1000 items per push");
  // Copied under the lock and called without it, as the hook may use `Change` or `Add`, which lock
  // for themselves. What it changes is in place before the versions are compared below, and so can
  // cause conflicts.
  std::function<void()> on_push;
  {
    std::lock_guard lock(mu_);
    on_push = on_push_;
  }
  if (on_push) on_push();
  std::lock_guard lock(mu_);
  // With 2 planned, the next push brings the counter to 1 and runs as usual; the one after reaches
  // 0 and gets the answer, and the counter then rests at 0. Bodies refused above do not count.
  if (pushes_until_fault_ > 0 && --pushes_until_fault_ == 0) return push_fault_;
  // The service knows a confirmed upload at once, not only from the next page.
  ImportFollowed();
  nlohmann::json conflicts = nlohmann::json::array();
  // Items are applied one by one, in order; a refused item ends the request with the earlier ones
  // applied.
  for (const nlohmann::json& item : body) {
    if (!item.is_object()) return Text(400, "push item is no object");
    auto id = IdOf(item.value("mediaId", nlohmann::json()));
    if (!id) return Text(400, "push item without mediaId");
    auto it = media_.find(*id);
    if (it == media_.end()) return Text(404, fmt::format("no media {}", *id));
    Medium& m = it->second;
    // An item without a version reads as -1 and conflicts with a record at version 1 or higher.
    // Because an applied item raises the version, a second item for the same id with the same
    // version conflicts as well.
    if (item.value("version", -1) != m.version) {
      conflicts.push_back(RecordJson(m, false));
      continue;
    }
    // Absent members differ: status and metadata keep their value, while liked and hidden fall
    // back to false.
    m.status = item.value("status", m.status);
    m.cry_meta = item.value("cryMeta", m.cry_meta);
    m.liked = item.value("liked", false);
    m.hidden = item.value("hidden", false);
    if (auto ts = item.find("timestamp"); ts != item.end() && ts->is_string()) {
      if (auto t = utils::Time::ParseRFC3339(ts->get<std::string>())) m.timestamp = t->UnixSeconds() + kEpochOffset;
    }
    ++m.version;
    Touch(m);
  }
  return Answer{200, conflicts.dump()};
}

Answer FakeSyncService::Anonymous(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  std::lock_guard lock(mu_);
  // The whole list goes out in one page; cursor and count are not looked at.
  nlohmann::json result = nlohmann::json::array();
  for (const AnonymousUpload& a : anonymous_) {
    result.push_back({{"i", std::to_string(a.media_id)},
                      {"k", a.cry_key},
                      {"ci", std::to_string(a.collection_id)},
                      {"ck", a.collection_key}});
  }
  nlohmann::json out = {{"nextCursor", ""}, {"hasNext", false}, {"result", std::move(result)}};
  return Answer{200, out.dump()};
}

Answer FakeSyncService::DefaultKey(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_array() || body.empty()) return Text(400, "body is no non-empty JSON array");
  std::lock_guard lock(mu_);
  // All items or none: an unknown one refuses the request.
  for (const nlohmann::json& item : body) {
    auto id = item.is_object() ? IdOf(item.value("mediaId", nlohmann::json())) : std::nullopt;
    if (!id) return Text(400, "item without mediaId");
    bool listed = std::any_of(anonymous_.begin(), anonymous_.end(), [&](const auto& a) { return a.media_id == *id; });
    if (!listed || !media_.contains(*id)) return Text(400, fmt::format("media {} is no anonymous upload", *id));
    // `contains` comes first because the const `operator[]` requires the member to exist.
    if (!item.contains("cryKey") || !item["cryKey"].is_string() || item["cryKey"].get<std::string>().empty()) {
      return Text(400, "item without cryKey");
    }
  }
  // The ids were checked under the same lock, so the lookups here find their records. An id listed
  // twice takes the later key. The version stays, so a device's pending push does not become a
  // conflict, though `Touch` sends the record out again.
  for (const nlohmann::json& item : body) {
    int64_t id = *IdOf(item["mediaId"]);
    Medium& m = media_.at(id);
    m.cry_key = item["cryKey"].get<std::string>();
    Touch(m);
    std::erase_if(anonymous_, [&](const auto& a) { return a.media_id == id; });
  }
  return Answer{204, ""};
}

}  // namespace vantorelm::fakeservice
