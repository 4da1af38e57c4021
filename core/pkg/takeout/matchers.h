// Pairing media files of a Google Takeout export with their JSON sidecars by
// name. The export does not always name a sidecar after its file: an extra
// part may stand before ".json", a duplicate's "(n)" may sit before or after
// the media extension, long names are cut, edited copies carry a suffix.
//
// Pure functions on "/"-separated text; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vantorelm::takeout {

// (name without its duplicate index, the index text): "IMG_1(2).jpg" gives
// ("IMG_1.jpg", "2"); a name without an "(n)" whose n is a decimal integer
// comes back whole with an empty index.
std::pair<std::string, std::string> GetFileIndex(std::string_view p);

// A matcher says whether the sidecar text `s` belongs to the media text `m`.
using Matcher = bool (*)(std::string_view s, std::string_view m);

// s without ".json" is m: "IMG_1.jpg.json" and "IMG_1.jpg".
bool matchFastTrack(std::string_view s, std::string_view m);
// Equal indexes, an extra part before ".json" dropped ("IMG_1.jpg.x.json"),
// and names cut to 46 characters by the export.
bool matchNormal(std::string_view s, std::string_view m);
// Equal indexes, the media name starting with the sidecar's ("IMG_1.jpg.json"
// and "IMG_1-edited.jpg").
bool matchEditedName(std::string_view s, std::string_view m);
// The media stem starting with the sidecar stem and fewer than 10 characters
// longer ("IMG_1.json" and "IMG_1 copy.jpg").
bool matchForgottenDuplicates(std::string_view s, std::string_view m);

// The matchers in the order they are tried.
inline constexpr Matcher kMatchers[] = {matchFastTrack, matchNormal, matchEditedName, matchForgottenDuplicates};

namespace internal {
// The part from the last "." after the last "/"; empty when there is none.
std::string_view Ext(std::string_view p);
// p without its extension.
std::string_view Stem(std::string_view p);
// The last element after trailing "/" are removed ("." for "", "/" for "//").
std::string_view Base(std::string_view p);
// Code points in UTF-8 text (a stray byte counts as one).
size_t CountChars(std::string_view p);
}  // namespace internal

}  // namespace vantorelm::takeout
