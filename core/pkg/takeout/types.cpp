/*
 * Turns the JSON text of an export into typed records and orders and names its catalogue entries.
 * Both decoders go through ParseObject, look members up with Member and read times with
 * TimestampText followed by ParseDecimal. The album decoder tolerates a timestamp it cannot parse,
 * while the sidecar decoder fails on one. Errors are returned as values, and the first one ends
 * the decoding.
 */
#include "core/pkg/takeout/types.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/pkg/platform/readers.h"

namespace vantorelm::takeout {

namespace {

using nlohmann::json;

// UTF-8 bytes, compared as they stand. The "e" after \xA9 is written \x65 because a hex escape
// takes in every hex digit that follows it, so "\xA9es" would be read as \xA9e and an "s".
constexpr std::array<std::string_view, 7> kAlbumMetadataNames = {
    "metadata.json",
    "m\xC3\xA9t\xD0\xB0\xD0\xB4onn\xC3\xA9\x65s.json",  // m, é, t, Cyrillic а and д, onnées.json
    "metadati.json",
    "metad\xC3\xA1ta.json",
    "Metadaten.json",
    "\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.json",
    "\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB8.json",
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member named `key`: the exact name first, then any letter case. Null
// counts as absent.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // An exact name holding null ends the search here, so a differently cased twin is not consulted.
  // The result points into `obj` and is valid only while that value lives.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFoldAscii(m.key(), key)) return m->is_null() ? nullptr : &*m;
  }
  return nullptr;
}

utils::Error TypeError(std::string_view key, std::string_view want) {
  return utils::NewError(fmt::format("decode {}: not {}", key, want));
}

// A time object's "timestamp" text; empty when absent.
utils::Result<std::string> TimestampText(const json& obj, std::string_view key) {
  if (!obj.is_object()) return utils::Unexpected(TypeError(key, "an object"));
  const json* ts = Member(obj, "timestamp");
  if (ts == nullptr) return std::string();
  if (!ts->is_string()) return utils::Unexpected(TypeError("timestamp", "a string"));
  return ts->get<std::string>();
}

// Parses a whole string as a signed 64-bit number. from_chars takes a minus sign but no plus, so
// one leading "+" is dropped first: "+15" gives 15. Empty text, trailing characters as in "15s"
// and values out of range give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t value = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

utils::Result<json> ParseObject(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests for.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return utils::Unexpected(utils::NewError("decode: not valid JSON"));
  if (!j.is_object()) return utils::Unexpected(utils::NewError("decode: not a JSON object"));
  return j;
}

// The first `limit` bytes of `s`, shortened further so that no UTF-8
// character is cut in two.
std::string CutUtf8(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the cut
  // would split a character, so it moves back to the lead byte. With limit 2000 and a two-byte
  // letter at 1999 and 2000, 1999 bytes remain.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

}  // namespace

// The archive is not compared, so equally named entries of two archives yield 0.
int FileInfo::Compare(const FileInfo& other) const {
  if (int c = fileName.compare(other.fileName); c != 0) return c < 0 ? -1 : 1;
  if (int c = filePath.compare(other.filePath); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

std::string FileInfo::FullPath() const { return platform::CleanPath(zipPath + "/" + filePath); }

bool IsAlbumMetadataFileName(std::string_view file_name) {
  for (std::string_view n : kAlbumMetadataNames) {
    if (file_name == n) return true;
  }
  return false;
}

utils::Result<AlbumInfo> ParseAlbumInfo(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return utils::Unexpected(j.error());
  AlbumInfo out;
  if (const json* title = Member(*j, "title")) {
    if (!title->is_string()) return utils::Unexpected(TypeError("title", "a string"));
    out.Name = title->get<std::string>();
  }
  if (const json* date = Member(*j, "date")) {
    auto ts = TimestampText(*date, "date");
    if (!ts) return utils::Unexpected(ts.error());
    // A missing timestamp arrives as empty text, which ParseDecimal rejects, so it takes the same
    // path as "yesterday" and leaves the time zero.
    if (auto secs = ParseDecimal(*ts); secs && *secs != 0) out.CreationTime = utils::Time::Unix(*secs).Local();
  }
  return out;
}

utils::Result<api::MediaMetaData> GetMetadataFromJson(platform::LocalMediaItem& item, std::istream& in) {
  std::string text;
  std::array<char, 16 * 1024> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides what is kept. The size is checked before appending, and exactly kMaxJsonBytes is
    // still accepted.
    const auto got = static_cast<size_t>(in.gcount());
    if (text.size() + got > kMaxJsonBytes) {
      return utils::Unexpected(utils::NewError(fmt::format("sidecar is larger than {} bytes", kMaxJsonBytes)));
    }
    text.append(chunk.data(), got);
  }
  if (in.bad()) return utils::Unexpected(utils::NewError("failed to read sidecar"));

  auto whole = ParseObject(text);
  if (!whole) return utils::Unexpected(whole.error());
  const json* sidecar = &*whole;
  // `sidecar` points into `whole`, which must outlive it. An "albumData" that is not an object is
  // ignored and the outer object is read.
  if (const json* inner = Member(*whole, "albumData"); inner != nullptr && inner->is_object()) sidecar = inner;

  api::MediaMetaData out;
  for (std::string_view key : {"photoTakenTime", "creationTime", "date"}) {
    const json* t = Member(*sidecar, key);
    // Only an absent or null member passes the turn to the next key. The first one present
    // decides: without a usable timestamp it fails the sidecar, even if a later key has a good
    // one. A "0" counts as a time here, unlike in an album file.
    if (t == nullptr) continue;
    auto ts = TimestampText(*t, key);
    if (!ts) return utils::Unexpected(ts.error());
    auto secs = ParseDecimal(*ts);
    if (!secs) return utils::Unexpected(utils::NewError(fmt::format("parse {} timestamp {:?}: not a decimal number", key, *ts)));
    out.Timestamp = utils::Time::Unix(*secs);
    break;
  }
  if (const json* geo = Member(*sidecar, "geoDataExif")) {
    if (!geo->is_object()) return utils::Unexpected(TypeError("geoDataExif", "an object"));
    api::GpsCoordinates c;
    for (auto [key, target] : {std::pair{"latitude", &c.Latitude}, std::pair{"longitude", &c.Longitude}}) {
      if (const json* v = Member(*geo, key)) {
        if (!v->is_number()) return utils::Unexpected(TypeError(key, "a number"));
        *target = v->get<double>();
      }
    }
    out.GpsCoords = c;
  }
  if (const json* desc = Member(*sidecar, "description")) {
    if (!desc->is_string()) return utils::Unexpected(TypeError("description", "a string"));
    std::string d = desc->get<std::string>();
    if (!d.empty()) out.Description = CutUtf8(std::move(d), kMaxDescriptionBytes);
  }
  if (const json* fav = Member(*sidecar, "favorited")) {
    if (!fav->is_boolean()) return utils::Unexpected(TypeError("favorited", "a boolean"));
    // Only ever sets the flag, so a like the item already has survives a false or absent member.
    // As no failure can follow, a rejected sidecar leaves the item unchanged.
    if (fav->get<bool>()) item.Liked = true;
  }
  return out;
}

}  // namespace vantorelm::takeout
