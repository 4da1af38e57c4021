#include "core/pkg/utils/utf8_text.h"

#include <cstddef>

namespace vantorelm::utils {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not begin one (overlong forms, surrogates and values above
// U+10FFFF are invalid, as for the protocol-buffer run time).
std::size_t ValidSequenceLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = ValidSequenceLength(text);
    if (n == 0) {
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = ValidSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    switch (c) {
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  };
  while (!text.empty()) {
    const std::size_t n = ValidSequenceLength(text);
    const auto first = static_cast<unsigned char>(text[0]);
    if (n == 0 || (n == 1 && (first < 0x20 || first == 0x7f))) {
      escape(first);
      text.remove_prefix(1);
      continue;
    }
    // C1 controls (U+0080..U+009F) move a terminal as the C0 ones do.
    if (n == 2 && first == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      escape(first);
      escape(static_cast<unsigned char>(text[1]));
      text.remove_prefix(2);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace vantorelm::utils
