#include "core/pkg/sync/download.h"

#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/pkg/media_cache/media_url.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/atomic_file.h"

namespace vantorelm::sync {
namespace {

namespace fs = std::filesystem;

crypto::ByteView KeyOf(const db::Medium& row) { return crypto::ByteView(row.Key->data(), row.Key->size()); }

// Removes whatever lies at `path`; a missing file is no failure.
void RemoveTarget(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The target is written under a temporary name beside it and renamed into
// place only when complete: the export takes an existing file for a finished
// download, also after a crash.
utils::Result<std::unique_ptr<utils::AtomicFile>> CreateTarget(const std::string& target) {
  auto file = utils::AtomicFile::Create(target, 0666);
  if (!file) return utils::Unexpected(utils::Errorf("failed to create file {}: {}", target, file.error()));
  return file;
}

// `created` tells whether the failure came after the target was opened.
utils::Error VideoOriginal(const utils::ContextPtr& ctx, const api::ApiClient& api_client, api::ID remote_id,
                           crypto::ByteView media_key, const std::string& target, progress::Updater* updater,
                           bool& created) {
  created = false;
  auto playlist = api_client.GetHLSRep(ctx, remote_id, "orig");
  if (!playlist) return utils::Errorf("failed to get HLS orig playlist for {}: {}", remote_id, playlist.error());
  auto paths = media_cache::ParseServiceChunkUrls(*playlist);
  if (!paths) return utils::Errorf("failed to read HLS orig playlist for {}: {}", remote_id, paths.error());
  auto file = CreateTarget(target);
  if (!file) return file.error();
  created = true;
  if (utils::Error err = media_cache::AppendDecryptedParts(
          ctx, api_client, *paths, media_key, [&](std::string_view plain) { return (*file)->Write(plain); },
          updater)) {
    return err;
  }
  return (*file)->Commit();
}

}  // namespace

utils::Error downloadVideoOriginal(const utils::ContextPtr& ctx, const api::ApiClient& api_client, api::ID remote_id,
                                   crypto::ByteView media_key, const std::string& target, progress::Updater* updater) {
  bool created = false;
  return VideoOriginal(ctx, api_client, remote_id, media_key, target, updater, created);
}

namespace {

// A row that can't be fetched: no remote id or no key.
utils::Error NotDownloadable(const db::Medium& row) {
  if (!row.RemoteID) return utils::NewError(fmt::format("media remoteId is required for download {}", row.ID));
  if (!row.Key || row.Key->empty()) return utils::NewError(fmt::format("media key not found {}", row.ID));
  return {};
}

// The service's id of a row that NotDownloadable accepts.
utils::Result<uint64_t> RemoteIdForDownload(const db::Medium& row) {
  // A remote id that is no number names nothing on the service.
  const std::string& text = *row.RemoteID;
  uint64_t remote_id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), remote_id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      remote_id > static_cast<uint64_t>(INT64_MAX)) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid remote id {:?} of media {}", text, row.ID)));
  }
  return remote_id;
}

}  // namespace

utils::Result<std::string> DownloadOriginalMedia(const utils::ContextPtr& ctx, const db::Medium& row,
                                                 const api::ApiClient& api_client, const std::string& target,
                                                 progress::Updater* updater) {
  if (utils::Error err = NotDownloadable(row)) return utils::Unexpected(err);
  if (updater) updater->SetAction("download");

  if (row.Type != platform::kTypePhoto && row.Type != platform::kTypeLivePhoto && row.Type != platform::kTypeVideo) {
    RemoveTarget(target);
    return utils::Unexpected(utils::NewError(fmt::format("unsupported media type for download {}: {}", row.ID, row.Type)));
  }
  auto remote_id = RemoteIdForDownload(row);
  if (!remote_id) return utils::Unexpected(remote_id.error());

  if (row.Type != platform::kTypeVideo) {
    auto plain = media_cache::DownloadMediaUrl(ctx, api_client, *remote_id, "orig", KeyOf(row), updater);
    if (!plain) return utils::Unexpected(plain.error());
    auto file = CreateTarget(target);
    if (!file) return utils::Unexpected(file.error());
    utils::Error err = (*file)->Write(*plain);
    if (!err) err = (*file)->Commit();
    if (err) {
      RemoveTarget(target);
      return utils::Unexpected(err);
    }
    return target;
  }

  bool created = false;
  if (utils::Error err =
          VideoOriginal(ctx, api_client, static_cast<api::ID>(*remote_id), KeyOf(row), target, updater, created)) {
    // Nothing of a failed download stays at the target; a failure before the
    // target was opened leaves it alone.
    if (created) RemoveTarget(target);
    return utils::Unexpected(err);
  }
  return target;
}

utils::Result<std::string> DownloadLiveVideoOriginal(const utils::ContextPtr& ctx, const db::Medium& row,
                                                     const api::ApiClient& api_client, progress::Updater* updater) {
  if (utils::Error err = NotDownloadable(row)) return utils::Unexpected(err);
  auto remote_id = RemoteIdForDownload(row);
  if (!remote_id) return utils::Unexpected(remote_id.error());
  if (row.Type != platform::kTypeLivePhoto) {
    return utils::Unexpected(utils::NewError(fmt::format("no paired video for download {}: {}", row.ID, row.Type)));
  }
  if (updater) updater->SetAction("download");
  return media_cache::DownloadMediaUrl(ctx, api_client, *remote_id, "live_orig", KeyOf(row), updater);
}

}  // namespace vantorelm::sync
