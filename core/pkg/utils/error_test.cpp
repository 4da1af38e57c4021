/*
 * Exercises error values through their public calls, from plain success to Result. Chains are
 * built with Errorf, WithDetail or Join and then queried by text, by identity or by detail type,
 * so a change to how nodes are linked shows up here.
 */
#include "core/pkg/utils/error.h"

#include <gtest/gtest.h>

namespace vantorelm::utils {
namespace {

struct HttpStatus {
  int status;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Is(e, kErrNoRows));
}

TEST(ErrorTest, WrappingKeepsTextAndChain) {
  Error inner = Errorf("query failed: {}", kErrNoRows);
  Error outer = Errorf("error setting sha1: {}", inner);
  EXPECT_EQ(outer.message(), "error setting sha1: query failed: sql: no rows in result set");
  EXPECT_TRUE(Is(outer, kErrNoRows));
  // Holds because the wrapper's cause shares inner's node instead of duplicating it.
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, kErrCanceled));
  EXPECT_TRUE(outer.cause().SameAs(inner));
}

TEST(ErrorTest, SentinelsWithSameTextDiffer) {
  Error a = Error::Sentinel("x");
  Error b = Error::Sentinel("x");
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(NewError("sql: no rows in result set"), kErrNoRows));
}

TEST(ErrorTest, TypedDetailFoundThroughWraps) {
  Error typed = Error::WithDetail("unexpected status 409", HttpStatus{409});
  Error wrapped = Errorf("push failed: {}", typed);
  const HttpStatus* s = As<HttpStatus>(wrapped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status, 409);
  // Details match on their exact type, so the int held inside HttpStatus does not count.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(ErrorTest, JoinKeepsEveryFailure) {
  // The empty error in the middle must leave no blank line in the text.
  Error joined = Error::Join({NewError("a"), Error(), Errorf("b: {}", kErrCanceled)});
  EXPECT_EQ(joined.message(), "a\nb: context canceled");
  EXPECT_TRUE(Is(joined, kErrCanceled));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

TEST(ErrorTest, OutsideTextIsNeverAFormat) {
  // The braces arrive as an argument, and fmt looks for placeholders only in the format string, so
  // they come out unchanged.
  Error e = Errorf("album {}: {}", std::string("{} {:x} %s"), kErrNotFound);
  EXPECT_EQ(e.message(), "album {} {:x} %s: file does not exist");
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Unexpected(NewError("boom"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(ErrorOf(f(false)).message(), "boom");
  EXPECT_TRUE(ErrorOf(f(true)).ok());
}

}  // namespace
}  // namespace vantorelm::utils
