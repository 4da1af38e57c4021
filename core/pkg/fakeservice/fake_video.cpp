/*
 * Takes in a video's previews and segments, then serves its files and an HLS playlist over them.
 * `CreateVideo` checks the request, registers the expected size of each file with the
 * FakeMediaService and answers upload addresses. For reading, `Playlist` lists addresses that lead
 * to `MediaUrl`, which answers the bytes itself or redirects to `StorageGet` on a second server,
 * `storage_`. Segments are filed under the name from `ChunkName`, which ties upload and download
 * together. `mu_` guards only the download mode, which tests may switch between requests.
 */
#include "core/pkg/fakeservice/fake_video.h"

#include <fmt/format.h>

namespace vantorelm::fakeservice {
namespace {

// Declared sizes must exceed this: 28 is refused, 29 is the smallest accepted.
constexpr int64_t kSealOverhead = 28;

Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

// An empty string counts as missing, as does a value of another type.
bool NonEmptyString(const nlohmann::json& req, const char* member) {
  auto it = req.find(member);
  return it != req.end() && it->is_string() && !it->get<std::string>().empty();
}

// Segment 3 of "orig" is "chunks/orig/0003". Four digits are a minimum, so segment 10000 gets a
// longer name. Registration, upload addresses and `MediaUrl` all build the name here, so they
// agree.
std::string ChunkName(std::string_view rep, int64_t index) { return fmt::format("chunks/{}/{:04d}", rep, index); }

}  // namespace

FakeVideoService::FakeVideoService(FakeService& api, FakeMediaService& media, std::string api_key)
    : api_(api), media_(media), api_key_(std::move(api_key)) {
  api_.Handle("POST", "/api/v1/media/video", [this](const RecordedRequest& r) { return CreateVideo(r); });
  api_.Handle("GET", "/api/v1/media/url", [this](const RecordedRequest& r) { return MediaUrl(r); });
  api_.Handle("GET", "/api/v1/hls/rep", [this](const RecordedRequest& r) { return Playlist(r); });
  // A prefix, since the path goes on with the media id and the file name.
  storage_.HandlePrefix("GET", "/objects/", [this](const RecordedRequest& r) { return StorageGet(r); });
}

void FakeVideoService::SetDownloadMode(DownloadMode mode) {
  std::lock_guard lock(mu_);
  // Read at each request, so an address handed out in one mode is served in whichever mode is set
  // when it is fetched.
  mode_ = mode;
}

// Every check comes before `Register`, so a refused request leaves no medium behind. `declared`
// collects the sealed size of each file under the name it will be uploaded as.
Answer FakeVideoService::CreateVideo(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  nlohmann::json req = nlohmann::json::parse(r.body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return Text(400, "body is no JSON object");
  for (const char* member : {"cryMeta", "cryKey", "collectionId"}) {
    if (!NonEmptyString(req, member)) return Text(400, fmt::format("missing {}", member));
  }
  // A missing type reads as -1 and is refused like any other number.
  if (req.value("type", -1) != 1) return Text(400, "type must be 1");
  std::map<std::string, int64_t> declared;
  // Points into `req`, which therefore must stay alive and unchanged until the upload addresses
  // are built.
  const nlohmann::json* previews = nullptr;
  if (auto p = req.find("preview"); p != req.end() && p->is_object()) {
    if (auto sizes = p->find("uploadSizes"); sizes != p->end() && sizes->is_object()) previews = &*sizes;
  }
  if (!previews || previews->empty()) return Text(400, "missing preview.uploadSizes");
  for (const auto& [name, size] : previews->items()) {
    if (!size.is_number_integer() || size.get<int64_t>() <= kSealOverhead) {
      return Text(400, "invalid upload size of preview " + name);
    }
    declared[name] = size.get<int64_t>();
  }
  auto chunks = req.find("chunks");
  if (chunks == req.end() || !chunks->is_object()) return Text(400, "missing chunks");
  // Both representations are required, with at least one segment each; the loop below refuses any
  // third one.
  for (const char* rep : {"1920le", "orig"}) {
    auto list = chunks->find(rep);
    if (list == chunks->end() || !list->is_array() || list->empty()) return Text(400, fmt::format("missing chunks.{}", rep));
  }
  for (const auto& [rep, list] : chunks->items()) {
    if (rep != "1920le" && rep != "orig") return Text(400, "invalid video representation " + rep);
    for (size_t i = 0; i < list.size(); ++i) {
      // `s` is the sealed size and `d` the duration in milliseconds, as `Playlist` divides it by
      // 1000; a duration of 0 is allowed.
      const nlohmann::json& seg = list[i];
      // A sealed part holds at least one byte besides its seal.
      if (!seg.is_object() || !seg.contains("s") || !seg["s"].is_number_integer() ||
          seg["s"].get<int64_t>() <= kSealOverhead || !seg.contains("d") || !seg["d"].is_number_integer() ||
          seg["d"].get<int64_t>() < 0) {
        return Text(400, fmt::format("invalid segment {} of {}", i, rep));
      }
      declared[ChunkName(rep, static_cast<int64_t>(i))] = seg["s"].get<int64_t>();
    }
  }
  const int64_t id = media_.Register(req, declared);
  nlohmann::json out = media_.RecordOf(id);
  // The addresses mirror the request: previews by name, segments as one array per representation,
  // where position i belongs to segment i.
  nlohmann::json preview_urls = nlohmann::json::object();
  for (const auto& [name, size] : previews->items()) preview_urls[name] = media_.PresignedUrl(id, name);
  nlohmann::json chunk_urls = nlohmann::json::object();
  for (const auto& [rep, list] : chunks->items()) {
    nlohmann::json urls = nlohmann::json::array();
    for (size_t i = 0; i < list.size(); ++i) urls.push_back(media_.PresignedUrl(id, ChunkName(rep, static_cast<int64_t>(i))));
    chunk_urls[rep] = urls;
  }
  out["uploadUrls"] = {{"Preview", preview_urls}, {"Chunks", chunk_urls}};
  out["useXxh3ChecksumHeader"] = media_.UseXxh3ChecksumHeader();
  return Answer{200, out.dump()};
}

Answer FakeVideoService::MediaUrl(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  int64_t id = 0;
  if (!ParseInt64(QueryValue(r.query, "id"), id)) return Text(400, "missing id");
  const std::string rep = QueryValue(r.query, "rep");
  const std::string chunk = QueryValue(r.query, "chunk");
  int64_t index = 0;
  if (!chunk.empty() && !ParseInt64(chunk, index)) return Text(400, "invalid chunk");
  // Without a chunk, `rep` is itself the file name, which is how previews are fetched; with one,
  // rep=orig and chunk=3 give "chunks/orig/0003".
  const std::string name = chunk.empty() ? rep : ChunkName(rep, index);
  auto record = media_.Find(id);
  if (!record) return Text(404, "no such media");
  // Looked up before the mode is considered, so an absent file is a 404 here and not a redirect.
  auto file = record->files.find(name);
  if (file == record->files.end()) return Text(404, "no such file " + name);
  DownloadMode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  if (mode == DownloadMode::kDirect) return Answer{200, file->second.body, "application/octet-stream"};
  const std::string location = fmt::format("{}/objects/{}/{}?X-Signature=fake-storage-credential", storage_.BaseUrl(), id, name);
  return Answer{302, "", "text/plain", {{"Location", location}}};
}

Answer FakeVideoService::Playlist(const RecordedRequest& r) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  int64_t id = 0;
  if (!ParseInt64(QueryValue(r.query, "id"), id)) return Text(400, "missing id");
  const std::string rep = QueryValue(r.query, "rep");
  auto record = media_.Find(id);
  if (!record) return Text(404, "no such media");
  // Taken from the create request, not from the stored files, so segments not yet uploaded are
  // listed as well.
  const nlohmann::json& chunks = record->request["chunks"];
  if (!chunks.is_object() || !chunks.contains(rep)) return Text(404, "no such representation " + rep);
  const nlohmann::json& list = chunks[rep];
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (size_t i = 0; i < list.size(); ++i) {
    // A path without a host, which a player resolves against the playlist's own address; each
    // segment request thus goes through `MediaUrl` and needs the account's key again.
    const std::string address = fmt::format("/api/v1/media/url?id={}&rep={}&chunk={}", id, rep, i);
    // Segment 0 is the initialisation section: EXT-X-MAP names it without a duration, and its `d`
    // is not used. A later segment with `d` 4500 gets "#EXTINF:4.500,".
    if (i == 0) {
      out += fmt::format("#EXT-X-MAP:URI=\"{}\"\n", address);
      continue;
    }
    out += fmt::format("#EXTINF:{:.3f},\n{}\n", list[i].value("d", 0) / 1000.0, address);
  }
  out += "#EXT-X-ENDLIST\n";
  return Answer{200, out, "application/vnd.apple.mpegurl"};
}

Answer FakeVideoService::StorageGet(const RecordedRequest& r) {
  // Storage never sees the account's key: a client that sends it there leaks it.
  if (r.HasHeader("X-API-KEY")) return Text(403, "storage refuses requests carrying X-API-KEY");
  DownloadMode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  // Comes before the lookup, so even an unknown object gets the further redirect.
  if (mode == DownloadMode::kRedirectTwice) {
    return Answer{302, "", "text/plain", {{"Location", storage_.BaseUrl() + r.path + "?again=1"}}};
  }
  // "/objects/<id>/<name>"
  std::string rest = r.path.substr(std::string_view("/objects/").size());
  // Splits at the first slash only, as segment names contain more: "5/chunks/orig/0003" is medium
  // 5 and file "chunks/orig/0003".
  size_t slash = rest.find('/');
  int64_t id = 0;
  if (slash == std::string::npos || !ParseInt64(std::string_view(rest).substr(0, slash), id)) {
    return Text(404, "no such object");
  }
  auto record = media_.Find(id);
  if (!record) return Text(404, "no such object");
  auto file = record->files.find(rest.substr(slash + 1));
  if (file == record->files.end()) return Text(404, "no such object");
  Answer a{200, file->second.body, "application/octet-stream"};
  // Chunked transfer carries no Content-Length, so the client has to read to the end without
  // knowing the size; the bytes are the same.
  a.chunked = mode == DownloadMode::kNoContentLength;
  return a;
}

}  // namespace vantorelm::fakeservice
