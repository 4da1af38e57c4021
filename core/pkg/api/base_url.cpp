/*
 * Judges a URL by cutting it from left to right into scheme, authority, host and port, and returns
 * at the first check that fails. Each refusal goes through one lambda, so its message quotes the
 * URL and a reason; success is an empty error. The loopback test comes last because it needs the
 * host without its port and matters for plain http alone.
 */
#include "core/pkg/api/base_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/pkg/utils/strings.h"

namespace vantorelm::api {

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (utils::EqualFoldAscii(host, "localhost") || host == "[::1]") return true;
  in_addr addr{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

utils::Error CheckBaseUrl(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return utils::Errorf("refusing API endpoint {:?}: {}", std::string(url), why);
  };
  // Without the cast, bytes above 0x7f would be negative where char is signed and be refused here.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return refuse("it contains white space or control characters");
  }
  bool secure = false;
  std::string_view rest;
  if (url.size() >= 8 && utils::EqualFoldAscii(url.substr(0, 8), "https://")) {
    secure = true;
    rest = url.substr(8);
  } else if (url.size() >= 7 && utils::EqualFoldAscii(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("only https, or http to this machine, is allowed");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse("it has a query or fragment");
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return refuse("it names a user");
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first, as an IPv6 address has colons of its own.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("malformed host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return refuse("malformed host");
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return refuse("malformed host");
  } else if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) {
    return refuse("malformed host");
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // At most five digits reach std::stoi, so it can't throw.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      return refuse("malformed port");
    }
  }
  if (!secure && !IsLoopbackHost(host)) return refuse("plain http is allowed only to this machine");
  return {};
}

}  // namespace vantorelm::api
