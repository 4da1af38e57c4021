// A loopback port that refuses every connection, for tests of what a client
// does when nothing listens at the server's address.
//
// The socket is bound (so no other process gets the port while it lives) but
// never listens, so each connection attempt is refused at once. Closed on
// destruction. Not copyable; safe to read from any thread.
#pragma once

#include <string>

namespace vantorelm::fakeservice {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // "http://127.0.0.1:<port>"; empty when no socket could be bound.
  const std::string& BaseUrl() const { return base_url_; }

 private:
  int fd_ = -1;
  std::string base_url_;
};

}  // namespace vantorelm::fakeservice
