/*
 * Pins the matching rules for secret names: letter case and underscores don't count, but the whole
 * name must match.
 */
#include "core/pkg/utils/secrets.h"

#include <gtest/gtest.h>

namespace vantorelm::utils {
namespace {

TEST(SecretsTest, NamesMatchInEveryCaseAndSpellingButNotAsParts) {
  struct Case {
    const char* name;
    bool secret;
  };
  // "X_API_KEY" stays false because dropping underscores leaves an extra X in front, and "_"
  // shrinks to an empty text, which no entry equals.
  for (const Case& c : {Case{"secondFactor", true}, Case{"second_factor", true}, Case{"SECONDFACTOR", true},
                        Case{"apiKey", true}, Case{"api_key", true}, Case{"X_API_KEY", false},
                        Case{"authToken", true}, Case{"access_key", true}, Case{"cryPassword", true},
                        Case{"password", true}, Case{"labelKey", true}, Case{"default_collection_key", true},
                        Case{"apiKeyCount", false}, Case{"key", false}, Case{"", false}, Case{"_", false},
                        Case{"email", false}, Case{"wrappedMainKey", false}}) {
    EXPECT_EQ(IsSecretMember(c.name), c.secret) << c.name;
  }
  // Guards the table itself: an entry spelled with an underscore could match nothing and would
  // fail here.
  for (std::string_view name : SecretMemberNames()) EXPECT_TRUE(IsSecretMember(name)) << name;
}

}  // namespace
}  // namespace vantorelm::utils
