// The request handlers of the local media web service.
//
// `MediaInterceptor` answers the three routes: the HLS playlist of a video
// (pointed at this service, each segment address carrying the token), one
// decrypted video segment, the decrypted large image of a medium, and a face
// thumbnail. Content comes from the representation cache when it is there and
// otherwise from the service, opened with the medium's key and stored in the
// cache on the way; while the connection type is "offline" nothing is fetched.
// Every failure becomes an error answer (400, 404 or 500) and a log line; no
// handler fails the process. Handlers run on the server's request threads at
// the same time; the interceptor keeps no state between requests, and what it
// refers to (repository, API client, cache, thumbnail provider) guards itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/webservice/security.h"

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::webservice {

inline constexpr const char* kRoutePlaylist = "/api/v1/hls/rep";
inline constexpr const char* kRouteMedia = "/api/v1/media/url";
inline constexpr const char* kRouteFace = "/api/v1/face";
inline constexpr const char* kErrOfflineNotCached = "offline and item not cached";

// The largest segment duration of the playlist's "#EXTINF:<seconds>," lines
// (nothing after the comma), rounded up, written into every
// "#EXT-X-TARGETDURATION:" line. Without such durations, or when none is above
// 0, the playlist comes back unchanged.
std::string normalizeHLSPlaylist(std::string_view playlist);

// Points a playlist from the service at this service: every occurrence of
// `api_base_url` becomes `base_url` when the text holds it, else every
// "/api/v1" becomes `base_url` + "/api/v1"; then each "&chunk=<digits>" gains
// "&token=<token>"; then the target duration is normalised.
std::string RewritePlaylist(std::string_view playlist, std::string_view api_base_url, std::string_view base_url,
                            std::string_view token);

// The media type of an image from its first bytes: JPEG, PNG, GIF, WebP, TIFF,
// HEIF/HEIC or AVIF; anything unrecognised is taken for WebP, the form of
// every generated preview.
std::string ImageContentType(std::string_view head);

class MediaInterceptor {
 public:
  // Every reference must outlive the interceptor; `thumbnails` may be null.
  // `ctx` is the context of every request; it ends when the service gives up
  // waiting for requests in flight.
  MediaInterceptor(db::Repo& repo, const api::ApiClient& api_client, cache::Cache& cache,
                   const SecurityHandler& security, media_cache::ThumbnailProvider* thumbnails,
                   std::function<std::string()> get_connection_type, utils::Logger logger, std::string base_url,
                   utils::ContextPtr ctx);

  void Playlist(const httplib::Request& req, httplib::Response& res) const;
  void MediaDataContent(const httplib::Request& req, httplib::Response& res) const;
  void FaceThumbnail(const httplib::Request& req, httplib::Response& res) const;

 private:
  bool Offline() const;

  db::Repo& repo_;
  const api::ApiClient& api_client_;
  cache::Cache& cache_;
  const SecurityHandler& security_;
  media_cache::ThumbnailProvider* thumbnails_;
  std::function<std::string()> get_connection_type_;
  utils::Logger logger_;
  std::string base_url_;
  utils::ContextPtr ctx_;
};

}  // namespace vantorelm::webservice
