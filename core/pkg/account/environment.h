// The service environments the client can talk to and their API addresses.
//
// The stored setting "environment" names one of four environments; each has one
// base address of the API. The account service points the API client at them
// and judges after a login which one it went to; the dependency container reads
// the stored name at start. Constants and stateless functions, safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::account {

// Deployment settings: the service's API servers.
inline constexpr const char* kProdBaseUrl = "https://api.vantorelm.app";
inline constexpr const char* kTestBaseUrl = "https://api.test.vantorelm.app";
// The local development server: plain HTTP, loopback only.
inline constexpr const char* kLocalBaseUrl = "http://127.0.0.1:8383";

inline constexpr const char* kEnvProd = "PROD";
inline constexpr const char* kEnvTest = "TEST";
inline constexpr const char* kEnvLocal = "LOCAL";
inline constexpr const char* kEnvLocalNonDocker = "LOCALNONDOCKER";

// True for the four names, compared exactly (case-sensitive).
bool IsKnownEnvironment(std::string_view name);

// The API base address of an environment name; any other text fails with
// "unknown environment".
utils::Result<std::string> BaseUrlForEnvironment(std::string_view environment);

// The environment a base address belongs to: plain HTTP to the loopback
// interface on port 8383 is "LOCAL", the test server's address "TEST", any
// other address "PROD".
std::string EnvironmentOfBaseUrl(std::string_view base_url);

}  // namespace vantorelm::account
