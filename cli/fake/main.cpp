// vantorelm-fake-service: the loopback fake of the service as a program of
// its own, for trying the command line without an account and for black-box
// tests that run the built binary against it.
//
//   vantorelm-fake-service --port 8383 --state DIR [--email E] [--password P]
//                          [--iterations N] [--totp-secret HEX]
//
// DIR/account.json keeps the seeded account (e-mail, password, KDF
// iterations, second-factor secret, API key and the account's keys), so a
// restart serves the same account with its session open, and a logged-in
// client stays valid (also one whose data folder was copied with the file). Media,
// storage and albums live in memory only and are gone after a restart. Two
// routes of its own help tests: GET "/_fake/media" lists the stored media
// (id, confirmed, type, the sealed key and metadata as sent, representation
// sizes), GET "/_fake/file?id=&name=" answers one stored file as it was sent,
// GET "/_fake/totp" the current second-factor code and GET "/_fake/pid" the
// fake's process id; POST "/_fake/records?status=" adds a media record in
// that status (no key, no files) as another device would and answers its id;
// POST "/_fake/records/sealed?count=N" adds N photo records (at most 200,000)
// as another device of the account would have uploaded them, each with its own
// media key sealed with the account's default collection key and metadata the
// client can open ("IMG_00000.jpg", … an hour apart), and answers the first
// id; POST "/_fake/records/uploaded?count=N&albums=A" adds what a real sync
// of N photos in A album folders would have left (confirmed uploads with their
// files, their search labels, the albums and their memberships) and answers
// the first media id. POST "/_fake/hold?step=create|storage|confirm|pull|logout"
// makes that step's requests (or the media pull's pages, or the client's
// logouts) wait ("&complete_ms=N": carried out after N ms; "&every=1": every
// such request, not only the first), GET "/_fake/held[?step=]" counts the
// waiting ones and POST "/_fake/release[?step=]" drops them (see hold.h);
// POST "/_fake/refuse?step=&status=" answers every request
// of that upload step with the status, POST "/_fake/fail?step=storage|confirm&status=S&count=N"
// answers the next N storage uploads or confirmations with S without
// carrying them out (count 0 clears), POST "/_fake/lose?step=confirm&status=S&count=N"
// carries the next N confirmations out but answers them with S, POST
// "/_fake/conflict?step=create" answers the next photo create with 409 (the
// service holds the item already), "/_fake/conflict?step=confirm[&id=N]" the
// next confirmation with 409 naming record N (by default a record added then
// as another device's, whose id it answers), POST
// "/_fake/revoke" ends the session (every request then answered 401), and GET
// "/_fake/requests" lists the service requests ("METHOD /api/...") in arrival
// order. It prints "listening on
// <address>" once it takes requests and stops on SIGINT or SIGTERM.
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/fake/hold.h"
#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/fakeservice/fake_account.h"
#include "core/pkg/fakeservice/fake_collections.h"
#include "core/pkg/fakeservice/fake_labels.h"
#include "core/pkg/fakeservice/fake_media.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/fakeservice/fake_settings.h"
#include "core/pkg/fakeservice/fake_shares.h"
#include "core/pkg/fakeservice/fake_sync.h"
#include "core/pkg/fakeservice/fake_trash.h"
#include "core/pkg/fakeservice/fake_video.h"
#include "core/pkg/protobuf/searchlabel.pb.h"

namespace fs = std::filesystem;
using namespace vantorelm::fakeservice;

