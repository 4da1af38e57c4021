/*
 * Implements the small value types that describe media to the rest of the core: hashing an item's
 * content, printing video metadata, and bounds-checked access to lists. The video description is
 * assembled from the String methods of its optional parts, with the name passed through a local
 * escaper so that control bytes in it cannot break the line layout. The list getters answer a bad
 * index with a neutral value instead of failing. Nothing here keeps shared state.
 */
#include "core/pkg/platform/platform.h"

#include <fmt/format.h>

#include "core/pkg/crypto/file.h"

namespace vantorelm::platform {

namespace {

// The quoted form of a name in the description: double quotes, with quotes,
// backslashes, control bytes and bytes that are not UTF-8 escaped.
std::string QuoteName(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    // The short escapes were handled above, so the control bytes left here take the hex form: 0x1b
    // becomes \x1b.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence is kept when it is well-formed UTF-8.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length test comes first so that a sequence cut off by the end of the string is rejected
    // before its missing bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // overlong, surrogates
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Below 0x90 after 0xf0 is overlong; 0x90 or more after 0xf4 lies beyond U+10FFFF.
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    // Just the lead byte is escaped, and scanning resumes at the next one: 0xe2 followed by "("
    // gives \xe2( and loses nothing.
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

utils::Result<ByteString> LocalMediaItem::Sha1() const { return crypto::Sha1HashFile(LocalReference); }

std::string GPSCoordinates::String() const { return fmt::format("lat={:f}, long={:f}", Latitude, Longitude); }

std::string DeviceInfo::String() const { return fmt::format("Model: {}, Maker: {}", Model, Maker); }

std::string VideoMetaData::String() const {
  std::string gps = GpsCoordinates ? GpsCoordinates->String() : "nil";
  std::string device = DeviceInfo ? DeviceInfo->String() : "nil";
  // Doubled braces print as single ones, and the arguments fill the placeholders by position, so
  // both lists must change together.
  return fmt::format(
      "VideoMetaData {{\n"
      "  Name: {}\n"
      "  Width: {}\n"
      "  Height: {}\n"
      "  DurationInSeconds: {:.2f}\n"
      "  Size: {} bytes\n"
      "  GpsCoordinates: {}\n"
      "  DeviceInfo: {}\n"
      "  Timestamp: {}\n"
      "  Codec: {}\n"
      "  BitsPerSecond: {}\n"
      "  Rotation: {}°\n"
      "  Fps: {:.2f}\n"
      "}}",
      QuoteName(Name), Width, Height, DurationInSeconds, Size, gps, device, Timestamp, Codec, BitsPerSecond,
      Rotation, Fps);
}

// A 1920x1080 video with rotation 90 gives 1080 here and 1920 as its height.
int64_t VideoMetaData::GetCorrectedWidth() const { return Rotation != 0 && Rotation != 180 ? Height : Width; }

int64_t VideoMetaData::GetCorrectedHeight() const { return Rotation != 0 && Rotation != 180 ? Width : Height; }

ResizeSetting* ResizeSettingList::Get(int64_t index) {
  // Negative values must be refused before the cast, which would turn them into huge offsets.
  if (index < 0 || index >= Size()) return nullptr;
  return &Items[static_cast<size_t>(index)];
}

const ResizeSetting* ResizeSettingList::Get(int64_t index) const {
  if (index < 0 || index >= Size()) return nullptr;
  return &Items[static_cast<size_t>(index)];
}

// A stored 0 looks the same as a bad index; compare with Size() to tell them apart.
int64_t IntegerList::Get(int64_t index) const {
  if (index < 0 || index >= Size()) return 0;
  return values_[static_cast<size_t>(index)];
}

IntegerList NewIntegerList(std::vector<int64_t> values) { return IntegerList(std::move(values)); }

}  // namespace vantorelm::platform
