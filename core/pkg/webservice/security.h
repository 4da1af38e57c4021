// The access token of the local media web service.
//
// Every request to the service must carry the token of this run in its query
// parameter `token`; `SecurityHandler` checks it before a route's handler runs
// and answers anything else with 401 "Unauthorized". The token is compared in
// constant time. `StripToken` removes the parameter from an address, so that
// log lines and printed addresses never carry it. The handler is immutable
// after construction: safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vantorelm::webservice {

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Writes a plain-text error answer: the message and a line break.
void WriteError(httplib::Response& res, int status, std::string_view message);

class SecurityHandler {
 public:
  explicit SecurityHandler(std::string secret) : secret_(std::move(secret)) {}

  // True when `token` equals the secret exactly (letter case included). The
  // time taken does not depend on where the texts differ.
  bool Valid(std::string_view token) const;
  // `next` behind the token check: a request without the exact token gets
  // 401 "Unauthorized" and `next` does not run.
  RouteHandler Middleware(RouteHandler next) const;
  const std::string& Secret() const { return secret_; }

 private:
  std::string secret_;
};

// `address` without any query parameter named "token" (its name compared
// after percent-decoding); the rest of the address is kept as it was.
std::string StripToken(std::string_view address);

}  // namespace vantorelm::webservice
