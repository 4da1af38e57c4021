/*
 * Holds the table of secret names and matches a candidate against it entry by entry, so lookups
 * cost one short scan of the table.
 */
#include "core/pkg/utils/secrets.h"

#include <algorithm>
#include <cctype>

namespace vantorelm::utils {

namespace {

constexpr std::string_view kSecretMembers[] = {
    "authToken", "accessKey", "apiKey",  "secondFactor", "password", "passwd",
    "cryPassword", "mainKey", "indexKey", "labelKey", "defaultCollectionKey",
};

// Equal after dropping "_" from `name`, ignoring ASCII case; `secret` has no "_".
bool SameName(std::string_view name, std::string_view secret) {
  size_t j = 0;
  for (char c : name) {
    if (c == '_') continue;
    if (j == secret.size()) return false;
    // The casts matter: std::tolower is undefined for negative char values, which non-ASCII bytes
    // can be.
    if (std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(secret[j]))) return false;
    ++j;
  }
  // Rejects a mere prefix: "api" matches three letters of "apiKey" but stops with j at 3 of 6.
  return j == secret.size();
}

}  // namespace

std::span<const std::string_view> SecretMemberNames() { return kSecretMembers; }

bool IsSecretMember(std::string_view name) {
  return std::ranges::any_of(kSecretMembers, [&](std::string_view secret) { return SameName(name, secret); });
}

}  // namespace vantorelm::utils
