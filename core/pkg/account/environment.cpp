/*
 * Translates environment names to API base addresses and back by plain string comparison, with no
 * state. The two directions are not exact inverses: LOCALNONDOCKER and LOCAL share one address,
 * which maps back to LOCAL. An unknown name is an error, whereas an unknown address still gets an
 * environment.
 */
#include "core/pkg/account/environment.h"

namespace vantorelm::account {

namespace {

std::string_view WithoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// "http://" + a loopback host + ":8383", nothing after it but slashes.
bool IsLocalDevelopmentUrl(std::string_view url) {
  url = WithoutTrailingSlash(url);
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view host_port = url.substr(kScheme.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    // The 5 is the length of ":8383". Comparing sizes first rules out any text after the port:
    // "localhost:8383/api" has 18 characters, not 9 + 5 = 14.
    if (host_port.size() == host.size() + 5 && host_port.starts_with(host) &&
        host_port.substr(host.size()) == ":8383") {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsKnownEnvironment(std::string_view name) {
  return name == kEnvProd || name == kEnvTest || name == kEnvLocal || name == kEnvLocalNonDocker;
}

utils::Result<std::string> BaseUrlForEnvironment(std::string_view environment) {
  if (environment == kEnvProd) return std::string(kProdBaseUrl);
  if (environment == kEnvTest) return std::string(kTestBaseUrl);
  if (environment == kEnvLocal || environment == kEnvLocalNonDocker) return std::string(kLocalBaseUrl);
  return utils::Unexpected(utils::NewError("unknown environment"));
}

std::string EnvironmentOfBaseUrl(std::string_view base_url) {
  if (IsLocalDevelopmentUrl(base_url)) return kEnvLocal;
  if (WithoutTrailingSlash(base_url) == kTestBaseUrl) return kEnvTest;
  return kEnvProd;
}

}  // namespace vantorelm::account
