// Downloads of whole originals from the service into files.
//
// The library export (four download workers) and the facade's media access
// call `DownloadOriginalMedia` for an uploaded photo, live photo or video: a
// photo is its sealed "orig" representation (for a live photo the still, for
// a motion photo the whole file with its video), a live photo's paired video
// is its "live_orig" representation, a video is rebuilt from the parts its original
// was cut into on upload, fetched one after another in the order of the
// service's "orig" playlist, so that memory holds one part at a time. The
// fetches go through the media addresses of media_cache/media_url.h (one
// redirect, https only, no API key outside the API's origin). A failed
// download leaves no file at the target; a failure before the target is
// touched leaves an existing file there alone. No state: safe for concurrent
// use.
#pragma once

#include <string>

#include "core/pkg/api/api.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/models.h"
#include "core/pkg/progress/updater.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::sync {

// Writes the original of `row` (uploaded: remote id and key set) to `target`
// (created 0666 before the umask, or emptied) and returns `target`. Without
// remote id: "media remoteId is required for download %d"; without key:
// "media key not found %d". A live photo gives its still (the paired video
// comes from DownloadLiveVideoOriginal). Other types: "unsupported media type
// for download %d: %d", after removing whatever lies at `target`. The file is written under a temporary name and renamed
// into place when complete; a failure after the download began removes
// `target`. `updater` may be null.
utils::Result<std::string> DownloadOriginalMedia(const utils::ContextPtr& ctx, const db::Medium& row,
                                                 const api::ApiClient& api_client, const std::string& target,
                                                 progress::Updater* updater);

// The plain bytes of a live photo's paired video as it was uploaded (its
// "live_orig" representation), held in memory like every representation. The
// same failures for a missing remote id or key as above; a row that is no live
// photo fails with "no paired video for download %d: %d".
utils::Result<std::string> DownloadLiveVideoOriginal(const utils::ContextPtr& ctx, const db::Medium& row,
                                                     const api::ApiClient& api_client, progress::Updater* updater);

// Rebuilds a video original from the parts of its "orig" playlist into
// `target`. The playlist fails with "failed to get HLS orig playlist for %s:
// %w"; a line that is not a path on the service is refused before anything is
// written. The parts go to a temporary file beside `target`, renamed into place
// when all arrived; a failure leaves `target` as it was.
utils::Error downloadVideoOriginal(const utils::ContextPtr& ctx, const api::ApiClient& api_client, api::ID remote_id,
                                   crypto::ByteView media_key, const std::string& target, progress::Updater* updater);

}  // namespace vantorelm::sync
