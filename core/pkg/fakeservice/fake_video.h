// The service's video routes and media downloads, faked beside a
// FakeMediaService (whose storage and confirmation they share).
//
// `FakeVideoService` installs on the API fake: POST "/api/v1/media/video"
// (needs the account's X-API-KEY; checks the sealed metadata and key, the
// previews' sizes and every segment of "1920le" and "orig"; answers the new
// record with one presigned storage address per preview and per segment,
// stored as "<id>/<preview>" and "<id>/chunks/<rep>/%04d"), GET
// "/api/v1/media/url?id=&rep=[&chunk=]" (needs the key; answers 302 to the
// stored file on a second loopback server, another origin) and GET
// "/api/v1/hls/rep?rep=&id=" (needs the key; a playlist whose init line and
// segment lines are media addresses of the stored segments, in order). The
// storage server refuses any request that carries X-API-KEY. Tests switch the
// download answers to a direct 200, a second 302, or a body without
// Content-Length. Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>

#include "core/pkg/fakeservice/fake_media.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeVideoService {
 public:
  enum class DownloadMode {
    kRedirect,          // the media address answers 302 to storage (default)
    kDirect,            // the media address answers the bytes itself
    kRedirectTwice,     // storage answers 302 once more
    kNoContentLength,   // storage answers the bytes chunked, without a length
  };

  FakeVideoService(FakeService& api, FakeMediaService& media, std::string api_key);

  void SetDownloadMode(DownloadMode mode);
  // The storage server's own address (another port, so another origin).
  std::string StorageBaseUrl() const { return storage_.BaseUrl(); }
  FakeService& Storage() { return storage_; }

 private:
  Answer CreateVideo(const RecordedRequest& r);
  Answer MediaUrl(const RecordedRequest& r);
  Answer Playlist(const RecordedRequest& r);
  Answer StorageGet(const RecordedRequest& r);

  FakeService& api_;
  FakeMediaService& media_;
  std::string api_key_;
  FakeService storage_;
  mutable std::mutex mu_;
  DownloadMode mode_ = DownloadMode::kRedirect;
};

}  // namespace vantorelm::fakeservice
