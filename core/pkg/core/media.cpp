// Media access: which address a viewer gets for a picture, a video or a face
// thumbnail, and readable files of image representations.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/key.h"
#include "core/pkg/core/core.h"
#include "core/pkg/media_cache/media_url.h"
#include "core/pkg/utils/json_writer.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/webservice/security.h"

namespace vantorelm::core {

namespace {

// Turns a medium's id into something a viewer can open, trying the nearest source first: the
// device's own item, then the cache, then the remote service. GetMediaUrl and GetVideoUrl log what
// went wrong and answer with an empty string, while GetMediaFile hands its errors to the caller.
// Where a file is needed and only the service has it, the bytes are downloaded, put in the cache,
// and the cached path is checked on disk before it is given out. Addresses on the local web
// service carry its secret as a token, so they must not be logged as they are.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// The representation a user interface's name is served as.
utils::Result<std::string> imageRepresentation(std::string_view rep) {
  // Only the two interface names are accepted. A served name such as "1920le" is refused when it
  // is passed in directly.
  if (rep == "large") return std::string("1920le");
  if (rep == "thumb_square") return std::string("150sq");
  return utils::Unexpected(utils::NewError("requested invalid representation " + utils::JsonQuote(rep)));
}

// A remote id that isn't a decimal number reads as 0.
uint64_t RemoteIdNumber(const std::optional<std::string>& remote_id) {
  if (!remote_id) return 0;
  uint64_t v = 0;
  // from_chars succeeds on leading digits, so the end has to be compared too: "12a" stops at the
  // "a" and gives 0, not 12. An empty string or a number too large for 64 bits is caught by the
  // error code.
  auto [end, ec] = std::from_chars(remote_id->data(), remote_id->data() + remote_id->size(), v);
  if (ec != std::errc() || end != remote_id->data() + remote_id->size()) return 0;
  return v;
}

// The view points into the medium's own key bytes, so the medium has to outlive it. A medium
// without a key gives an empty view.
crypto::ByteView KeyOf(const db::Medium& m) {
  return m.Key ? crypto::ByteView(m.Key->data(), m.Key->size()) : crypto::ByteView();
}

utils::Error StatFile(const std::string& path) {
  struct stat st {};
  // Shows only that the path can be reached. Neither the size nor the kind of file is looked at.
  if (::stat(path.c_str(), &st) != 0) {
    return utils::NewError(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

// A medium without a local reference and a failed lookup both give an empty string, so callers
// simply go on to their next source. Only the failed lookup is logged.
std::string VantorelmCore::receiveLocalUrl(const db::Medium& medium) {
  if (!medium.LocalReference) return "";
  auto item = system_interface_->LocalMediaItem(*medium.LocalReference);
  if (!item) {
    logger_.Warn("could not get local media item",
                 {{"id", medium.ID}, {"localReference", *medium.LocalReference}, {"err", item.error()}});
    return "";
  }
  // The answer is the reference the system reports for the item, not the one stored in the row.
  return item->LocalReference;
}

bool VantorelmCore::validateReadableLocalMediaPath(const std::string& path) {
  // Opens the item for real, so a path that exists but can't be read is turned down as well.
  auto reader = media_provider_->GetOriginalReader(path);
  if (!reader) return false;
  (void)(*reader)->Close();
  return true;
}

std::string VantorelmCore::GetMediaUrl(int64_t id, const std::string& rep) {
  return Guard(
      "GetMediaUrl",
      [&]() -> std::string {
        // Every way out of this lambda returns a string and never an error, so an empty result is
        // the caller's only sign of failure.
        auto out = utils::MeasureDurationV(logger_, "GetMediaUrl", [&]() -> utils::Result<std::string> {
          auto served = imageRepresentation(rep);
          if (!served) {
            logger_.Warn("requested invalid representation", {{"id", id}, {"rep", rep}});
            return std::string();
          }
          auto medium = repo_->FindMediaById(Bg(), id);
          if (!medium) {
            logger_.Warn("requested unknown media item", {{"id", id}, {"rep", rep}});
            return std::string();
          }
          // The log line of a result never shows the web service's token.
          auto found = [&](const std::string& result) {
            logger_.Debug("called GetMediaUrl", {{"id", id}, {"rep", rep}, {"result", webservice::StripToken(result)}});
            return result;
          };
          const std::string local = receiveLocalUrl(*medium);
          // The device's item stands in for "large" only. A square thumbnail has to come from the
          // cache or the web service.
          if (rep == "large" && !local.empty()) return found(local);
          auto key = cache::KeyForRep(id, *served);
          if (key && cache_->Has(*key)) return found(cache_->Reference(*key));
          // Nothing is fetched here: the address is only put together, and the web service does
          // its work when the viewer opens it. The remote id is free text and is escaped for the
          // query.
          if (medium->RemoteID && web_service_) {
            return found(fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", web_service_->BaseUrl(),
                                     api::EscapeQueryComponent(*medium->RemoteID), *served,
                                     web_service_->Secret()));
          }
          logger_.Warn("could not valid url for find media item with",
                       {{"id", id},
                        {"local_reference", medium->LocalReference.value_or("")},
                        {"remote_reference", medium->RemoteID.value_or("")}});
          return std::string();
        });
        return out ? *out : std::string();
      },
      {{"id", id}, {"rep", rep}});
}

std::string VantorelmCore::GetVideoUrl(int64_t id) {
  return Guard(
      "GetVideoUrl",
      [&]() -> std::string {
        auto out = utils::MeasureDurationV(logger_, "GetVideoUrl", [&]() -> utils::Result<std::string> {
          auto medium = repo_->FindMediaById(Bg(), id);
          if (!medium) {
            logger_.Warn("could not find media item with", {{"id", id}});
            return std::string();
          }
          // Comes before the check of the type, so the type matters only when the device has no
          // item of its own.
          if (std::string local = receiveLocalUrl(*medium); !local.empty()) return local;
          if (medium->Type == api::kMediaTypeVideo) {
            if (medium->RemoteID && web_service_) {
              return fmt::format("{}/api/v1/hls/rep?id={}&token={}", web_service_->BaseUrl(),
                                 api::EscapeQueryComponent(*medium->RemoteID), web_service_->Secret());
            }
            logger_.Warn("could not find an appropriate video url", {{"id", id}});
            return std::string();
          }
          if (medium->Type == api::kMediaTypeLivePhoto) {
            // Built by hand from type, id, part and extension. The same key has to serve the
            // lookup, the store and the final reference, or the stored file would not be found
            // again.
            const cache::Key key{cache::kTypeLiveWeb, id, cache::kNoPart, "mp4"};
            if (cache_->Has(key)) return cache_->Reference(key);
            if (!medium->RemoteID) {
              logger_.Warn("motion photo has no remote id", {{"id", id}});
              return std::string();
            }
            // Asked only after the cache, so a motion photo that was downloaded once still plays
            // offline.
            if (system_interface_->GetConnectionType() == "offline") {
              logger_.Warn("offline, can not download motion photo video", {{"id", id}});
              return std::string();
            }
            // The caller waits for this download, and the background context gives it no way to
            // cancel. The whole video is held in memory until it is stored.
            auto bytes = media_cache::DownloadMediaUrl(Bg(), *api_client_, RemoteIdNumber(medium->RemoteID),
                                                       "live_web", KeyOf(*medium));
            if (!bytes) {
              logger_.Warn("failed to download motion photo video", {{"id", id}, {"err", bytes.error()}});
              return std::string();
            }
            if (auto err = cache::PutByteSlice(*cache_, *bytes, key)) {
              logger_.Warn("failed to cache motion photo video", {{"id", id}, {"err", err}});
              return std::string();
            }
            const std::string path = cache_->Reference(key);
            // Makes sure that the file is really on disk before its path goes to a player.
            if (auto err = StatFile(path)) {
              logger_.Warn("failed to stat cached motion photo video", {{"id", id}, {"err", err}});
              return std::string();
            }
            return path;
          }
          logger_.Warn("media item is not of type video or motion photo but", {{"type", medium->Type}, {"id", id}});
          return std::string();
        });
        return out ? *out : std::string();
      },
      {{"id", id}});
}

utils::Result<std::string> VantorelmCore::GetMediaFile(int64_t id, const std::string& rep) {
  return Guard(
      "GetMediaFile",
      [&]() -> utils::Result<std::string> {
        return utils::MeasureDurationV(logger_, "GetMediaFile", [&]() -> utils::Result<std::string> {
          auto served = imageRepresentation(rep);
          if (!served) return utils::Unexpected(served.error());
          auto medium = repo_->FindMediaById(Bg(), id);
          if (!medium) return utils::Unexpected(utils::NewError(fmt::format("requested unknown media item {}", id)));
          // A live photo counts as an image here, because its still picture is what gets served. A
          // video is refused before the cache is asked.
          if (medium->Type != api::kMediaTypePhoto && medium->Type != api::kMediaTypeLivePhoto) {
            return utils::Unexpected(utils::NewError(fmt::format("media item {} is not an image", id)));
          }
          auto key = cache::KeyForRep(id, *served);
          if (!key) return utils::Unexpected(key.error());
          if (cache_->Has(*key)) return cache_->Reference(*key);
          if (medium->LocalReference) {
            auto path = media_provider_->GetImageRepresentationPath(Bg(), *served, &*medium);
            // A local file is used only if it can be opened. Otherwise the request goes on to the
            // remote copy, so a bad local item isn't an error in itself.
            if (path && validateReadableLocalMediaPath(*path)) return *path;
            logger_.Warn("failed to prepare local media representation, falling back to remote",
                         {{"id", id},
                          {"rep", *served},
                          {"err", utils::ErrorOf(path)},
                          {"path", path ? *path : std::string()}});
          }
          // Checked before the connection, so an item that was never uploaded reports that and not
          // a passing "offline".
          if (!medium->RemoteID) {
            return utils::Unexpected(utils::NewError(fmt::format("media item {} has no remote id", id)));
          }
          if (system_interface_->GetConnectionType() == "offline") return utils::Unexpected(utils::NewError("offline"));
          logger_.Info("downloading media representation from remote", {{"id", id}, {"rep", *served}});
          auto bytes = media_cache::DownloadMediaUrl(Bg(), *api_client_, RemoteIdNumber(medium->RemoteID), *served,
                                                     KeyOf(*medium));
          if (!bytes) return utils::Unexpected(bytes.error());
          // A download that can't be stored is an error, because the caller is promised a file and
          // not bytes.
          if (auto err = cache::PutByteSlice(*cache_, *bytes, *key)) return utils::Unexpected(err);
          const std::string path = cache_->Reference(*key);
          if (auto err = StatFile(path)) return utils::Unexpected(err);
          return path;
        });
      },
      {{"id", id}, {"rep", rep}});
}

std::string VantorelmCore::GetFaceUrl(int64_t face_id) {
  // Without a web service there is no other source for a face, neither the device nor the cache.
  // The face id isn't looked up, so an unknown one still gets an address.
  if (!web_service_) return "";
  return fmt::format("{}/api/v1/face?id={}&token={}", web_service_->BaseUrl(), face_id, web_service_->Secret());
}

}  // namespace vantorelm::core
