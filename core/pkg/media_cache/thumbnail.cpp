#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/utils/strings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/media/imaging.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::media_cache {
namespace {

using utils::Error;
using utils::Result;

constexpr std::string_view kOffline = "offline";
// The longest playlist line read; longer ones fail the whole playlist.
constexpr size_t kMaxPlaylistLine = 64 * 1024;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower-case scheme of an absolute address, empty when it has none.
std::string SchemeOf(std::string_view address) {
  size_t end = address.find("://");
  if (end == std::string_view::npos) return "";
  std::string scheme;
  for (char c : address.substr(0, end)) scheme += LowerAscii(c);
  return scheme;
}

// "scheme://authority" of an absolute address.
std::string_view OriginOf(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return {};
  size_t end = address.find_first_of("/?#", start + 3);
  return address.substr(0, end);
}

bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A playlist address must stay on the service: a path, never another host
// ("//host", "\\host" or an absolute address).
bool IsServicePath(std::string_view address) {
  if (address.empty() || address[0] != '/') return false;
  if (address.size() > 1 && (address[1] == '/' || address[1] == '\\')) return false;
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x21 || c == '\\') return false;
  }
  return true;
}

Result<uint64_t> ParseRemoteId(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid remote id {:?}", text)));
  }
  return value;
}

crypto::ByteView KeyOf(const db::Medium& medium) {
  if (!medium.Key) return {};
  return crypto::ByteView(medium.Key->data(), medium.Key->size());
}

crypto::ByteView BytesOf(std::string_view text) { return crypto::AsBytes(text); }

