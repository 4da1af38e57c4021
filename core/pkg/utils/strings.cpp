/*
 * Compares and trims text byte by byte without consulting the locale, and builds the tolerant JSON
 * member lookup on that comparison.
 */
#include "core/pkg/utils/strings.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantorelm::utils {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Without this exit, a text of white space alone would reach substr with npos as its start,
  // which throws.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

const nlohmann::json* FindJsonMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact match goes first so that a differently cased twin earlier in the object can't win.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace vantorelm::utils
