/*
 * Decides by name alone whether a sidecar belongs to a media file. The matchers peel extensions,
 * extra parts and duplicate indexes off the names and compare what is left, for equality or as a
 * prefix. No function keeps state, and a view returned by Ext or Stem points into its argument,
 * which must outlive it.
 */
#include "core/pkg/takeout/matchers.h"

#include <charconv>

#include "core/pkg/platform/formats.h"
#include "core/pkg/platform/platform.h"

namespace vantorelm::takeout {

namespace internal {

std::string_view Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    const char c = p[i - 1];
    // A dot in a folder name is no extension: "a.b/c" ends here with none.
    if (c == '/') return {};
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

std::string_view Stem(std::string_view p) { return p.substr(0, p.size() - Ext(p).size()); }

std::string_view Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

size_t CountChars(std::string_view p) {
  size_t n = 0;
  for (unsigned char c : p) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace internal

namespace {

using internal::Base;
using internal::CountChars;
using internal::Ext;
using internal::Stem;

// Byte length of the first `chars` code points of p (all of p when shorter).
size_t PrefixBytes(std::string_view p, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return p.size();
}

// p without its last code point.
std::string_view DropLastChar(std::string_view p) {
  if (p.empty()) return p;
  size_t i = p.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) --i;
  return p.substr(0, i);
}

bool IsDecimal(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Too many digits for long long fail here, so such parentheses remain part of the name.
  return ec == std::errc() && end == t.data() + t.size();
}

bool Above1(size_t pos) { return pos != std::string::npos && pos > 1; }

}  // namespace

std::pair<std::string, std::string> GetFileIndex(std::string_view p) {
  const size_t open = p.rfind('(');
  const size_t close = p.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string_view index = p.substr(open + 1, close - open - 1);
    if (IsDecimal(index)) {
      std::string rest(p.substr(0, open));
      rest += p.substr(close + 1);
      return {std::move(rest), std::string(index)};
    }
  }
  return {std::string(p), std::string()};
}

bool matchFastTrack(std::string_view s, std::string_view m) { return Stem(s) == m; }

bool matchNormal(std::string_view s, std::string_view m) {
  auto [s1, si] = GetFileIndex(s);
  auto [m1, mi] = GetFileIndex(m);
  if (si != mi) return false;
  std::string t = s1;
  const size_t last = t.rfind('.');
  // For "a/IMG_1.jpg.extra(1).json" the index is gone by now; cutting from the second-last dot to
  // the last leaves "a/IMG_1.jpg.json", whose stem equals the media name.
  if (Above1(last)) {
    const size_t before = last == 0 ? std::string::npos : t.rfind('.', last - 1);
    if (Above1(before)) t.erase(before, last - before);
  }
  t.resize(Stem(t).size());
  if (t == m1) return true;
  const std::string_view b = Base(m1);
  if (b.size() <= 46) return false;
  // Only the base names are compared here, so the folders may differ.
  if (CountChars(b) > 46) return b.substr(0, PrefixBytes(b, 46)) == Stem(Base(t));
  // More than 46 bytes in at most 46 characters: 24 two-byte letters plus ".jpg" are 52 bytes, and
  // the sidecar is expected to hold 23 of the letters.
  return t == DropLastChar(Stem(m1));
}

bool matchEditedName(std::string_view s, std::string_view m) {
  auto [s1, si] = GetFileIndex(s);
  auto [m1, mi] = GetFileIndex(m);
  if (si != mi) return false;
  std::string_view t = Stem(s1);
  if (const size_t dot = t.rfind('.'); Above1(dot)) t = t.substr(0, dot);
  std::string_view target = m1;
  // "a/IMG_1.jpg.extra.json" still leaves "a/IMG_1.jpg" at this point, so both sides lose their
  // extension before the prefix test.
  if (!Ext(t).empty() && platform::MediaType(t) != platform::kTypeUnknown) {
    t = Stem(t);
    target = Stem(m1);
  }
  return target.starts_with(t);
}

bool matchForgottenDuplicates(std::string_view s, std::string_view m) {
  const std::string_view t = Stem(s);
  const std::string_view u = Stem(m);
  // The prefix test must come first: it makes u at least as long as t, so the unsigned difference
  // can't wrap. From "a/IMG_1" to "a/IMG_1 copy 123" is 9 and passes; one digit more is 10 and
  // fails.
  return u.starts_with(t) && CountChars(u) - CountChars(t) < 10;
}

}  // namespace vantorelm::takeout
