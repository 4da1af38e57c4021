/*
 * Answers the share-link routes out of two maps, one of shares by id and one of album names and
 * creators by collection id. The constructor binds the routes to `Create`, `Open`, `Receive` and
 * short lambdas; the setters, `Get` and `All` let a test prepare and inspect the same state.
 * Create stores the sealed members and the access key, which Open and Receive later compare with
 * the one presented to them. Requests are decoded before `mu_` is taken; the maps are read and
 * changed under it. The handlers hold `this`, so the object has to live as long as the FakeService
 * may call them.
 */
#include "core/pkg/fakeservice/fake_shares_links.h"

#include <fmt/format.h>

#include "core/pkg/api/account.h"
#include "core/pkg/api/json_fields.h"
#include "core/pkg/crypto/crypto.h"

namespace vantorelm::fakeservice {
namespace {

Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

template <class T>
Answer Json(const T& value, int status = 200) {
  // A value that cannot be encoded becomes a 500 with the encoder's message, so the client under
  // test shows the reason.
  auto text = api::EncodeJson(value);
  if (!text) return Text(500, text.error().message());
  return Answer{status, std::move(*text)};
}

// Percent-decoding of one query value.
std::string Unescape(std::string_view v) {
  std::string out;
  // Base64 keys pass through here, so '+' matters: a literal plus must arrive as %2B, while a bare
  // one turns into a space. "a%2Bb+c" gives "a+b c". A '%' with fewer than two characters after it
  // is copied as it is.
  for (size_t j = 0; j < v.size(); ++j) {
    if (v[j] == '%' && j + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(j + 1, 2)), nullptr, 16));
      j += 2;
    } else {
      out += v[j] == '+' ? ' ' : v[j];
    }
  }
  return out;
}

// `id` is written only on success. Negative numbers are refused before the cast to api::ID, so -1
// is a bad request and not some other id.
bool ShareIdOf(const RecordedRequest& r, api::ID& id) {
  int64_t n = 0;
  if (!ParseInt64(QueryValue(r.query, "shareId"), n) || n < 0) return false;
  id = static_cast<api::ID>(n);
  return true;
}

}  // namespace

FakeShareLinkService::FakeShareLinkService(FakeService& fake, std::string api_key, uint64_t iterations)
    : fake_(fake), api_key_(std::move(api_key)), iterations_(iterations) {
  // Handlers capture this lambda by copy, so nothing refers to the constructor's locals after it
  // returns.
  auto authorised = [this](const RecordedRequest& r) { return r.HeaderValue("X-API-KEY") == api_key_; };
  // One handler serves both KDF routes. It reads no part of the request, so all shares report the
  // same count, and it reads `iterations_` at request time, so `SetIterations` works from the next
  // request on.
  auto kdf = [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Json(api::KdfSettings{"PBKDF2-SHA512", iterations_});
  };
  fake_.Handle("POST", "/api/v1/account/kdf", kdf);
  fake_.Handle("GET", "/api/v1/share/kdf", [kdf](const RecordedRequest& r) { return kdf(r); });
  fake_.Handle("POST", "/api/v1/share", [this, authorised](const RecordedRequest& r) {
    return authorised(r) ? Create(r, false) : Text(401, "unauthorised");
  });
  fake_.Handle("POST", "/api/v1/share/adhoc", [this, authorised](const RecordedRequest& r) {
    return authorised(r) ? Create(r, true) : Text(401, "unauthorised");
  });
  fake_.Handle("GET", "/api/v1/share", [this](const RecordedRequest& r) { return Open(r); });
  fake_.Handle("POST", "/api/v1/share/receive", [this, authorised](const RecordedRequest& r) {
    return authorised(r) ? Receive(r) : Text(401, "unauthorised");
  });
  fake_.Handle("GET", "/api/v1/share/created", [this, authorised](const RecordedRequest& r) {
    if (!authorised(r)) return Text(401, "unauthorised");
    std::lock_guard lock(mu_);
    api::ShareList list;
    // The map gives the list in ascending id order. Only `record` goes out; access keys and
    // received requests stay inside.
    for (const auto& [id, s] : shares_) list.push_back(s.record);
    return Json(list);
  });
  fake_.Handle("PUT", "/api/v1/share", [this, authorised](const RecordedRequest& r) {
    if (!authorised(r)) return Text(401, "unauthorised");
    auto req = api::DecodeJson<api::UpdateShareRequest>(r.body);
    if (!req) return Text(400, req.error().message());
    std::lock_guard lock(mu_);
    auto it = shares_.find(req->Id);
    if (it == shares_.end()) return Text(404, "no such share");
    // Both members are overwritten with what was decoded; sealed keys, link and album stay as
    // created.
    it->second.record.Permission = req->Permission;
    it->second.record.ValidUntil = req->ValidUntil;
    return Answer{204, ""};
  });
  fake_.Handle("DELETE", "/api/v1/share", [this, authorised](const RecordedRequest& r) {
    if (!authorised(r)) return Text(401, "unauthorised");
    api::ID id = 0;
    if (!ShareIdOf(r, id)) return Text(400, "bad shareId");
    std::lock_guard lock(mu_);
    // `erase` returns 0 or 1 here, which decides between 404 and 204. The album entry stays in
    // `albums_`.
    return shares_.erase(id) ? Answer{204, ""} : Text(404, "no such share");
  });
}

void FakeShareLinkService::SetIterations(uint64_t n) {
  std::lock_guard lock(mu_);
  iterations_ = n;
}