namespace {

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<Bytes> Unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Bytes RandomKey() {
  Bytes key(32);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no random bytes");
  return key;
}

// `count` photo records of another device of the account: a media key each,
// sealed with the default collection key, sealing metadata that names the
// photo and dates it an hour after the one before.
vantorelm::utils::Result<std::vector<FakeSyncService::Medium>> SealedRecords(const Bytes& collection_key,
                                                                            int64_t count) {
  namespace api = vantorelm::api;
  namespace crypto = vantorelm::crypto;
  constexpr int64_t kFirstCapture = 1500000000;      // 2017-07-14, seconds since 1970
  constexpr int64_t kServiceEpochOffset = 2208988800;  // the service counts from 1900
  api::Codec codec;
  std::vector<FakeSyncService::Medium> records;
  records.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t when = kFirstCapture + i * 3600;
    api::MediaMetaData md;
    md.Name = fmt::format("IMG_{:05d}.jpg", i);
    md.Width = 4032;
    md.Height = 3024;
    md.Timestamp = vantorelm::utils::Time::Unix(when);
    md.XXH3Hash = static_cast<uint64_t>(when) * 2654435761u;
    md.SHA1Hash = std::vector<uint8_t>(20, static_cast<uint8_t>(i & 0xff));
    md.Description = "a walk along the river";
    auto key = crypto::NewKey();
    if (!key) return vantorelm::utils::Unexpected(key.error());
    auto encoded = codec.Encode(md);
    if (!encoded) return vantorelm::utils::Unexpected(encoded.error());
    auto meta = crypto::Encrypt(*encoded, *key);
    if (!meta) return vantorelm::utils::Unexpected(meta.error());
    auto sealed_key = crypto::Encrypt(*key, collection_key);
    if (!sealed_key) return vantorelm::utils::Unexpected(sealed_key.error());
    FakeSyncService::Medium m;
    m.cry_meta = crypto::EncodeBase64(*meta);
    m.cry_key = crypto::EncodeBase64(*sealed_key);
    m.timestamp = when + kServiceEpochOffset;
    m.type = md.MediaType;
    m.aspect_ratio = 4032.0 / 3024.0;
    records.push_back(std::move(m));
  }
  return records;
}

// What a real `sync` of `count` photos in `albums` folders leaves on the
// service: each photo a confirmed upload with its four sealed files, its
// metadata as the upload writes it (name, size, dimensions, capture time,
// camera, position, checksums and the server ids of its search labels); the
// labels the upload created for it (a place and a keyword of its own, the
// camera's make and model shared by all, and the empty keyword that marks
// an item as indexed); one album per folder holding its photos, in order.
struct UploadedAccount {
  std::vector<FakeMediaService::MediaRecord> media;
  std::vector<vantorelm::api::SearchLabel> labels;
  std::vector<vantorelm::api::Collection> albums;
  std::vector<std::pair<vantorelm::api::CollectionMedia, vantorelm::api::Bytes>> memberships;
};

