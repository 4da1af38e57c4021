/*
 * Exercises the text helpers at their edges: near misses in case folding, blank or non-ASCII
 * input, and JSON keys that differ in case alone.
 */
#include "core/pkg/utils/strings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorelm::utils {
namespace {

TEST(StringsTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualFoldAscii("X-API-KEY", "x-api-key"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // 0x5B vs 0x7B: only letters fold
  // The two letters differ in their second UTF-8 byte, 0x84 against 0xA4, and a folding that
  // reached past ASCII could merge them.
  EXPECT_FALSE(EqualFoldAscii("\xc3\x84", "\xc3\xa4"));  // Ä vs ä stay different
}

TEST(StringsTest, TrimsAsciiWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\v\f"), "");
  EXPECT_EQ(TrimSpace("x"), "x");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not ASCII space
}

TEST(StringsTest, JsonMemberExactThenFolded) {
  // "MEDIAID" sorts before "mediaId" in the parsed object, so a purely folded search would return
  // 2 here, not 1.
  auto j = nlohmann::json::parse(R"({"mediaId": 1, "MEDIAID": 2, "Other": 3})");
  ASSERT_NE(FindJsonMember(j, "mediaId"), nullptr);
  EXPECT_EQ(*FindJsonMember(j, "mediaId"), 1);
  EXPECT_EQ(*FindJsonMember(j, "other"), 3);
  EXPECT_EQ(FindJsonMember(j, "missing"), nullptr);
  EXPECT_EQ(FindJsonMember(nlohmann::json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace vantorelm::utils
