// Local files of representations, face crops and video renditions.
//
// `ThumbnailCacheProvider` turns a request for one representation of a medium
// into a local file path: from the representation cache when it holds the file,
// else from the local original (while offline, or for a medium that was never
// uploaded) through the representation provider, else fetched from the service,
// opened with the medium's own key and stored in the cache with its access
// record. It also cuts face thumbnails (JPEG) out of a representation and
// assembles the HLS rendition of a remote video into one playable file. Callers:
// the local media web service, the facade's sharing and person operations, face
// indexing and clustering. The provider has no lock and keeps no state between
// calls, so it is safe for concurrent use; two calls that miss the cache for the
// same key may both fetch and store it (every store replaces the file whole).
//
// Every address it builds names only the service's own origin: representation
// names and ids are percent-encoded; the fetches themselves follow the rules of
// media_url.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/db/models.h"
#include "core/pkg/media_cache/media_url.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::media_cache {

// The JPEG quality of face thumbnails.
inline constexpr int kFaceThumbnailQuality = 75;

// The form in which indexers, the face-cluster service and the web service
// hold the provider.
class ThumbnailProvider {
 public:
  virtual ~ThumbnailProvider() = default;
  // The face's JPEG crop; the errors say which step failed.
  virtual utils::Result<std::optional<std::string>> GetFaceThumbnailPath(const utils::ContextPtr& ctx,
                                                                         int64_t face_id,
                                                                         std::string_view rep) = 0;
  // Nothing when the representation cannot be had; the reason is logged.
  virtual std::optional<std::string> GetThumbnailPath(const utils::ContextPtr& ctx, int64_t media_id,
                                                      std::string_view rep) = 0;
};

// The representation provider's path operation: the local path of one
// representation of a medium with a local original, produced and cached when
// needed.
using RepresentationPathFunc =
    std::function<utils::Result<std::string>(const utils::ContextPtr& ctx, std::string_view rep,
                                             const db::Medium& medium)>;

// Adapts any provider with `GetImageRepresentationPath(ctx, rep, medium)` (the
// medium by reference or by pointer). `provider` must outlive the result.
template <class P>
RepresentationPathFunc RepresentationPathOf(P& provider) {
  return [&provider](const utils::ContextPtr& ctx, std::string_view rep,
                     const db::Medium& medium) -> utils::Result<std::string> {
    if constexpr (requires { provider.GetImageRepresentationPath(ctx, rep, &medium); }) {
      return provider.GetImageRepresentationPath(ctx, rep, &medium);
    } else {
      return provider.GetImageRepresentationPath(ctx, rep, medium);
    }
  };
}

// The key of a face thumbnail: type 80, the face id, no part, "jpg".
cache::Key FaceThumbnailKey(int64_t face_id);

class ThumbnailCacheProvider : public ThumbnailProvider {
 public:
  // Every reference must outlive the provider; `logger` gains
  // "component"="cache".
  ThumbnailCacheProvider(cache::AccessCache& cache, db::Repo& repo, const api::ApiClient& api_client,
                         RepresentationPathFunc media_provider, std::function<std::string()> get_connection_type,
                         utils::Logger logger);

  // The cache entry is returned without reading the medium, online or not.
  // Otherwise: "orig" of a medium with a local original comes from it; a medium
  // with a local original is produced locally while offline or when it has no
  // remote id; else the representation is fetched, decrypted and cached. An
  // unknown name, a missing medium, a failed fetch or store give nothing.
  std::optional<std::string> GetThumbnailPath(const utils::ContextPtr& ctx, int64_t media_id,
                                              std::string_view rep) override;
  // The cached crop is returned first, whatever representation is asked for:
  // the first one asked decides the crop until the cache drops it. Nothing is
  // cached on a failure.
  utils::Result<std::optional<std::string>> GetFaceThumbnailPath(const utils::ContextPtr& ctx, int64_t face_id,
                                                                 std::string_view rep) override;
  // Writes the decrypted init segment and media segments of the remote video's
  // rendition, in playlist order, into `target_path` (created 0666 before the
  // umask, or emptied). The first failure ends it and leaves the partly written
  // file for the caller; a playlist line that is not a path on the service is
  // refused before the file is touched.
  utils::Error GetVideoRepresentationPath(const utils::ContextPtr& ctx, const db::Medium& medium,
                                          std::string_view rep, const std::string& target_path);

 private:
  std::optional<std::string> LocalRepresentation(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                 std::string_view rep, std::string_view debug_message,
                                                 std::string_view warn_message);

  cache::AccessCache& cache_;
  db::Repo& repo_;
  const api::ApiClient& api_client_;
  RepresentationPathFunc media_provider_;
  std::function<std::string()> get_connection_type_;
  utils::Logger logger_;
};

std::unique_ptr<ThumbnailCacheProvider> NewThumbnailCacheProvider(cache::AccessCache& cache, db::Repo& repo,
                                                                  const api::ApiClient& api_client,
                                                                  RepresentationPathFunc media_provider,
                                                                  std::function<std::string()> get_connection_type,
                                                                  utils::Logger logger);

}  // namespace vantorelm::media_cache