vantorelm::utils::Result<UploadedAccount> UploadedRecords(const FakeAccountSeed& seed, int64_t first_media_id,
                                                          vantorelm::api::ID first_label_id,
                                                          vantorelm::api::ID first_album_id, int64_t count,
                                                          int64_t albums) {
  namespace api = vantorelm::api;
  namespace crypto = vantorelm::crypto;
  using vantorelm::utils::Unexpected;
  constexpr int64_t kFirstCapture = 1500000000;  // 2017-07-14, seconds since 1970
  auto index_key = crypto::Hkdf(seed.main_key, "indexKey", 32);
  if (!index_key) return Unexpected(index_key.error());
  auto label_key = crypto::Hkdf(*index_key, "searchLabelKey", 32);
  if (!label_key) return Unexpected(label_key.error());

  UploadedAccount out;
  api::ID next_label = first_label_id;
  auto label = [&](int64_t type, const std::string& value, bool visible) -> vantorelm::utils::Result<api::ID> {
    vantorelm::pb::SearchLabelSync m;
    m.set_type(static_cast<int32_t>(type));
    m.set_value(value);
    m.set_languageid(1);
    m.set_autocompleteorder(0);
    m.set_visible(visible);
    std::string plain;
    if (!m.SerializeToString(&plain)) return Unexpected(vantorelm::utils::NewError("could not encode a label"));
    auto sealed = crypto::Encrypt(crypto::ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                  *label_key);
    if (!sealed) return Unexpected(sealed.error());
    api::SearchLabel record;
    record.Id = next_label++;
    record.Version = 1;
    record.CryLabel = std::move(*sealed);
    out.labels.push_back(std::move(record));
    return out.labels.back().Id;
  };
  constexpr int64_t kPlace = 1, kKeyword = 6, kCamera = 7;
  if (auto indexed = label(kKeyword, "", false); !indexed) return Unexpected(indexed.error());
  auto make = label(kCamera, "Canon", false);
  auto model = make ? label(kCamera, "EOS 5D Mark IV", false) : make;
  if (!model) return Unexpected(model.error());

  std::vector<crypto::ByteString> album_keys;
  for (int64_t a = 0; a < albums; ++a) {
    auto key = crypto::NewKey();
    if (!key) return Unexpected(key.error());
    const std::string name = fmt::format("Holiday {:03d}", a + 1);
    auto cry_name = crypto::Encrypt(crypto::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()), *key);
    auto cry_key = crypto::Encrypt(*key, *index_key);
    if (!cry_name || !cry_key) return Unexpected(vantorelm::utils::NewError("could not seal an album"));
    api::Collection c;
    c.Id = first_album_id + a;
    c.Version = 1;
    c.CryName = std::move(*cry_name);
    c.CryKey = std::move(*cry_key);
    c.CoverMediaId = first_media_id + a * count / albums;
    out.albums.push_back(std::move(c));
    album_keys.push_back(std::move(*key));
  }

  api::Codec codec;
  const crypto::ByteString default_key(seed.default_collection_key.begin(), seed.default_collection_key.end());
  out.media.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t when = kFirstCapture + i * 3600;
    const int64_t id = first_media_id + i;
    auto place = label(kPlace, fmt::format("Riverside {:05d}, Town {:03d}", i, i / 100), true);
    auto keyword = place ? label(kKeyword, fmt::format("walk {:05d}", i), true) : place;
    if (!keyword) return Unexpected(keyword.error());
    api::MediaMetaData md;
    md.Name = fmt::format("IMG_{:05d}.jpg", i);
    md.FileSize = 3'000'000 + static_cast<uint32_t>(i % 1000) * 1000;
    md.Width = 4032;
    md.Height = 3024;
    md.Timestamp = vantorelm::utils::Time::Unix(when);
    md.Device = api::DeviceInfo{"Canon", "EOS 5D Mark IV"};
    md.GpsCoords = api::GpsCoordinates{47.0 + static_cast<double>(i % 1000) / 1000, 15.0 + static_cast<double>(i % 777) / 1000};
    md.XXH3Hash = static_cast<uint64_t>(when) * 2654435761u;
    md.SHA1Hash = std::vector<uint8_t>(20, static_cast<uint8_t>(i & 0xff));
    md.SearchLabels = {*place, *keyword, *make, *model};
    auto key = crypto::NewKey();
    if (!key) return Unexpected(key.error());
    auto encoded = codec.Encode(md);
    if (!encoded) return Unexpected(encoded.error());
    auto meta = crypto::Encrypt(*encoded, *key);
    auto sealed_key = meta ? crypto::Encrypt(*key, default_key) : meta;
    if (!sealed_key) return Unexpected(sealed_key.error());
    FakeMediaService::MediaRecord m;
    m.id = id;
    m.confirmed = true;
    m.request = {{"type", 0},
                 {"format", 0},
                 {"aspectRatio", 4032.0 / 3024.0},
                 {"cryMeta", crypto::EncodeBase64(*meta)},
                 {"cryKey", crypto::EncodeBase64(*sealed_key)},
                 {"timestamp", vantorelm::utils::Time::Unix(when).FormatRFC3339()},
                 {"Liked", false},
                 {"Hidden", false}};
    // The sealed sizes of the original and the three previews; the bodies
    // are not kept.
    const std::pair<const char*, int64_t> files[] = {
        {"orig", md.FileSize + 4128}, {"1920le", 400'000}, {"250h", 18'000}, {"150sq", 9'000}};
    for (const auto& [name, size] : files) {
      m.declared[name] = size;
      m.files[name] = FakeMediaService::StoredFile{size, static_cast<uint64_t>(id) * 31 + static_cast<uint64_t>(size), ""};
    }
    out.media.push_back(std::move(m));
    if (albums > 0) {
      const int64_t a = i * albums / count;
      auto album_key = crypto::Encrypt(*key, album_keys[static_cast<size_t>(a)]);
      if (!album_key) return Unexpected(album_key.error());
      api::CollectionMedia membership;
      membership.MediaId = id;
      membership.CollectionId = first_album_id + a;
      membership.Version = 1;
      out.memberships.emplace_back(membership, std::move(*album_key));
    }
  }
  return out;
}

