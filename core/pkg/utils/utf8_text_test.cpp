/*
 * Runs a table of inputs through `PrintableText` and checks that `IsValidUTF8` and `ToValidUTF8`
 * agree on valid and malformed text.
 */
#include "core/pkg/utils/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelm::utils {
namespace {

TEST(PrintableText, EscapesWhatCouldMoveTheTerminalOrIsNoUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Inputs with a NUL need an explicit length, since a string built from a bare literal would end
  // there. Literals such as `"\x9b" "2Jb"` are split because a hex escape takes every hex digit
  // that follows it, here the 2.
  const Case cases[] = {
      {"plain and accented text stays", "/photos/Café 2024/%d.jpg", "/photos/Café 2024/%d.jpg"},
      {"a line break can't start a forged line", "x.jpg\n✅ uploaded: /forged.jpg", "x.jpg\\n✅ uploaded: /forged.jpg"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 controls and DEL", std::string("a\x1b[2Jb\x7f\x01", 8), "a\\x1b[2Jb\\x7f\\x01"},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
      {"bytes that are no UTF-8", "bad\xff\xfe.jpg", "bad\\xff\\xfe.jpg"},
      {"a character cut in two", "caf\xc3", "caf\\xc3"},
      {"a C1 control (U+009B, the one-byte CSI)", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
      {"U+00A0 is printable", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"an escaped text is printed as it is", "x\\n\\xff", "x\\n\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.in), c.want) << c.name;
    EXPECT_EQ(PrintableText(PrintableText(c.in)), c.want) << c.name << " (twice)";
    EXPECT_TRUE(IsValidUTF8(PrintableText(c.in))) << c.name;
  }
}

TEST(IsValidUTF8, AgreesWithTheCleanedForm) {
  // The last two malformed entries encode U+D800, a surrogate, and U+110000, one past the Unicode
  // limit. Their lead bytes are acceptable, so only the narrowed second-byte range rejects them.
  const std::string texts[] = {"", "abc", "Café", "bad\xff\xfe", "caf\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "😀"};
  for (const std::string& text : texts) EXPECT_EQ(IsValidUTF8(text), ToValidUTF8(text) == text) << text;
}

}  // namespace
}  // namespace vantorelm::utils
