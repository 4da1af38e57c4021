#include "core/pkg/takeout/matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelm::takeout {
namespace {

TEST(GetFileIndexTest, SplitsOnlyADecimalIndexInTheLastParentheses) {
  struct Case {
    std::string in, rest, index;
  } cases[] = {
      {"a/IMG_1(1).jpg", "a/IMG_1.jpg", "1"},
      {"a/IMG_1.jpg(12).json", "a/IMG_1.jpg.json", "12"},
      {"a/IMG_1(-3).jpg", "a/IMG_1.jpg", "-3"},
      {"a/IMG_1(x).jpg", "a/IMG_1(x).jpg", ""},
      {"a/IMG_1().jpg", "a/IMG_1().jpg", ""},
      {"a/IMG_1)1(.jpg", "a/IMG_1)1(.jpg", ""},
      {"a/IMG(1)_(2).jpg", "a/IMG(1)_.jpg", "2"},
      {"plain.jpg", "plain.jpg", ""},
  };
  for (const Case& c : cases) {
    auto [rest, index] = GetFileIndex(c.in);
    EXPECT_EQ(rest, c.rest) << c.in;
    EXPECT_EQ(index, c.index) << c.in;
  }
}

// Which matchers accept a sidecar for a media file: one bit per matcher in the
// order they are tried (fast track, normal, edited name, forgotten duplicates).
TEST(MatchersTest, EachMatcherAcceptsTheNamesTheExportProduces) {
  const std::string long_stem = "Ein sehr langer Dateiname fuer ein Urlaubsfoto am See";  // 53 bytes
  const std::string long_media = "a/" + long_stem + "_00.jpg";                              // base 60 bytes
  const std::string cut = "a/" + long_stem.substr(0, 46) + ".json";
  // 47 two-byte letters: more than 46 bytes and more than 46 characters.
  std::string umlauts;
  for (int i = 0; i < 47; ++i) umlauts += "\xC3\xA4";
  const std::string umlaut_media = "a/" + umlauts + ".jpg";
  std::string first46;
  for (int i = 0; i < 46; ++i) first46 += "\xC3\xA4";
  // 24 two-byte letters and ".jpg": 52 bytes, 28 characters.
  std::string short_chars;
  for (int i = 0; i < 24; ++i) short_chars += "\xC3\xA4";

  struct Case {
    std::string sidecar, media;
    bool fast, normal, edited, forgotten;
  } cases[] = {
      {"a/IMG_1.jpg.json", "a/IMG_1.jpg", true, false, true, false},
      {"a/IMG_1.jpg.extra.json", "a/IMG_1.jpg", false, true, true, false},
      {"a/IMG_1.jpg.extra(1).json", "a/IMG_1(1).jpg", false, true, true, false},
      {"a/IMG_1.jpg(1).json", "a/IMG_1(1).jpg", false, false, true, false},
      {"a/IMG_1.jpg(1).json", "a/IMG_1(2).jpg", false, false, false, false},
      {"a/IMG_1.jpg.json", "a/IMG_1-edited.jpg", false, false, true, false},
      {"a/IMG_1.json", "a/IMG_1 copy.jpg", false, false, true, true},
      {"a/IMG_1.json", "a/IMG_1 copy copy copy.jpg", false, false, true, false},
      {"a/IMG_1.json", "a/IMG_1 copy 12.jpg", false, false, true, true},
      {"a/IMG_1.json", "a/IMG_1 copy 123.jpg", false, false, true, true},
      {"a/IMG_1.json", "a/IMG_1 copy 1234.jpg", false, false, true, false},
      // A long name cut to its first 46 characters by the export.
      {cut, long_media, false, true, true, false},
      {"a/" + long_stem.substr(0, 45) + ".json", long_media, false, false, true, false},
      // The cut counts characters, not bytes.
      {"a/" + first46 + ".json", umlaut_media, false, true, true, true},
      // Over 46 bytes in at most 46 characters: the stem lacks its last letter.
      {"a/" + short_chars.substr(0, 46) + ".json", "a/" + short_chars + ".jpg", false, true, true, true},
      {"a/IMG_2.jpg.json", "a/IMG_12 copy.jpg", false, false, false, false},
      {"a/IMG_1.jpg.json", "a/IMG_12 copy.jpg", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sidecar + " / " + c.media);
    EXPECT_EQ(matchFastTrack(c.sidecar, c.media), c.fast);
    EXPECT_EQ(matchNormal(c.sidecar, c.media), c.normal);
    EXPECT_EQ(matchEditedName(c.sidecar, c.media), c.edited);
    EXPECT_EQ(matchForgottenDuplicates(c.sidecar, c.media), c.forgotten);
  }
}

TEST(MatchersTest, PathHelpersFollowSlashSeparatedText) {
  using internal::Base;
  using internal::Ext;
  using internal::Stem;
  EXPECT_EQ(Ext("a.b/c"), "");
  EXPECT_EQ(Ext("a/c.tar.gz"), ".gz");
  EXPECT_EQ(Stem("a/c.jpg"), "a/c");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("//"), "/");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(internal::CountChars("\xC3\xA4x"), 2u);
}

}  // namespace
}  // namespace vantorelm::takeout