int Fail(const std::string& message) {
  std::cerr << "vantorelm-fake-service: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"loopback fake of the vantorelm service"};
  int port = 8383;
  std::string state;
  std::optional<std::string> email, password, totp_hex;
  std::optional<uint64_t> iterations;
  app.add_option("--port", port, "loopback port to listen on");
  app.add_option("--state", state, "folder that keeps the seeded account")->required();
  app.add_option("--email", email, "e-mail of the seeded account");
  app.add_option("--password", password, "password of the seeded account");
  app.add_option("--iterations", iterations, "PBKDF2 iterations of the seeded account");
  app.add_option("--totp-secret", totp_hex, "second-factor secret in hex (empty: none)");
  CLI11_PARSE(app, argc, argv);

  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return Fail("cannot create state folder " + state + ": " + ec.message());
  const fs::path seed_file = fs::path(state) / "account.json";

  FakeAccountSeed seed;
  seed.iterations = 1000000;
  nlohmann::json stored = nlohmann::json::object();
  if (fs::exists(seed_file)) {
    // A restart: clients that had logged in keep their session.
    seed.session_open = true;
    std::ifstream in(seed_file);
    stored = nlohmann::json::parse(in, nullptr, false);
    if (!stored.is_object()) return Fail("unreadable " + seed_file.string());
  }
  auto text = [&](const char* key, std::string& out) {
    if (stored.contains(key) && stored[key].is_string()) out = stored[key].get<std::string>();
  };
  text("email", seed.email);
  text("password", seed.password);
  if (stored.contains("iterations") && stored["iterations"].is_number_unsigned()) {
    seed.iterations = stored["iterations"].get<uint64_t>();
  }
  std::string totp_text, main_hex, collection_hex;
  text("totp_secret", totp_text);
  text("main_key", main_hex);
  text("default_collection_key", collection_hex);
  if (stored.contains("api_key") && stored["api_key"].is_string()) seed.api_key = stored["api_key"].get<std::string>();

  if (email) seed.email = *email;
  if (password) seed.password = *password;
  if (iterations) seed.iterations = *iterations;
  if (totp_hex) totp_text = *totp_hex;
  if (auto secret = Unhex(totp_text)) {
    seed.totp_secret = *secret;
  } else {
    return Fail("the second-factor secret is not hex");
  }
  auto main_key = Unhex(main_hex);
  auto collection_key = Unhex(collection_hex);
  seed.main_key = main_key && main_key->size() == 32 ? *main_key : RandomKey();
  seed.default_collection_key = collection_key && collection_key->size() == 32 ? *collection_key : RandomKey();

  nlohmann::json out = {{"email", seed.email},
                        {"password", seed.password},
                        {"iterations", seed.iterations},
                        {"totp_secret", Hex(seed.totp_secret)},
                        {"api_key", seed.api_key.value_or("")},
                        {"main_key", Hex(seed.main_key)},
                        {"default_collection_key", Hex(seed.default_collection_key)}};
  {
    const fs::path tmp = seed_file.string() + ".tmp";
    std::ofstream f(tmp, std::ios::trunc);
    f << out.dump(2) << "\n";
    f.close();
    if (!f) return Fail("cannot write " + tmp.string());
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(tmp, seed_file, ec);
    if (ec) return Fail("cannot write " + seed_file.string() + ": " + ec.message());
  }

  // Block the stop signals before any server thread starts, so that only
  // the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<FakeService> fake;
  try {
    // Requests are served once every route is in: a client that comes
    // early waits instead of being told "no route".
    fake.emplace(port, FakeService::Serving::kLater);
  } catch (const std::exception& e) {
    return Fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
  }
  const std::string api_key = seed.api_key.value_or("");
  FakeAccountService account(*fake, seed);
  FakeMediaService media(*fake, api_key);
  FakeSyncService sync(*fake, api_key);
  sync.Follow(media);
  FakeCollectionService collections(*fake, api_key, seed.default_collection);
  FakeVideoService video(*fake, media, api_key);
  FakeSettingsService settings(*fake, api_key);
  FakeLabelService labels(*fake, api_key);
  FakeTrashService trash(*fake, sync, api_key);
  FakeShareService shares(*fake);
  shares.AddUser(api_key, {seed.id, seed.first_name, seed.last_name});

  fake->Handle("GET", "/_fake/media", [&media](const RecordedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : media.Media()) {
      nlohmann::json files = nlohmann::json::object();
      for (const auto& [name, file] : m.files) files[name] = file.size;
      list.push_back({{"id", m.id},
                      {"confirmed", m.confirmed},
                      {"type", m.request.value("type", -1)},
                      {"cryKey", m.request.value("cryKey", std::string())},
                      {"cryMeta", m.request.value("cryMeta", std::string())},
                      {"files", files}});
    }
    return Answer{200, list.dump()};
  });
  fake->Handle("GET", "/_fake/file", [&media](const RecordedRequest& r) {
    int64_t id = 0;
    if (!ParseInt64(QueryValue(r.query, "id"), id)) return Answer{400, "missing id", "text/plain"};
    auto record = media.Find(id);
    if (!record) return Answer{404, "no such media", "text/plain"};
    // Names hold "/" (video chunks); the query sends it percent-encoded.
    std::string name = QueryValue(r.query, "name");
    for (size_t at = name.find("%2F"); at != std::string::npos; at = name.find("%2F", at)) name.replace(at, 3, "/");
    auto file = record->files.find(name);
    if (file == record->files.end()) return Answer{404, "no such file", "text/plain"};
    return Answer{200, file->second.body, "application/octet-stream"};
  });
  vantorelm::fakeprogram::RequestHold hold;
  vantorelm::fakeprogram::RequestFaults faults;
  // The hold comes first: a logout held after the session was ended must be
  // caught before the ended session answers it.
  fake->SetInterceptor([&hold, &faults](const RecordedRequest& r) {
    if (auto answer = hold.Intercept(r)) return answer;
    return faults.Intercept(r);
  });
  fake->Handle("POST", "/_fake/refuse", [&faults](const RecordedRequest& r) {
    int64_t status = 0;
    if (!ParseInt64(QueryValue(r.query, "status"), status) ||
        !faults.Refuse(QueryValue(r.query, "step"), static_cast<int>(status))) {
      return Answer{400, "unknown step or status", "text/plain"};
    }
    return Answer{200, "", "text/plain"};
  });
  fake->Handle("POST", "/_fake/revoke", [&faults](const RecordedRequest&) {
    faults.Revoke();
    return Answer{200, "", "text/plain"};
  });
  fake->Handle("POST", "/_fake/hold", [&hold](const RecordedRequest& r) {
    std::optional<std::chrono::milliseconds> complete_after;
    if (const std::string ms = QueryValue(r.query, "complete_ms"); !ms.empty()) {
      int64_t n = 0;
      if (!ParseInt64(ms, n) || n < 0) return Answer{400, "bad complete_ms", "text/plain"};
      complete_after = std::chrono::milliseconds(n);
    }
    if (!hold.Arm(QueryValue(r.query, "step"), complete_after, QueryValue(r.query, "every") == "1")) {
      return Answer{400, "unknown step", "text/plain"};
    }
    return Answer{200, "", "text/plain"};
  });
  fake->Handle("GET", "/_fake/held", [&hold](const RecordedRequest& r) {
    return Answer{200, std::to_string(hold.Held(QueryValue(r.query, "step"))), "text/plain"};
  });
  fake->Handle("POST", "/_fake/release", [&hold](const RecordedRequest& r) {
    hold.Release(QueryValue(r.query, "step"));
    return Answer{200, "", "text/plain"};
  });
  fake->Handle("POST", "/_fake/fail", [&media](const RecordedRequest& r) {
    const std::string step = QueryValue(r.query, "step");
    if (step != "storage" && step != "confirm") return Answer{400, "unknown step", "text/plain"};
    const auto route = step == "storage" ? FakeMediaService::Route::kStorage : FakeMediaService::Route::kConfirm;
    int64_t status = 0, count = 0;
    if (!ParseInt64(QueryValue(r.query, "count"), count) || count < 0) return Answer{400, "bad count", "text/plain"};
    media.ClearFaults(route);
    if (count == 0) return Answer{200, "", "text/plain"};
    if (!ParseInt64(QueryValue(r.query, "status"), status)) return Answer{400, "missing status", "text/plain"};
    media.FailNext(route, std::vector<Answer>(static_cast<size_t>(std::min<int64_t>(count, 100000)),
                                              Answer{static_cast<int>(status), "refused by the test", "text/plain"}));
    return Answer{200, "", "text/plain"};
  });
  // Confirmations the service carries out while their answers are lost on
  // the way back (a gateway that gives up on the service's answer).
  fake->Handle("POST", "/_fake/lose", [&media](const RecordedRequest& r) {
    if (QueryValue(r.query, "step") != "confirm") return Answer{400, "unknown step", "text/plain"};
    int64_t status = 0, count = 0;
    if (!ParseInt64(QueryValue(r.query, "count"), count) || count < 0 || count > 100000) {
      return Answer{400, "bad count", "text/plain"};
    }
    if (!ParseInt64(QueryValue(r.query, "status"), status)) return Answer{400, "missing status", "text/plain"};
    media.LoseNextConfirmAnswers(static_cast<int>(count), Answer{static_cast<int>(status), "answer lost", "text/plain"});
    return Answer{200, "", "text/plain"};
  });
  // The service's two answers that confirm nothing: a create of an item it
  // holds already (409), and a confirmation naming another record (409 with
  // that record, by default one added here as another device's).
  fake->Handle("POST", "/_fake/conflict", [&media, &sync](const RecordedRequest& r) {
    const std::string step = QueryValue(r.query, "step");
    if (step == "create") {
      media.FailNext(FakeMediaService::Route::kCreate, {Answer{409, "{}"}});
      return Answer{200, "", "text/plain"};
    }
    if (step != "confirm") return Answer{400, "unknown step", "text/plain"};
    int64_t other = 0;
    if (const std::string id = QueryValue(r.query, "id"); !id.empty()) {
      if (!ParseInt64(id, other) || other <= 0) return Answer{400, "bad id", "text/plain"};
    } else {
      FakeSyncService::Medium m;
      m.status = 1;
      other = sync.Add(m);
    }
    const nlohmann::json record = {{"i", std::to_string(other)}, {"u", "2026-01-01T00:00:00Z"}, {"s", 1}, {"v", 1}};
    media.FailNext(FakeMediaService::Route::kConfirm, {Answer{409, record.dump()}});
    return Answer{200, std::to_string(other), "text/plain"};
  });
  fake->Handle("GET", "/_fake/requests", [&fake](const RecordedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& req : fake->Requests()) {
      if (req.path.starts_with("/api/")) list.push_back(req.method + " " + req.path);
    }
    return Answer{200, list.dump()};
  });
  fake->Handle("POST", "/_fake/records", [&sync](const RecordedRequest& r) {
    FakeSyncService::Medium m;
    int64_t status = 1;
    if (!ParseInt64(QueryValue(r.query, "status"), status)) return Answer{400, "missing status", "text/plain"};
    m.status = static_cast<int32_t>(status);
    return Answer{200, std::to_string(sync.Add(m)), "text/plain"};
  });
  fake->Handle("POST", "/_fake/records/sealed", [&sync, &seed](const RecordedRequest& r) {
    int64_t count = 0;
    if (!ParseInt64(QueryValue(r.query, "count"), count) || count < 1 || count > 200000) {
      return Answer{400, "count must be 1 to 200000", "text/plain"};
    }
    auto sealed = SealedRecords(seed.default_collection_key, count);
    if (!sealed) return Answer{500, "sealing failed: " + sealed.error().message(), "text/plain"};
    return Answer{200, std::to_string(sync.AddMany(std::move(*sealed))), "text/plain"};
  });
  std::atomic<int64_t> uploaded_accounts{0};
  fake->Handle("POST", "/_fake/records/uploaded", [&media, &labels, &collections, &seed,
                                                   &uploaded_accounts](const RecordedRequest& r) {
    int64_t count = 0, albums = 0;
    if (!ParseInt64(QueryValue(r.query, "count"), count) || count < 1 || count > 200000) {
      return Answer{400, "count must be 1 to 200000", "text/plain"};
    }
    if (const std::string a = QueryValue(r.query, "albums"); !a.empty() && (!ParseInt64(a, albums) || albums < 0 ||
                                                                           albums > count || albums > 10000)) {
      return Answer{400, "albums must be 0 to count (at most 10000)", "text/plain"};
    }
    // Ids of their own ranges, above whatever the fake handed out so far.
    const int64_t base = 50'000'000 + 1'000'000 * uploaded_accounts++;
    auto account = UploadedRecords(seed, base, base + 300'000, base + 900'000, count, albums);
    if (!account) return Answer{500, "sealing failed: " + account.error().message(), "text/plain"};
    for (auto& l : account->labels) labels.Put(std::move(l));
    const int64_t first = media.AddUploaded(std::move(account->media));
    for (auto& c : account->albums) collections.PutCollection(std::move(c));
    for (auto& [membership, key] : account->memberships) collections.PutMembership(membership, std::move(key));
    return Answer{200, std::to_string(first), "text/plain"};
  });
  fake->Handle("GET", "/_fake/pid", [](const RecordedRequest&) {
    return Answer{200, std::to_string(getpid()), "text/plain"};
  });
  fake->Handle("GET", "/_fake/totp", [&account](const RecordedRequest&) {
    return Answer{200, account.CurrentTotpCode(), "text/plain"};
  });

  fake->StartServing();
  std::cout << "listening on " << fake->BaseUrl() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Held requests end first, then the server stops while every service its
  // handlers use is still alive.
  hold.Release();
  fake.reset();
  return 0;
}
