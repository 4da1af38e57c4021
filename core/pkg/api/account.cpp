/*
 * Checks account requests by hand-written scans over string views, without copying the text. An
 * address is trimmed, stripped of a display name and angle brackets if it ends in '>', then split
 * into local part and domain, each of which may take one of two forms. The Validate methods build
 * on this and report the first failing rule; an empty Error means valid.
 */
#include "core/pkg/api/account.h"

#include <cstring>

namespace vantorelm::api {
namespace {

// RFC 5322 atext.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its list, so '\0' has to be excluded first.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a trailing dot was rejected above.
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i]) && static_cast<unsigned char>(s[i]) < 0x80) {
      return false;
    }
  }
  return true;
}

bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      // A backslash takes the next character with it, and that may not be the closing quote: in
      // "a\" the quote at the end is escaped, so the string is unterminated and fails.
      if (++i + 1 >= s.size()) return false;
    } else if (s[i] == '"' || s[i] == '\r' || s[i] == '\n') {
      return false;
    }
  }
  return true;
}

bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (c == '[' || c == ']' || c == '\\' || c == ' ') return false;
  }
  return true;
}

bool IsAddrSpec(std::string_view s) {
  // The last '@' splits the address, since a quoted local part may contain one, as in
  // "a@b"@example.org.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  return (IsDotAtom(local) || IsQuotedString(local)) && (IsDotAtom(domain) || IsDomainLiteral(domain));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A display name: words (atoms or quoted strings) separated by blanks.
bool IsDisplayName(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return true;
  if (IsQuotedString(s)) return true;
  for (char c : s) {
    if (c != ' ' && c != '.' && !IsAtext(c) && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return true;
}

}  // namespace

bool IsValidEmailAddress(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return false;
  if (s.back() == '>') {
    size_t open = s.rfind('<');
    if (open == std::string_view::npos) return false;
    return IsDisplayName(s.substr(0, open)) && IsAddrSpec(s.substr(open + 1, s.size() - open - 2));
  }
  return IsAddrSpec(s);
}

utils::Error KdfRequest::Validate() const {
  if (Email.empty()) return utils::NewError("email is required");
  if (!IsValidEmailAddress(Email)) return utils::NewError("email is invalid");
  return {};
}

utils::Error KdfSettings::Validate() const {
  if (Algorithm != kKdfAlgorithm) return utils::NewError("invalid kdf algorithm");
  if (Iterations == 0) return utils::NewError("invalid kdf iterations");
  return {};
}

utils::Error LoginRequest::Validate() const {
  if (!IsValidEmailAddress(Email)) return utils::NewError("email is invalid");
  if (AuthToken.empty() || AuthToken.size() > 100) return utils::NewError("invalid auth token");
  return {};
}

}  // namespace vantorelm::api
