// A loopback fake of the service's REST API and storage, for tests only.
//
// `FakeService` listens on 127.0.0.1 on an ephemeral port (cpp-httplib), keeps a
// journal of every request (method, path, query, headers, body) and answers each
// route (method + path, query excluded) from a script: a sequence of answers
// (status, body, headers, delay) of which the last repeats, or a handler for
// answers that depend on the request. Unscripted routes answer 404. It never
// decrypts anything: tests open what the client sent with the project's crypto.
// Later packages (upload, sync, login) add routes of their own through `Handle`.
// All members are safe for concurrent use; handlers run on the server's threads.
// The destructor wakes delayed answers, stops the server and joins its thread;
// each connection carries one request, so idle clients never hold it up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantorelm::fakeservice {

struct Header {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after '?', empty when none
  std::vector<Header> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<Header> headers;
  // Wait this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  // Send the body in chunks, without a Content-Length header.
  bool chunked = false;
};

using Handler = std::function<Answer(const RecordedRequest&)>;
// Sees each request before its route does; an answer it returns is sent in
// place of the route's, which is then not carried out.
using Interceptor = std::function<std::optional<Answer>(const RecordedRequest&)>;

// The raw value of `name` in a query text (no percent-decoding), empty when absent.
std::string QueryValue(std::string_view query, std::string_view name);
// A whole signed decimal number; false for anything else.
bool ParseInt64(std::string_view text, int64_t& out);

class FakeService {
 public:
  // When requests are first served: at once, or only from StartServing on,
  // so that a program can put its routes in first. Until then a client's
  // connection waits to be taken.
  enum class Serving { kNow, kLater };
  FakeService();
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one); throws when the
  // port can't be taken.
  explicit FakeService(int port, Serving serving = Serving::kNow);
  // Starts serving (after Serving::kLater); a second call does nothing.
  void StartServing();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  int Port() const { return port_; }

  // Answers `method` `path` with `answers` in turn; the last one repeats.
  void On(std::string method, std::string path, std::vector<Answer> answers);
  void On(std::string method, std::string path, Answer answer);
  // Answers `method` `path` with whatever `handler` returns.
  void Handle(std::string method, std::string path, Handler handler);
  // Answers every `method` request whose path starts with `prefix` and that no
  // exact route takes (object storage: one path per stored file).
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // Whether the journal keeps request bodies (default yes); bulk uploads turn
  // it off so that the journal holds no copy of every file.
  void SetJournalBodies(bool keep);
  // Replaces the interceptor (empty: none). It runs on the server's threads
  // and may block, e.g. to hold a request until a test lets it go.
  void SetInterceptor(Interceptor interceptor);

  std::vector<RecordedRequest> Requests() const;
  // The requests to one route, in arrival order.
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearJournal();

 private:
  struct Route {
    std::vector<Answer> answers;
    size_t next = 0;
    Handler handler;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  void Wait(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefix_routes_;
  bool journal_bodies_ = true;
  Interceptor interceptor_;
  std::vector<RecordedRequest> journal_;
};

}  // namespace vantorelm::fakeservice