std::string_view TextOf(const crypto::ByteString& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes all of `data` to `fd`, retrying short writes.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::NewError(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > media::kMaxImageFileBytes) {
    return utils::Unexpected(utils::NewError(fmt::format("{} is larger than {} bytes", path, media::kMaxImageFileBytes)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return utils::Unexpected(utils::NewError(fmt::format("read {}: {}", path, std::strerror(errno))));
  return data;
}

}  // namespace

cache::Key FaceThumbnailKey(int64_t face_id) { return cache::Key{cache::kTypeFace, face_id, cache::kNoPart, "jpg"}; }

ThumbnailCacheProvider::ThumbnailCacheProvider(cache::AccessCache& cache, db::Repo& repo,
                                               const api::ApiClient& api_client, RepresentationPathFunc media_provider,
                                               std::function<std::string()> get_connection_type, utils::Logger logger)
    : cache_(cache),
      repo_(repo),
      api_client_(api_client),
      media_provider_(std::move(media_provider)),
      get_connection_type_(std::move(get_connection_type)),
      logger_(logger.With({{"component", "cache"}})) {}

std::unique_ptr<ThumbnailCacheProvider> NewThumbnailCacheProvider(cache::AccessCache& cache, db::Repo& repo,
                                                                  const api::ApiClient& api_client,
                                                                  RepresentationPathFunc media_provider,
                                                                  std::function<std::string()> get_connection_type,
                                                                  utils::Logger logger) {
  return std::make_unique<ThumbnailCacheProvider>(cache, repo, api_client, std::move(media_provider),
                                                  std::move(get_connection_type), std::move(logger));
}

std::optional<std::string> ThumbnailCacheProvider::LocalRepresentation(const utils::ContextPtr& ctx,
                                                                       const db::Medium& medium, std::string_view rep,
                                                                       std::string_view debug_message,
                                                                       std::string_view warn_message) {
  logger_.Debug(debug_message, {{"id", medium.ID}, {"rep", rep}, {"localReference", *medium.LocalReference}});
  if (!media_provider_) {
    logger_.Warn(warn_message, {{"err", utils::NewError("no representation provider")}});
    return std::nullopt;
  }
  auto path = media_provider_(ctx, rep, medium);
  if (path) return std::move(*path);
  logger_.Warn(warn_message, {{"err", path.error()}});
  return std::nullopt;
}

std::optional<std::string> ThumbnailCacheProvider::GetThumbnailPath(const utils::ContextPtr& ctx, int64_t media_id,
                                                                    std::string_view rep) {
  auto key = cache::KeyForRep(media_id, rep);
  if (!key) {
    logger_.Error(key.error().message());
    return std::nullopt;
  }
  if (cache_.Has(*key)) return cache_.Reference(*key);

  std::optional<db::Medium> medium = repo_.FindMediaById(ctx, media_id);
  if (!medium) return std::nullopt;

  if (rep == "orig" && medium->LocalReference) {
    if (auto path = LocalRepresentation(ctx, *medium, rep, "trying to use local reference for original thumbnail",
                                        "failed to get image representation for original")) {
      return path;
    }
  }
  auto offline = [this] { return get_connection_type_ && get_connection_type_() == kOffline; };
  if (medium->LocalReference && (!medium->RemoteID || offline())) {
    if (auto path = LocalRepresentation(ctx, *medium, rep, "using local reference for thumbnail",
                                        "failed to get image representation")) {
      return path;
    }
  }
  if (!medium->RemoteID) {
    logger_.Warn("cannot fetch media, remoteId = nil", {{"id", medium->ID}});
    return std::nullopt;
  }
  if (offline()) {
    logger_.Warn("cannot fetch media, we are offline", {{"id", medium->ID}});
    return std::nullopt;
  }

  const std::string& remote_id = *medium->RemoteID;
  logger_.Debug("fetching from remote", {{"id", medium->ID}, {"rep", rep}, {"remoteId", remote_id}});
  auto start = std::chrono::steady_clock::now();
  auto id = ParseRemoteId(remote_id);
  Result<std::string> bytes =
      id ? DownloadMediaUrl(ctx, api_client_, *id, rep, KeyOf(*medium)) : utils::Unexpected(id.error());
  logger_.Debug("fetching from remote took", {{"duration", std::chrono::steady_clock::now() - start},
                                               {"id", medium->ID},
                                               {"rep", rep},
                                               {"remoteId", remote_id}});
  if (!bytes) {
    logger_.Warn("failed to download media", {{"id", medium->ID},
                                              {"name", medium->FileName},
                                              {"state", medium->State},
                                              {"remoteId", remote_id},
                                              {"err", bytes.error()}});
    return std::nullopt;
  }
  if (Error err = cache::PutByteSlice(cache_, *bytes, *key)) {
    logger_.Warn("failed to put media", {{"id", medium->ID}, {"err", err}});
    return std::nullopt;
  }
  return cache_.Reference(*key);
}

Result<std::optional<std::string>> ThumbnailCacheProvider::GetFaceThumbnailPath(const utils::ContextPtr& ctx,
                                                                                int64_t face_id,
                                                                                std::string_view rep) {
  auto face = repo_.GetFaceEmbeddingById(ctx, face_id);
  if (!face) {
    return utils::Unexpected(utils::Errorf("failed to get face embedding by id {}: {}", face_id, face.error()));
  }
  if (!*face) return utils::Unexpected(utils::NewError(fmt::format("face with id {} not found", face_id)));
  const db::FaceEmbedding& f = **face;

  const cache::Key face_key = FaceThumbnailKey(face_id);
  if (cache_.Has(face_key)) return std::optional<std::string>(cache_.Reference(face_key));

  if (!repo_.FindMediaById(ctx, f.MediaID)) {
    return utils::Unexpected(utils::NewError(fmt::format("cannot find media with id {}", f.MediaID)));
  }
  std::optional<std::string> path = GetThumbnailPath(ctx, f.MediaID, rep);
  if (!path) return utils::Unexpected(utils::NewError(fmt::format("cannot find thumbnail for media {}", f.MediaID)));

  auto data = ReadWholeFile(*path);
  if (!data) return utils::Unexpected(utils::Errorf("failed to open image file for face thumbnail: {}", data.error()));
  auto decoded = media::DecodeImage(BytesOf(*data));
  if (!decoded) {
    return utils::Unexpected(utils::Errorf("failed to decode image for face thumbnail: {}", decoded.error()));
  }

  // A quarter of the box on every side, so the crop shows the head, not only
  // the face; the crop ends at the image's edges.
  const utils::RelativeRectangle box{{f.MinX - 0.25 * f.Width, f.MinY - 0.25 * f.Height},
                                     {f.MinX + 1.25 * f.Width, f.MinY + 1.25 * f.Height}};
  std::vector<vips::VImage> crops = utils::CropFacesFromImage(decoded->image, std::span(&box, 1));
  if (crops.empty() || crops[0].is_null()) {
    return utils::Unexpected(
        utils::NewError(fmt::format("failed to encode face thumbnail: face {} lies outside the image", face_id)));
  }
  auto jpeg = media::EncodeJpeg(crops[0], kFaceThumbnailQuality);
  if (!jpeg) return utils::Unexpected(utils::Errorf("failed to encode face thumbnail: {}", jpeg.error()));
  if (Error err = cache::PutByteSlice(cache_, *jpeg, face_key)) {
    return utils::Unexpected(utils::Errorf("failed to put face thumbnail in cache: {}", err));
  }
  return std::optional<std::string>(cache_.Reference(face_key));
}

Error ThumbnailCacheProvider::GetVideoRepresentationPath(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         std::string_view rep, const std::string& target_path) {
  if (!medium.RemoteID) return utils::NewError(fmt::format("cannot find remote id: {}", medium.ID));
  auto remote_id = ParseRemoteId(*medium.RemoteID);
  if (!remote_id) return utils::Errorf("cannot find remote id: {}: {}", medium.ID, remote_id.error());
  if (*remote_id > static_cast<uint64_t>(INT64_MAX)) {
    return utils::NewError(fmt::format("cannot find remote id: {}: {} is out of range", medium.ID, *remote_id));
  }
  auto playlist = api_client_.GetHLSRep(ctx, static_cast<api::ID>(*remote_id), rep);
  if (!playlist) return playlist.error();
  auto urls = ParseChunkUrls(*playlist);
  if (!urls) return utils::Errorf("cannot parse chunk urls: {}", urls.error());
  // Segment addresses are joined to the service's address: a line that names
  // another host would otherwise send the request (and the key) elsewhere.
  for (const std::string& url : *urls) {
    if (!IsServicePath(url)) {
      return utils::NewError(
          fmt::format("cannot parse chunk urls: {:?} is not a path on the service", utils::RedactUrl(url)));
    }
  }

  int fd = ::open(target_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::NewError(fmt::format("open {}: {}", target_path, std::strerror(errno)));
  auto result = [&]() -> Error {
    const std::string base = api_client_.GetBaseUrl();
    auto http = api_client_.GetHttpClient();
    for (const std::string& url : *urls) {
      auto sealed = downloadFile(ctx, *http, base + url, base);
      if (!sealed) return utils::Errorf("cannot download file: {}", sealed.error());
      auto plain = crypto::Decrypt(BytesOf(*sealed), KeyOf(medium));
      if (!plain) return utils::Errorf("cannot decrypt file: {}", plain.error());
      if (Error err = WriteAll(fd, TextOf(*plain))) return utils::Errorf("cannot write file: {}", err);
    }
    return {};
  }();
  if (::close(fd) != 0) {
    logger_.Error("failed to close file", {{"err", utils::NewError(std::strerror(errno))}});
  }
  return result;
}

Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist) {
  static const RE2 kMapUri(R"re(#EXT-X-MAP:URI="([^"]+)")re");
  std::vector<std::string> urls;
  while (!playlist.empty()) {
    size_t nl = playlist.find('\n');
    std::string_view line = playlist.substr(0, nl);
    playlist = nl == std::string_view::npos ? std::string_view() : playlist.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMaxPlaylistLine) {
      return utils::Unexpected(utils::NewError(fmt::format("playlist line longer than {} bytes", kMaxPlaylistLine)));
    }
    line = utils::TrimSpace(line);
    if (line.size() >= 11 && line.starts_with("#EXT-X-MAP:")) {
      std::string uri;
      if (RE2::PartialMatch(line, kMapUri, &uri)) urls.push_back(std::move(uri));
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    urls.emplace_back(line);
  }
  if (urls.empty()) return utils::Unexpected(utils::NewError("no chunk URLs found"));
  return urls;
}

Result<std::string> DownloadMediaUrl(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                     uint64_t remote_id, std::string_view rep, crypto::ByteView media_key) {
  const std::string base = api_client.GetBaseUrl();
  const std::string address =
      fmt::format("{}/api/v1/media/url?id={}&rep={}", base, remote_id, api::EscapeQueryComponent(rep));
  auto sealed = downloadFile(ctx, *api_client.GetHttpClient(), address, base);
  if (!sealed) return utils::Unexpected(sealed.error());
  auto plain = crypto::Decrypt(BytesOf(*sealed), media_key);
  if (!plain) {
    return utils::Unexpected(utils::Errorf("failed to decrypt {} (size {}): {}", address, sealed->size(), plain.error()));
  }
  return std::string(TextOf(*plain));
}

Result<std::string> downloadFile(const utils::ContextPtr& ctx, const api::ApiHttpClient& client,
                                 std::string_view address, std::string_view api_base_url) {
  utils::HttpRequest request;
  request.method = "GET";
  request.url = std::string(address);
  auto response = client.Do(ctx, request);
  if (!response) return utils::Unexpected(response.error());

  if (response->status == 302) {
    std::string location(response->Header("Location"));
    if (location.starts_with('/') && !location.starts_with("//")) location = std::string(OriginOf(address)) + location;
    // Storage addresses are https; plain http is taken only while the service
    // itself runs over http (local development).
    const std::string scheme = SchemeOf(location);
    const bool allowed = scheme == "https" || (scheme == "http" && SchemeOf(api_base_url) == "http");
    if (!allowed) {
      return utils::Unexpected(utils::Errorf("failed to download {}: {}", address,
                                             utils::NewError(fmt::format("refused redirect to {:?}",
                                                                         utils::RedactUrl(location)))));
    }
    // The client adds the API key only on the API's own origin, so a storage
    // host never receives it.
    utils::HttpRequest hop;
    hop.method = "GET";
    hop.url = location;
    response = client.Do(ctx, hop);
    if (!response) return utils::Unexpected(utils::Errorf("failed to download {}: {}", address, response.error()));
  }
  if (response->status != 200) {
    return utils::Unexpected(utils::Errorf("failed to download {}: {}", address,
                                           utils::NewError(fmt::format("bad status code: {}", response->status))));
  }
  std::string_view length = response->Header("Content-Length");
  if (!IsDecimal(length)) {
    return utils::Unexpected(utils::Errorf("failed to parse Content-Length header: {}",
                                           utils::NewError(fmt::format("invalid length {:?}", length))));
  }
  return std::move(response->body);
}

}  // namespace vantorelm::media_cache
