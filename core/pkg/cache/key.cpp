/*
 * Turns cache keys into file paths, and builds keys from the name of a representation or of an
 * original file. KeyPath joins the cache folder, the type's folder from Prefix and the name from
 * FileName, then tidies the result as text without asking the disk. Only known types and
 * extensions of ASCII letters and digits get through, so a key can't lead out of its type folder.
 */
#include "core/pkg/cache/key.h"

#include <fmt/format.h>

#include <vector>

namespace vantorelm::cache {

namespace {

// An empty extension passes. The ranges are spelled out so that the result doesn't depend on the
// locale, as isalnum would.
bool SafeExtension(std::string_view ext) {
  if (ext.size() > kMaxExtensionLength) return false;
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Lexical cleaning of a slash-separated path; a leading "/" is kept.
std::string CleanSlashPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The "<=" gives an empty path, or the end after a final slash, one last empty segment, which is
  // dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // Takes back the last named segment, if there is one. At the root there is nothing above, so
      // "/../a" becomes "/a", while a relative "../../a" keeps both steps.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A path such as "a/.." cancels out completely and means the current folder.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

// These are folder names on disk, so changing one makes the entries already stored under it
// unreachable.
utils::Result<std::string> Key::Prefix() const {
  switch (Type) {
    case kType150sq: return "150sq";
    case kType250h: return "250h";
    case kType1920le: return "1920le";
    case kTypePlaylist: return "playlist";
    case kTypeChunk: return "chunk";
    case kTypeGeodata: return "geodata";
    case kTypeOrig: return "orig";
    case kTypeFace: return "face";
    case kTypeLiveOrig: return "live_orig";
    case kTypeLiveWeb: return "live_web";
    default: return utils::Unexpected(utils::Errorf("unknown prefix for {}", Type));
  }
}

std::string Key::String() const { return fmt::format("{}:{} ({})", Type, Reference, Part); }

utils::Result<std::string> Key::FileName() const {
  if (!SafeExtension(Extension)) {
    return utils::Unexpected(utils::Errorf("invalid extension \"{}\" for cache key {}", Extension, String()));
  }
  // The widths are minimums: 42 becomes 000042, and 1234567 keeps all its digits. DeleteParts
  // searches for this same pattern.
  if (Part == kNoPart) return fmt::format("{:06d}.{}", Reference, Extension);
  return fmt::format("{:06d}_{:04d}.{}", Reference, Part, Extension);
}

utils::Result<Key> KeyForRep(int64_t reference, std::string_view rep) {
  struct Entry {
    std::string_view rep;
    int64_t type;
    std::string_view extension;
  };
  static constexpr Entry kReps[] = {
      {"150sq", kType150sq, "webp"}, {"250h", kType250h, "webp"},         {"1920le", kType1920le, "webp"},
      {"orig", kTypeOrig, "webp"},   {"live_orig", kTypeLiveOrig, "webp"}, {"live_web", kTypeLiveWeb, "mp4"},
  };
  for (const Entry& e : kReps) {
    if (rep == e.rep) return Key{e.type, reference, kNoPart, std::string(e.extension)};
  }
  return utils::Unexpected(utils::NewError(fmt::format("unknown rep: {}", rep)));
}

Key NewOrigKey(int64_t reference, std::string_view file_name) {
  std::string ext;
  // Here i is one past the character looked at, so substr(i) starts right behind the dot. In
  // "x.tar.gz" the search stops with i = 6 and gives gz; for "trailing." i equals the length,
  // which is still valid and gives an empty string.
  for (size_t i = file_name.size(); i > 0; --i) {
    char c = file_name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      ext = std::string(file_name.substr(i));
      break;
    }
  }
  // The extension isn't checked here; a bad one makes FileName fail later.
  return Key{kTypeOrig, reference, kNoPart, ext};
}

utils::Result<std::string> KeyPath(std::string_view cache_directory, const Key& key) {
  auto prefix = key.Prefix();
  if (!prefix) return utils::Unexpected(prefix.error());
  auto name = key.FileName();
  if (!name) return utils::Unexpected(name.error());
  return CleanSlashPath(fmt::format("{}/{}/{}", cache_directory, *prefix, *name));
}

}  // namespace vantorelm::cache
