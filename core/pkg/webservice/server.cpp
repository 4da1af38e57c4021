#include "core/pkg/webservice/server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/owned_threads.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::webservice {

namespace {

// The one interface the service listens on: never any other.
constexpr const char* kLoopbackHost = "127.0.0.1";
// An idle keep-alive connection holds a worker this long; kept short so a
// stop is not held up by players that keep connections open.
constexpr time_t kKeepAliveSeconds = 1;
// Requests carry their parameters in the query; bodies beyond this are refused.
constexpr size_t kMaxRequestBody = 64 * 1024;
// A request's bytes come from a local process at once; a connection that
// stalls this long in the middle of one is closed.
constexpr time_t kReadTimeoutSeconds = 2;
// Connections served at once. Each has a thread of its own, so idle or slow
// connections of another local process never make a front end's request
// wait for a free worker; past this bound new connections wait for one.
constexpr size_t kMaxConnections = 256;
// A connection thread that found no work for this long ends: a burst of
// connections leaves no threads behind.
constexpr auto kIdleThreadRetire = std::chrono::seconds(2);
// Once the grace of a stop has run out, how often connections accepted
// meanwhile are shut down while the server's threads end.
constexpr auto kCutInterval = std::chrono::milliseconds(50);

// The server's task queue: one thread per connection, started when no
// started thread is free, up to `max` threads; a thread idle for
// kIdleThreadRetire ends. The threads are kept by an OwnedThreads and joined
// when the server shuts down, after the connections waiting have been served.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      start = jobs_.size() > idle_ && running_ < max_;
      if (start) ++running_;
    }
    if (start) {
      threads_.Go([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Called by the server after its accept loop has ended: nothing is
  // enqueued any more.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    threads_.JoinAll();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait_for(lock, kIdleThreadRetire, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        // Shut down, or idle too long: this thread ends.
        --running_;
        break;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      utils::RunRecovered([&] { fn(); });
      lock.lock();
    }
    lock.unlock();
    // Threads that retired before this one are joined here, so a quiet
    // server keeps at most one ended thread unjoined.
    threads_.Reap();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  size_t idle_ = 0;
  bool shutdown_ = false;
  // Last: its threads use the members above until they are joined.
  utils::OwnedThreads threads_;
};

// Shuts down (without closing: their threads still own the descriptors)
// every connection this process accepted on 127.0.0.1:`port`, so that a
// thread blocked reading a request that trickles in, or writing to a client
// that does not read, returns at once. The library gives no hook to the
// accepted sockets; they are the process's sockets whose local address is
// the service's own.
void ShutdownAcceptedConnections(int port) {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err == std::errc() && end == name.data() + name.size()) fds.push_back(fd);
  }
  for (int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    // The listener has no peer (and is closed by now).
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    (void)::shutdown(fd, SHUT_RDWR);
  }
}

// The server with its listening socket in reach: the library listens with a
// backlog of 5, so a burst of connections from another process would leave a
// front end's connection waiting for the system to retry it (a second and
// more).
class LoopbackServer : public httplib::Server {
 public:
  utils::Error WidenBacklog() {
    if (::listen(svr_sock_, SOMAXCONN) != 0) {
      return utils::NewError(fmt::format("listen tcp {}:0: {}", kLoopbackHost, std::strerror(errno)));
    }
    return {};
  }
};

}  // namespace

