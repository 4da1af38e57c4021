// The one list of names whose values are secrets: members of the service's
// JSON records, parameters of queries and forms, columns of the library.
//
// Every masking helper (log lines of requests and answers, the library's SQL
// log, crash reports) asks IsSecretMember, so a name added here is masked
// everywhere at once. Stateless; safe for concurrent use.
#pragma once

#include <span>
#include <string_view>

namespace vantorelm::utils {

// The secret names in their camelCase form: auth token, access key, API key,
// second-factor code, passwords (also the sealed share password), and the
// account's keys.
std::span<const std::string_view> SecretMemberNames();

// True when `name` is one of SecretMemberNames, compared ASCII
// case-insensitively with "_" ignored: "apiKey", "api_key" and "APIKEY" all
// are; "apiKeyCount" is not.
bool IsSecretMember(std::string_view name);

}  // namespace vantorelm::utils
