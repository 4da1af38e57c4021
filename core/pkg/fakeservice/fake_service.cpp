/*
 * Serves HTTP on loopback and answers from tables that the test fills in. Serve copies each
 * request into a RecordedRequest, journals it, picks an exact route, else a prefix route, else
 * 404, lets the interceptor override that choice, and waits out the answer's delay before sending.
 * Routes, interceptor, journal and stop flag are shared by the test's and the server's threads
 * under mu_. The port is bound in the constructor, so BaseUrl works before StartServing.
 */
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/utils/strings.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace vantorelm::fakeservice {

// Walks the parts between '&' and returns the first match: in "id=7&x=1", asked for "x", the part
// "id=7" fails, pos moves to 5 and "1" comes back. An absent name and an empty value both give "".
std::string QueryValue(std::string_view query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(pos, end - pos);
    // The size test comes first so that part[name.size()] exists; the '=' test keeps "id" from
    // matching "idx=3".
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// from_chars must use up the whole text, so "12a", "+5" and " 5" fail, as does a number beyond
// int64_t. A failed call can still write `out` ("12a" leaves 12), so read it only after true.
bool ParseInt64(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A header that is absent and one sent empty both give ""; HasHeader tells them apart.
std::string RecordedRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (utils::EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return utils::EqualFoldAscii(h.name, name); });
}

FakeService::FakeService() : FakeService(0) {}

FakeService::FakeService(int port, Serving serving) : server_(std::make_unique<httplib::Server>()) {
  // One catch-all pattern per method leaves the routing to Serve, so routes can be added or
  // replaced while the server runs.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  // One request per connection: a client's idle keep-alive connection would
  // otherwise hold the server's stop for seconds.
  server_->set_keep_alive_max_count(1);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // Without the library's default SO_REUSEPORT, so that a second fake on
    // the same fixed port fails to start instead of sharing its connections.
    server_->set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // bind_to_port reports only success or failure, so its result becomes the port or -1, which
    // the check below turns into the exception.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake service: no loopback port");
  if (serving == Serving::kNow) StartServing();
}

void FakeService::StartServing() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    // Set under mu_, so that a request in Wait can't test the flag, miss the notification and
    // sleep on. The wake-up comes before the join, which lasts until running requests have ended.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces whatever the route had, a handler included, and starts the script at its first answer.
// With an empty list the route answers 404.
void FakeService::On(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(answers), 0, nullptr};
}

void FakeService::On(std::string method, std::string path, Answer answer) {
  On(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}

void FakeService::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void FakeService::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(mu_);
  // Prefixes are tried in the order they were added and the first match wins; unlike On and
  // Handle, a second call for the same prefix replaces nothing.
  prefix_routes_.push_back({{std::move(method), std::move(prefix)}, std::move(handler)});
}

void FakeService::SetInterceptor(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

void FakeService::SetJournalBodies(bool keep) {
  std::lock_guard lock(mu_);
  journal_bodies_ = keep;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<RecordedRequest> FakeService::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : journal_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::ClearJournal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

void FakeService::Wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mu_);
  // Sleeping releases mu_, so other requests go on meanwhile; the predicate ends the wait at once
  // when the fake is already stopping.
  stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeService::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    rec.headers.push_back({name, value});
  }
  rec.body = req.body;

  // Stays in place when no route matches, and when the route found has neither a handler nor
  // answers.
  Answer answer{404, "no route " + rec.method + " " + rec.path, "text/plain", {}, {}};
  Handler handler;
  Interceptor interceptor;
  {
    // Under the lock the handler and interceptor are only copied. They are called after it is
    // released, so they may block or call this object's own methods without a deadlock, and
    // replacing one does not disturb a request already using it.
    std::lock_guard lock(mu_);
    interceptor = interceptor_;
    if (journal_bodies_) {
      journal_.push_back(rec);
    } else {
      // The entry must not keep the body's allocation either (clear() would):
      // bulk uploads would hold every file in memory after all.
      std::string body = std::move(rec.body);
      journal_.push_back(rec);
      // The handler and interceptor still need the body, even though the journal entry goes
      // without it.
      rec.body = std::move(body);
    }
    auto it = routes_.find({rec.method, rec.path});
    if (it == routes_.end()) {
      for (const auto& [key, prefix_handler] : prefix_routes_) {
        if (key.first == rec.method && rec.path.starts_with(key.second)) {
          handler = prefix_handler;
          break;
        }
      }
    } else {
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.answers.empty()) {
        // With two answers, next = 0, 1, 2 picks index 0, 1, 1, so the last one repeats. The
        // script advances before the interceptor runs, so an intercepted request uses up an answer
        // too.
        answer = route.answers[std::min(route.next, route.answers.size() - 1)];
        ++route.next;
      }
    }
  }
  std::optional<Answer> intercepted;
  if (interceptor) intercepted = interceptor(rec);
  if (intercepted) {
    answer = std::move(*intercepted);
  } else if (handler) {
    answer = handler(rec);
  }
  Wait(answer.delay);
  res.status = answer.status;
  for (const auto& h : answer.headers) res.set_header(h.name, h.value);
  if (answer.chunked) {
    // The provider runs after Serve has returned, so it holds its own copy of the body. For 5
    // bytes, the call at offset 0 writes them all and the call at offset 5 ends the stream; an
    // empty body ends on the first call.
    res.set_chunked_content_provider(answer.content_type, [body = answer.body](size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
      if (offset >= body.size() || body.empty()) sink.done();
      return true;
    });
    return;
  }
  if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
}

}  // namespace vantorelm::fakeservice