utils::Result<std::unique_ptr<MediaWebService>> NewMediaWebService(db::Repo& repo, const api::ApiClient& api_client,
                                                                   cache::Cache& cache,
                                                                   media_cache::ThumbnailProvider* thumbnails,
                                                                   std::function<std::string()> get_connection_type,
                                                                   utils::Logger logger) {
  auto secret = crypto::NewTextSecret();
  if (!secret) {
    utils::Error err = utils::Errorf("could not create local rest api Secret: {}", secret.error());
    logger.Error(err.message());
    return utils::Unexpected(err);
  }
  std::unique_ptr<MediaWebService> s(new MediaWebService());
  s->logger_ = logger;
  s->security_ = std::make_unique<SecurityHandler>(std::move(*secret));
  auto* server = new LoopbackServer();
  s->server_.reset(server);
  const int port = server->bind_to_any_port(kLoopbackHost);
  if (port <= 0) {
    return utils::Unexpected(
        utils::NewError(fmt::format("listen tcp {}:0: {}", kLoopbackHost, std::strerror(errno ? errno : EADDRNOTAVAIL))));
  }
  if (auto err = server->WidenBacklog()) return utils::Unexpected(err);
  s->port_ = port;
  s->base_url_ = fmt::format("http://{}:{}", kLoopbackHost, port);
  logger.Info("Listening on " + s->base_url_);

  std::tie(s->requests_ctx_, s->cancel_requests_) = utils::WithCancel(utils::Context::Background());
  s->interceptor_ = std::make_unique<MediaInterceptor>(repo, api_client, cache, *s->security_, thumbnails,
                                                       std::move(get_connection_type), logger, s->base_url_,
                                                       s->requests_ctx_);

  // Routes are registered before the server runs: its route tables are not
  // guarded against changes while it serves.
  MediaInterceptor* in = s->interceptor_.get();
  auto recovered = [](RouteHandler h) -> RouteHandler {
    return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      if (!utils::RunRecovered([&] { h(req, res); })) {
        res = httplib::Response();
        WriteError(res, 500, "internal error");
      }
    };
  };
  const std::vector<std::pair<std::string, RouteHandler>> routes = {
      {kRoutePlaylist, [in](const httplib::Request& q, httplib::Response& r) { in->Playlist(q, r); }},
      {kRouteMedia, [in](const httplib::Request& q, httplib::Response& r) { in->MediaDataContent(q, r); }},
      {kRouteFace, [in](const httplib::Request& q, httplib::Response& r) { in->FaceThumbnail(q, r); }},
  };
  std::map<std::string, RouteHandler> table;
  for (const auto& [path, handler] : routes) table[path] = recovered(s->security_->Middleware(handler));
  // Exact paths, any method; everything else is 404.
  auto dispatch = [table = std::move(table)](const httplib::Request& req, httplib::Response& res) {
    auto it = table.find(req.path);
    if (it == table.end()) {
      WriteError(res, 404, "404 page not found");
      return;
    }
    it->second(req, res);
  };
  const std::string any = ".*";
  s->server_->Get(any, dispatch);
  s->server_->Post(any, dispatch);
  s->server_->Put(any, dispatch);
  s->server_->Patch(any, dispatch);
  s->server_->Delete(any, dispatch);
  s->server_->Options(any, dispatch);
  s->server_->set_keep_alive_timeout(kKeepAliveSeconds);
  s->server_->set_read_timeout(kReadTimeoutSeconds, 0);
  s->server_->new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  // No route reads a body; a large one must not be held in memory before the
  // token is even looked at.
  s->server_->set_payload_max_length(kMaxRequestBody);

  MediaWebService* self = s.get();
  s->thread_ = std::thread([self] {
    utils::RunRecovered([self] {
      if (!self->server_->listen_after_bind()) {
        bool stopping;
        {
          std::lock_guard lock(self->mu_);
          stopping = self->stopped_;
        }
        if (!stopping) self->logger_.Error("local media web service stopped serving");
      }
    });
    std::lock_guard lock(self->mu_);
    self->served_ = true;
    self->served_cv_.notify_all();
  });
  // A stop is ignored until the accept loop runs.
  while (!s->server_->is_running()) {
    {
      std::lock_guard lock(s->mu_);
      if (s->served_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

utils::Error MediaWebService::Stop(const utils::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  // A service whose listener could not be opened never served.
  if (!thread_.joinable()) return {};
  server_->stop();
  utils::Error err;
  {
    std::unique_lock lock(mu_);
    while (!served_) {
      if (ctx && ctx->Done()) {
        err = ctx->Err();
        break;
      }
      served_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  // Past the grace period requests still running are cut short: their
  // downloads and library reads end, and connections still reading a
  // request or writing an answer are shut down, so that a client trickling
  // bytes can't hold the close; then the threads are joined.
  if (err) {
    if (cancel_requests_) cancel_requests_();
    std::unique_lock lock(mu_);
    while (!served_) {
      lock.unlock();
      ShutdownAcceptedConnections(port_);
      lock.lock();
      served_cv_.wait_for(lock, kCutInterval);
    }
  }
  if (cancel_requests_) cancel_requests_();
  thread_.join();
  return err;
}

std::string MediaWebService::GetRemoteMediaUrl(std::string_view remote_id, std::string_view rep) const {
  logger_.Debug("called GetRemoteMediaUrl", {{"id", remote_id}, {"rep", rep}});
  return fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", base_url_, remote_id, rep, Secret());
}

MediaWebService::~MediaWebService() {
  if (!server_) return;
  auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), kStopGrace);
  (void)Stop(ctx);
  cancel();
}

}  // namespace vantorelm::webservice
