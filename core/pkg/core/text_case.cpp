/*
 * Changes letter case in UTF-8 text by decoding it into code points, altering those and encoding
 * them again. CodePoints and Utf8 are the two ends of that path, and TitleCase runs it whole. A
 * byte that fits no sequence travels marked with a high bit, so the case functions can pass it by
 * and Utf8 can put it back as one byte.
 */
#include "core/pkg/core/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace vantorelm::core {

namespace {

// Unicode character classes regardless of the process's locale.
locale_t Utf8Locale() {
  // Built once on first use and then kept. newlocale gives null when the system lacks this locale,
  // so callers test the result.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsWordChar(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t loc = Utf8Locale();
  // Without the locale, anything beyond ASCII counts as part of a word, so the r in "zürich" is
  // not taken for a new start.
  return loc ? iswalnum_l(static_cast<wint_t>(c), loc) != 0 : true;
}

char32_t ToUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  const locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Stray bytes are kept as the byte itself, not as a code point.
constexpr char32_t kRawByte = 0x80000000;

}  // namespace

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) ok = false;
      // Each continuation byte adds six bits: ü is C3 BC, so 0x03 shifted by 6 and joined with
      // 0x3C gives 0xFC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is given up; the bytes after it are tried again as possible starts.
      out.push_back(kRawByte | c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string Utf8(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t cp : code_points) {
    if (cp & kRawByte) {
      out += static_cast<char>(cp & 0xFF);
    } else {
      Append(out, cp);
    }
  }
  return out;
}

char32_t ToLower(char32_t c) {
  if (c & kRawByte) return c;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

std::string TitleCase(std::string_view text) {
  std::vector<char32_t> cps = CodePoints(text);
  bool start = true;
  for (char32_t& c : cps) {
    // The mark is tested first to keep raw bytes away from the locale calls; such a byte ends a
    // word.
    const bool word = !(c & kRawByte) && IsWordChar(c);
    if (word && start) c = ToUpper(c);
    start = !word;
  }
  return Utf8(cps);
}

}  // namespace vantorelm::core
