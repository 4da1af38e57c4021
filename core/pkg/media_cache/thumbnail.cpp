/*
 * Finds or produces image files for media and faces, and writes whole videos to a path the caller
 * names. A thumbnail request tries the cache, then in some cases the local reference, then the
 * service, and bytes from the service are cached before their path is returned. A face crop builds
 * on that same lookup: it cuts the face out of the medium's thumbnail and caches the JPEG under
 * its own key. Videos bypass the cache, their parts being downloaded, decrypted and appended in
 * playlist order.
 */
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/utils/strings.h"

#include <fcntl.h>
#include <fmt/format.h>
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

// Compared with the text the connection callback returns; any other text counts as online.
constexpr std::string_view kOffline = "offline";

// The whole text must be a decimal number that fits 64 bits. "12a" fails because parsing stops
// before the end, and a sign, a leading space or a value above 2^64 - 1 fails as well.
Result<uint64_t> ParseRemoteId(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid remote id {:?}", text)));
  }
  return value;
}

// The view points into the medium's own key, so the medium must outlive it. A medium without a key
// gives an empty view.
crypto::ByteView KeyOf(const db::Medium& medium) {
  if (!medium.Key) return {};
  return crypto::ByteView(medium.Key->data(), medium.Key->size());
}

crypto::ByteView BytesOf(std::string_view text) { return crypto::AsBytes(text); }


Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::error_code ec;
  // The size is compared before any content is loaded, so an oversized file is turned away without
  // filling memory; a file of exactly the limit passes.
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > media::kMaxImageFileBytes) {
    return utils::Unexpected(utils::NewError(fmt::format("{} is larger than {} bytes", path, media::kMaxImageFileBytes)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return utils::Unexpected(utils::NewError(fmt::format("read {}: {}", path, std::strerror(errno))));
  return data;
}

}  // namespace

// The key holds the face id but not the representation, so a face has a single cached crop,
// whichever representation it was first cut from.
cache::Key FaceThumbnailKey(int64_t face_id) { return cache::Key{cache::kTypeFace, face_id, cache::kNoPart, "jpg"}; }

// Both callbacks may be empty. Without a media provider local references yield nothing, and
// without a connection callback the provider behaves as online.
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

// The medium must have a LocalReference, because the log line dereferences it; both callers check
// first. A failure is only logged and returned as nullopt, which lets the caller go on to its next
// source.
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

// Returns nullopt for every failure, with the reason in the log except when the medium is unknown.
// Paths from the local provider are returned as they are and not cached, so the provider is asked
// again next time.
std::optional<std::string> ThumbnailCacheProvider::GetThumbnailPath(const utils::ContextPtr& ctx, int64_t media_id,
                                                                    std::string_view rep) {
  auto key = cache::KeyForRep(media_id, rep);
  if (!key) {
    logger_.Error(key.error().message());
    return std::nullopt;
  }
  // A hit needs neither the database nor a connection, so cached media stay available offline.
  if (cache_.Has(*key)) return cache_.Reference(*key);

  std::optional<db::Medium> medium = repo_.FindMediaById(ctx, media_id);
  if (!medium) return std::nullopt;

  // For the original the local file wins even while online, which saves downloading it. If that
  // fails, the lookup continues below.
  if (rep == "orig" && medium->LocalReference) {
    if (auto path = LocalRepresentation(ctx, *medium, rep, "trying to use local reference for original thumbnail",
                                        "failed to get image representation for original")) {
      return path;
    }
  }
  // Asked anew at each use, so a connection lost after the first check is still noticed before the
  // download.
  auto offline = [this] { return get_connection_type_ && get_connection_type_() == kOffline; };
  // With a remote id and a connection, representations other than the original come from the
  // service even though a local file exists.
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
  // An id that does not parse skips the download, and its error takes the same path as a failed
  // one. On success the bytes are already decrypted.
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

// Unlike GetThumbnailPath, failures come back as errors. When the thumbnail itself is missing, the
// error names only the medium and the cause is in the log.
Result<std::optional<std::string>> ThumbnailCacheProvider::GetFaceThumbnailPath(const utils::ContextPtr& ctx,
                                                                                int64_t face_id,
                                                                                std::string_view rep) {
  auto face = repo_.GetFaceEmbeddingById(ctx, face_id);
  if (!face) {
    return utils::Unexpected(utils::Errorf("failed to get face embedding by id {}: {}", face_id, face.error()));
  }
  // The outer result tells of a failed query, the inner optional of a missing row. Both are
  // checked before the cache, so a crop is not served for a face that is no longer stored.
  if (!*face) return utils::Unexpected(utils::NewError(fmt::format("face with id {} not found", face_id)));
  const db::FaceEmbedding& f = **face;

  const cache::Key face_key = FaceThumbnailKey(face_id);
  if (cache_.Has(face_key)) return std::optional<std::string>(cache_.Reference(face_key));

  // GetThumbnailPath would answer from the cache without noticing that the medium is gone, so its
  // existence is checked here.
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
  // With MinX 0.4 and Width 0.2 the box runs from 0.35 to 0.65, one and a half times the face's
  // width.
  std::vector<vips::VImage> crops = utils::CropFacesFromImage(decoded->image, std::span(&box, 1));
  if (crops.empty() || crops[0].is_null()) {
    return utils::Unexpected(
        utils::NewError(fmt::format("failed to encode face thumbnail: face {} lies outside the image", face_id)));
  }
  auto jpeg = media::EncodeJpeg(crops[0], kFaceThumbnailQuality);
  if (!jpeg) return utils::Unexpected(utils::Errorf("failed to encode face thumbnail: {}", jpeg.error()));
  // The caller gets the cache's path, so a crop that cannot be stored fails the call.
  if (Error err = cache::PutByteSlice(cache_, *jpeg, face_key)) {
    return utils::Unexpected(utils::Errorf("failed to put face thumbnail in cache: {}", err));
  }
  return std::optional<std::string>(cache_.Reference(face_key));
}

// The target file is complete only when the returned error is empty; a failure midway leaves the
// parts written so far.
Error ThumbnailCacheProvider::GetVideoRepresentationPath(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         std::string_view rep, const std::string& target_path) {
  if (!medium.RemoteID) return utils::NewError(fmt::format("cannot find remote id: {}", medium.ID));
  auto remote_id = ParseRemoteId(*medium.RemoteID);
  if (!remote_id) return utils::Errorf("cannot find remote id: {}: {}", medium.ID, remote_id.error());
  // ParseRemoteId accepts the full unsigned range, so ids above INT64_MAX are stopped before the
  // cast to api::ID.
  if (*remote_id > static_cast<uint64_t>(INT64_MAX)) {
    return utils::NewError(fmt::format("cannot find remote id: {}: {} is out of range", medium.ID, *remote_id));
  }
  auto playlist = api_client_.GetHLSRep(ctx, static_cast<api::ID>(*remote_id), rep);
  if (!playlist) return playlist.error();
  // Segment addresses are joined to the service's address: a line that names
  // another host would otherwise send the request (and the key) elsewhere.
  auto urls = ParseServiceChunkUrls(*playlist);
  if (!urls) return utils::Errorf("cannot parse chunk urls: {}", urls.error());

  // Opening truncates the target, so it waits until the playlist has been fetched and parsed; a
  // bad playlist leaves an existing file untouched.
  int fd = ::open(target_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::NewError(fmt::format("open {}: {}", target_path, std::strerror(errno)));
  // The sink only borrows the descriptor, so the outcome is held until the file is closed, on
  // success and failure alike.
  Error result = AppendDecryptedParts(ctx, api_client_, *urls, KeyOf(medium), FileSink(fd));
  if (::close(fd) != 0) {
    logger_.Error("failed to close file", {{"err", utils::NewError(std::strerror(errno))}});
  }
  return result;
}

}  // namespace vantorelm::media_cache
