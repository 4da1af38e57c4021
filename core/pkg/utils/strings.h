// Small text helpers shared by every package: ASCII-only case folding (wire
// names, headers and JSON keys compare without regard to ASCII case, never by
// locale) and trimming of ASCII white space. Stateless; safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace vantorelm::utils {

// Equal when the texts differ at most in the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The text without leading and trailing " \t\n\r\v\f".
std::string_view TrimSpace(std::string_view s);

// The member `key` of a JSON object: the exact name first, then the first name
// equal to it ignoring ASCII case; nullptr when absent or `obj` is no object.
const nlohmann::json* FindJsonMember(const nlohmann::json& obj, std::string_view key);

}  // namespace vantorelm::utils
