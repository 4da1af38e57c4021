/*
 * Runs CheckBaseUrl over one table of addresses and compares acceptance with the expected flag. No
 * server or client is involved, since the check works on the text alone.
 */
#include "core/pkg/api/base_url.h"

#include <gtest/gtest.h>

namespace vantorelm::api {
namespace {

// The API key goes with every request: only an address it can't leak from
// may be set from outside.
TEST(CheckBaseUrl, AllowsHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Several refused entries put a loopback address or name where it isn't the whole host, such as
  // in front of a longer domain or before an @, so a mere prefix comparison would fail this table.
  const Case cases[] = {
      {"https://api.vantorelm.app", true},
      {"https://api.test.vantorelm.app/", true},
      {"HTTPS://Example.org:8443/prefix", true},
      {"https://[2001:db8::1]:443", true},
      {"http://127.0.0.1:8383", true},
      {"http://127.9.8.7", true},
      {"http://localhost:3000/api", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080", true},
      {"http://api.vantorelm.app", false},
      {"http://10.0.0.1:8383", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"https://user:pw@api.vantorelm.app", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:8383", false},
      {"", false},
      {"https://", false},
      {"https://:443", false},
      {"https://host:", false},
      {"https://host:99999", false},
      {"https://host:8o", false},
      {"https://host/path?x=1", false},
      {"https://host#frag", false},
      {"https://host name", false},
      {"https://host\n.evil", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) {
    auto err = CheckBaseUrl(c.url);
    // An empty error means accepted, hence the negation. The URL is printed because all rows share
    // one test.
    EXPECT_EQ(!err, c.ok) << c.url << ": " << err.message();
    if (err) EXPECT_EQ(err.message().find("refusing API endpoint"), 0u) << c.url;
  }
}

}  // namespace
}  // namespace vantorelm::api
