// The local media web service: a small HTTP server on the loopback interface
// from which a front end's players and image views take decrypted media.
//
// The dependency container builds one `MediaWebService` with the facade; it
// listens on 127.0.0.1 on a port the system picks, from construction until
// `Stop`, which the facade's shutdown calls. Addresses handed out by the
// facade's URL builders carry `BaseUrl` and the token of this run (`Secret`),
// which lives only in memory and is stripped from every log line. One thread
// accepts connections and requests run on the server's worker threads; the
// service is safe for concurrent use, and `Stop` may be called more than once.
// Connection threads that stay idle end, so a burst of connections leaves
// none behind.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/webservice/interceptor.h"
#include "core/pkg/webservice/security.h"

namespace httplib {
class Server;
}

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::webservice {

// How long the facade lets requests in flight finish when it shuts down.
inline constexpr std::chrono::seconds kStopGrace{10};

class MediaWebService {
 public:
  ~MediaWebService();
  MediaWebService(const MediaWebService&) = delete;
  MediaWebService& operator=(const MediaWebService&) = delete;

  // Closes the listener at once and lets requests in flight finish until
  // `ctx` ends; then their context is cancelled (downloads stop), the
  // connections still open are shut down (a client sending its request a
  // byte at a time holds nothing) and the server's threads are joined. The
  // context's error when it ended first; nothing on a later call.
  utils::Error Stop(const utils::ContextPtr& ctx);

  // The service's address of one representation of a remote medium, with the
  // token. Logs "called GetRemoteMediaUrl" (without the token).
  std::string GetRemoteMediaUrl(std::string_view remote_id, std::string_view rep) const;

  // "http://127.0.0.1:<port>".
  const std::string& BaseUrl() const { return base_url_; }
  // The token of this run: 30 ASCII letters and digits.
  const std::string& Secret() const { return security_->Secret(); }

 private:
  friend utils::Result<std::unique_ptr<MediaWebService>> NewMediaWebService(
      db::Repo& repo, const api::ApiClient& api_client, cache::Cache& cache,
      media_cache::ThumbnailProvider* thumbnails, std::function<std::string()> get_connection_type,
      utils::Logger logger);
  MediaWebService() = default;

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<SecurityHandler> security_;
  std::unique_ptr<MediaInterceptor> interceptor_;
  utils::Logger logger_;
  std::string base_url_;
  int port_ = 0;
  utils::ContextPtr requests_ctx_;
  utils::CancelFunc cancel_requests_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable served_cv_;
  bool served_ = false;  // the serving thread has ended
  bool stopped_ = false;
};

// Makes the token, listens on the loopback interface, starts serving the
// three routes behind the token check. Every reference must outlive the
// service; `thumbnails` may be null (face thumbnails then answer 500). Fails
// with "could not create local rest api Secret: <cause>" or the listener's
// error.
utils::Result<std::unique_ptr<MediaWebService>> NewMediaWebService(db::Repo& repo, const api::ApiClient& api_client,
                                                                   cache::Cache& cache,
                                                                   media_cache::ThumbnailProvider* thumbnails,
                                                                   std::function<std::string()> get_connection_type,
                                                                   utils::Logger logger);

}  // namespace vantorelm::webservice
