// Fetching sealed media from the service: the media address of one
// representation or video part, and the parts an HLS playlist names.
//
// The representation cache, the local media web service, the facade's media
// access and the downloads of originals (sync) all fetch through these
// functions, so the rules below hold for every caller at once. The service's
// media address answers with the bytes or with one redirect to object storage.
// One hop is followed, to an https address only (plain http only while the
// service itself is spoken to over http, as in local development); the API
// client adds its key only on the API's own origin, so storage never sees it.
// A body must announce its decimal Content-Length, at most kMaxDownloadBytes,
// before any of it is kept. Playlist lines must be paths on the service. The
// functions keep no state and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/progress/updater.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::media_cache {

// The largest body a download keeps: the largest sealed file the client ever
// sends (a video part or a photo original of at most 1 GiB, plus the seal).
inline constexpr int64_t kMaxDownloadBytes = api::kMaxSegmentSize + static_cast<int64_t>(crypto::kSealOverhead);

// One GET of `address` on the API's HTTP client. A 302 answer is followed once
// to its "Location" (https only, or http while `api_base_url` is http); a
// second 302 or any status but 200 fails with "failed to download <address>:
// bad status code: <status>". A 200 answer must carry a decimal
// "Content-Length" ("failed to parse Content-Length header: ..."), of at most
// kMaxDownloadBytes. The body is read in 512-byte steps; after each complete
// step `updater` (may be null) gets the fraction read so far.
utils::Result<std::string> downloadFile(const utils::ContextPtr& ctx, const api::ApiHttpClient& client,
                                        std::string_view address, std::string_view api_base_url,
                                        progress::Updater* updater = nullptr);

// Fetches "/api/v1/media/url?id=<remote id>&rep=<name>" and opens the sealed
// body with `media_key`; a body that does not open fails with "failed to
// decrypt <address> (size <n>): <cause>".
utils::Result<std::string> DownloadMediaUrl(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                            uint64_t remote_id, std::string_view rep, crypto::ByteView media_key,
                                            progress::Updater* updater = nullptr);

// The same for one part of a video representation ("&chunk=<chunk>"); the
// chunk text must be a decimal number.
utils::Result<std::string> DownloadMediaUrlChunk(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                                 uint64_t remote_id, std::string_view rep, std::string_view chunk,
                                                 crypto::ByteView media_key, progress::Updater* updater = nullptr);

// The addresses of the init segment ("#EXT-X-MAP:URI=\"...\"", also with a
// bare URI) and the media segments of an HLS playlist, in order. Comment and
// empty lines are skipped; a map line without a readable URI fails, and so
// does a line over 64 KiB; no address at all fails with "no chunk URLs found".
utils::Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist);

// ParseChunkUrls, refusing any address that is not a path on the service
// ("//host", "\\host" or an absolute address would take the request, and the
// key, elsewhere).
utils::Result<std::vector<std::string>> ParseServiceChunkUrls(std::string_view playlist);

// Takes the plain bytes of one part after the other.
using PartSink = std::function<utils::Error(std::string_view plain)>;

// Downloads each path (from ParseServiceChunkUrls) below the API's base
// address in order, opens it with `media_key` and hands the plain bytes to
// `sink`; one part is held in memory at a time. The first failure ends it
// ("cannot download file: ...", "cannot decrypt file: ...", "cannot write
// file: ...") and leaves what was written.
utils::Error AppendDecryptedParts(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                  const std::vector<std::string>& paths, crypto::ByteView media_key,
                                  const PartSink& sink, progress::Updater* updater = nullptr);

// A sink appending to the open file `fd`.
PartSink FileSink(int fd);

}  // namespace vantorelm::media_cache
