/*
 * Builds JSON text by appending to one string, with no document tree in between. Each writer call
 * first settles whether a comma is due, using a stack with one flag per open container and a
 * marker for a key that awaits its value. Strings and keys share one escaper, which replaces
 * invalid UTF-8. Begin and End calls must pair up, and in an object each value must follow its
 * key.
 */
#include "core/pkg/utils/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include <cassert>

namespace vantorelm::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not start one (overlong forms, surrogates and code points above
// U+10FFFF are invalid, as are truncated sequences).
size_t ValidSequenceLength(std::string_view s, uint32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  size_t n;
  // Bounds for the second byte only, narrowed below for four lead bytes: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    rune = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    rune = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    rune = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80, then 0x2028.
  rune = (rune << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = ValidSequenceLength(s.substr(i), rune);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the next one: a cut-off E2 80 at the end
      // gives two replacement characters.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators raw, but JavaScript before ES2019 treats them as line ends
    // inside string literals.
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

// A value after a key takes no comma, as the key already placed it. Otherwise the innermost flag,
// true while its container is empty, decides; at top level there is none. For {"a":1,"b":2} only
// the second key adds a comma.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Must run before the push, so that the comma and the flag change belong to the parent
  // container.
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  assert(!first_.empty() && !after_key_);
  // Uncovers the parent's flag, already false since the matching Begin call, so the next sibling
  // gets its comma.
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!first_.empty() && !after_key_);
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Float32(float value) {
  BeforeValue();
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out_ += "null";
  } else {
    // fmt prints a float (not its double widening) in shortest round-trip form.
    out_ += fmt::format("{}", value);
  }
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is not checked or escaped; it must be one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace vantorelm::utils
