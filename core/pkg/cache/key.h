// Names of cached representation files: which folder and file one entry of the
// representation cache lives in.
//
// A `Key` is a plain value (type code, local media id, part, extension). The
// cache, the fetcher, the representation provider and the local media web
// service build keys; only the numbers and a checked extension ever reach a
// path, never a file name from metadata. Stateless; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::cache {

// Type codes; each has a folder of its own below the cache folder.
inline constexpr int64_t kType150sq = 10;      // "150sq"
inline constexpr int64_t kType250h = 20;       // "250h"
inline constexpr int64_t kType1920le = 30;     // "1920le"
inline constexpr int64_t kTypePlaylist = 40;   // "playlist"
inline constexpr int64_t kTypeChunk = 50;      // "chunk"
inline constexpr int64_t kTypeGeodata = 60;    // "geodata"
inline constexpr int64_t kTypeOrig = 70;       // "orig"
inline constexpr int64_t kTypeFace = 80;       // "face"
inline constexpr int64_t kTypeLiveOrig = 90;   // "live_orig"
inline constexpr int64_t kTypeLiveWeb = 100;   // "live_web"

// Every type code, in the order of their folders' creation where they are
// made at start.
inline constexpr std::array<int64_t, 10> kAllTypes = {kTypeOrig,   kTypeChunk, kTypeGeodata,  kTypePlaylist,
                                                      kType1920le, kType250h,  kType150sq,    kTypeFace,
                                                      kTypeLiveOrig, kTypeLiveWeb};

// Entries above this type are evictable; square thumbnails stay.
inline constexpr int64_t kMaxNonEvictableType = kType150sq;

// No part: a single-file entry.
inline constexpr int64_t kNoPart = -1;

// The longest extension a key may carry; longer ones are refused.
inline constexpr size_t kMaxExtensionLength = 16;

struct Key {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = kNoPart;
  std::string Extension;

  // The type's folder name; "unknown prefix for <type>" for a code outside
  // the table.
  utils::Result<std::string> Prefix() const;
  // "type:reference (part)", for log lines and error texts.
  std::string String() const;
  // The file name in its folder: "%06d.%s", or "%06d_%04d.%s" with a part.
  // Fails for an extension that is not short and alphanumeric (empty is
  // allowed), so a key can never name a file outside its folder.
  utils::Result<std::string> FileName() const;

  friend bool operator==(const Key&, const Key&) = default;
};

// The key of an original's copy: type 70, no part, and the extension of
// `file_name` (the text after the last "." behind the last "/"; empty when
// there is none).
Key NewOrigKey(int64_t reference, std::string_view file_name);

// The key of a representation of medium `reference`: "150sq" 10, "250h" 20,
// "1920le" 30, "orig" 70, "live_orig" 90 (all "webp", the originals and the
// live video too) and "live_web" 100 ("mp4"), no part. The representation
// provider, the thumbnail cache provider and the fetcher all name their files
// through it. Any other name fails with "unknown rep: <name>".
utils::Result<Key> KeyForRep(int64_t reference, std::string_view rep);

// The key's file below `cache_directory`, joined with "/" and normalised (no
// empty, "." or ".." elements). Fails like Prefix and FileName.
utils::Result<std::string> KeyPath(std::string_view cache_directory, const Key& key);

}  // namespace vantorelm::cache