void FakeShareLinkService::SetAlbum(api::ID collection_id, api::Bytes cry_name, api::ID created_by) {
  std::lock_guard lock(mu_);
  // Replaces an earlier entry for the same collection. Open looks the album up on each request, so
  // shares that already exist answer the new name too.
  albums_[collection_id] = {std::move(cry_name), created_by};
}

void FakeShareLinkService::PutShare(api::Share record) {
  std::lock_guard lock(mu_);
  // Id 0 asks for the next number from `next_id_`; any other id is kept. An existing entry loses
  // only its old `record`: its access key and received requests remain. No access key is set here,
  // so a share known only from this call answers Open and Receive with 403.
  if (record.Id == 0) record.Id = next_id_++;
  shares_[record.Id].record = std::move(record);
}

std::optional<FakeShareLinkService::Stored> FakeShareLinkService::Get(api::ID share_id) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(share_id);
  if (it == shares_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeShareLinkService::Stored> FakeShareLinkService::All() const {
  std::lock_guard lock(mu_);
  std::vector<Stored> out;
  for (const auto& [id, s] : shares_) out.push_back(s);
  return out;
}

// Validates and copies into a local `Stored` first, then numbers and files it under the lock, so a
// refused request uses up no id. On a fresh fake the first share gets 7001 and the link
// "<base>/s/7001"; if it is ad-hoc, its album is 8001.
Answer FakeShareLinkService::Create(const RecordedRequest& r, bool adhoc) {
  Stored s;
  if (adhoc) {
    auto req = api::DecodeJson<api::CreateAdHocShareRequest>(r.body);
    if (!req) return Text(400, req.error().message());
    if (!req->CryKey || !req->AccessKey || !req->CryPassword || !req->Collection.CryName) {
      return Text(400, "missing member");
    }
    s.record.CryKey = req->CryKey;
    s.record.CryPassword = req->CryPassword;
    s.record.CryName = req->Collection.CryName;
    s.record.Permission = req->Permission;
    s.record.ValidUntil = req->ValidUntil;
    s.AccessKey = req->AccessKey;
    // Moved last, since the lines above still read from `req`.
    s.adhoc = std::move(*req);
  } else {
    auto req = api::DecodeJson<api::CreateShareRequest>(r.body);
    if (!req) return Text(400, req.error().message());
    if (!req->CryKey || !req->AccessKey || !req->CryPassword) return Text(400, "missing member");
    s.record.CryKey = req->CryKey;
    s.record.CryPassword = req->CryPassword;
    s.record.Permission = req->Permission;
    s.record.ValidUntil = req->ValidUntil;
    s.record.CollectionId = req->CollectionId;
    s.AccessKey = req->AccessKey;
  }
  std::lock_guard lock(mu_);
  s.record.Id = next_id_++;
  if (adhoc) {
    // An ad-hoc share brings its own album: it gets a new collection id and an entry in `albums_`,
    // so Open finds its name the same way as for an existing album.
    s.record.CollectionId = next_album_++;
    albums_[s.record.CollectionId] = {s.record.CryName, 77};
  } else if (auto it = albums_.find(s.record.CollectionId); it != albums_.end()) {
    // Set only when `albums_` knows the collection; otherwise the record goes without a name.
    s.record.CryName = it->second.first;
  }
  s.record.Link = fmt::format("{}/s/{}", fake_.BaseUrl(), s.record.Id);
  // Built before `s` is moved into the map, as the answer needs its id, album and link.
  api::CreateShareResponse answer{s.record.Id, s.record.CollectionId, s.record.Link};
  shares_[s.record.Id] = std::move(s);
  return Json(answer);
}

Answer FakeShareLinkService::Open(const RecordedRequest& r) {
  api::ID id = 0;
  if (!ShareIdOf(r, id)) return Text(400, "bad shareId");
  auto key = crypto::DecodeBase64(Unescape(QueryValue(r.query, "accessKey")));
  std::lock_guard lock(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return Text(404, "no such share");
  // An unknown id has already ended in 404, so 403 means the share exists. An undecodable key and
  // a share without one fail here before either is dereferenced.
  if (!key || !it->second.AccessKey || *key != *it->second.AccessKey) return Text(403, "wrong access key");
  api::ShareOpen open;
  open.Id = id;
  open.Permission = it->second.record.Permission;
  open.CryKey = it->second.record.CryKey;
  open.CryPassword = it->second.record.CryPassword;
  open.CollectionId = it->second.record.CollectionId;
  open.CryName = it->second.record.CryName;
  // The album entry wins over the name copied at creation, so a later `SetAlbum` shows; the
  // creator is known only from that entry.
  if (auto a = albums_.find(open.CollectionId); a != albums_.end()) {
    open.CryName = a->second.first;
    open.CreatedBy = a->second.second;
  }
  return Json(open);
}

Answer FakeShareLinkService::Receive(const RecordedRequest& r) {
  auto req = api::DecodeJson<api::ReceiveShareRequest>(r.body);
  if (!req) return Text(400, req.error().message());
  std::lock_guard lock(mu_);
  auto it = shares_.find(req->Id);
  if (it == shares_.end()) return Text(404, "no such share");
  if (!req->AccessKey || !it->second.AccessKey || *req->AccessKey != *it->second.AccessKey) {
    return Text(403, "wrong access key");
  }
  // Appended on every call, so receiving twice leaves two entries for a test to count. The created
  // record is not changed.
  it->second.received.push_back(*req);
  return Answer{204, ""};
}

}  // namespace vantorelm::fakeservice
