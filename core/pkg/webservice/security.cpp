#include "core/pkg/webservice/security.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <cctype>

namespace vantorelm::webservice {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parameter name as the server decodes it ("%74oken" and "token" are the
// same parameter).
std::string DecodeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      int hi = HexValue(name[i + 1]);
      int lo = HexValue(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(name[i] == '+' ? ' ' : name[i]);
  }
  return out;
}

}  // namespace

void WriteError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

bool SecurityHandler::Valid(std::string_view token) const {
  // The length is no secret (every token has the same one); the content is
  // compared without an early exit.
  if (token.size() != secret_.size() || secret_.empty()) return false;
  return CRYPTO_memcmp(token.data(), secret_.data(), secret_.size()) == 0;
}

RouteHandler SecurityHandler::Middleware(RouteHandler next) const {
  return [this, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("token") || !Valid(req.get_param_value("token"))) {
      WriteError(res, 401, "Unauthorized");
      return;
    }
    next(req, res);
  };
}

std::string StripToken(std::string_view address) {
  // The fragment starts at the first "#"; the query at the first "?" before
  // it. A "?" inside the fragment is part of the fragment.
  const size_t hash = address.find('#');
  const std::string_view before_fragment = address.substr(0, hash);
  const size_t q = before_fragment.find('?');
  if (q == std::string_view::npos) return std::string(address);
  std::string_view query = before_fragment.substr(q + 1);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : address.substr(hash);
  std::string kept;
  bool stripped = false;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    std::string_view name = part.substr(0, part.find('='));
    if (DecodeName(name) == "token") {
      stripped = true;
    } else {
      if (!kept.empty()) kept.push_back('&');
      kept.append(part);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (!stripped) return std::string(address);
  std::string out(address.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  out.append(fragment);
  return out;
}

}  // namespace vantorelm::webservice
