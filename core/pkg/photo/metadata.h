// Reading what a photo says about itself: its EXIF, IPTC and XMP metadata.
//
// The photo metadata extraction, the keyword indexer, the image-header probe and
// the motion-photo detection read originals through this package; it is a thin
// layer over libexiv2 that turns exiv2's data into plain values and its
// exceptions into errors. Input comes from a file path or from a buffer (for a
// stream, a bounded prefix read with ReadPrefix). Only JPEG, TIFF, PNG, WebP and
// HEIF/AVIF containers are parsed; other formats are refused. Paths are opened as
// plain files only (never as URLs), and XMP is parsed without fetching anything.
// Malformed metadata (cyclic directories, zero denominators, broken XMP) gives an
// error or leaves the value out, never a crash. All functions are safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::photo {

// Returned (as the cause) when the data holds no EXIF block.
extern const utils::Error kErrNoExif;  // "no exif data"

// A rational as stored: a zero denominator is kept as it is.
struct URational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const URational&, const URational&) = default;
};
struct SRational {
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  friend bool operator==(const SRational&, const SRational&) = default;
};

// A typed value. EXIF values by their type code: ASCII as text; BYTE, SBYTE and
// UNDEFINED as bytes; SHORT, LONG, SSHORT, SLONG, RATIONAL, SRATIONAL as lists;
// FLOAT and DOUBLE as a list of doubles. IPTC values and single XMP values are
// text; XMP arrays (bags, sequences) a list of texts; a language alternative is
// the text of its default language.
using Value = std::variant<std::monostate, std::string, std::vector<std::string>, std::vector<std::uint8_t>,
                           std::vector<std::uint16_t>, std::vector<std::uint32_t>, std::vector<std::int16_t>,
                           std::vector<std::int32_t>, std::vector<URational>, std::vector<SRational>,
                           std::vector<double>>;

// EXIF type codes of the standard.
inline constexpr std::uint16_t kTypeByte = 1;
inline constexpr std::uint16_t kTypeAscii = 2;
inline constexpr std::uint16_t kTypeShort = 3;
inline constexpr std::uint16_t kTypeLong = 4;
inline constexpr std::uint16_t kTypeRational = 5;
inline constexpr std::uint16_t kTypeUndefined = 7;
inline constexpr std::uint16_t kTypeSRational = 10;

enum class Source { kExif, kIptc, kXmp };

// One metadata entry. `name` is the standard's tag name ("DateTimeOriginal",
// "GPSLatitudeRef", "Keywords"); XMP property names start with a capital letter
// ("Subject", "Description"). `group` says where the entry lives: for EXIF
// "Image" (first image directory), "Photo" (EXIF directory), "GPSInfo", "Iop",
// "Thumbnail"; for IPTC the record ("Application2"); for XMP the namespace
// prefix ("dc"). `type` is the EXIF type code (0 for IPTC and XMP).
struct Entry {
  Source source = Source::kExif;
  std::string group;
  std::string name;
  std::uint16_t type = 0;
  Value value;
};

// Reads at most `max_bytes` from the current position of `in` (fewer at its
// end). A stream that fails other than by reaching its end is an error.
utils::Result<std::string> ReadPrefix(std::istream& in, std::size_t max_bytes);

// The EXIF entries of an image, in reading order: the first image directory's
// entries as stored, the EXIF, GPS and interoperability directories at their
// pointer entries, then the thumbnail directory. Maker notes are left out. No
// EXIF block gives an error wrapping kErrNoExif.
utils::Result<std::vector<Entry>> ReadExif(std::span<const std::uint8_t> data);
// From a plain file, opened without blocking; anything but a regular file fails.
utils::Result<std::vector<Entry>> ReadExifFile(const std::filesystem::path& path);
// From the regular file open at `fd`, mapped; the descriptor stays open.
utils::Result<std::vector<Entry>> ReadExifDescriptor(int fd);

// The EXIF entries of a bare EXIF block (a TIFF header with its directories,
// optionally preceded by "Exif\0\0"), as ReadExif lists them.
utils::Result<std::vector<Entry>> ParseExifBlock(std::span<const std::uint8_t> block);

struct WalkOptions {
  bool exif = true;
  bool iptc = true;
  bool xmp = true;
  // By default only the first image directory's EXIF tags are reported.
  bool all_exif_directories = false;
};

using TagCallback = std::function<void(const Entry&)>;
// Receives the raw XMP packet (the XML text) before its tags are reported.
using XmpPacketCallback = std::function<void(std::string_view packet)>;

// Reports every tag of the chosen sources to `on_tag`: EXIF first, then IPTC,
// then XMP, each in reading order; `on_xmp_packet` (may be empty) gets the raw
// packet, byte for byte as the file stores it. An image without metadata
// reports nothing and succeeds; unreadable image data is an error.
utils::Error WalkMetadata(std::span<const std::uint8_t> data, const WalkOptions& options,
                          const TagCallback& on_tag, const XmpPacketCallback& on_xmp_packet = {});
// As WalkMetadata, from a seekable stream read only where the metadata lies
// (a TIFF, whose directories may point anywhere, is read whole).
utils::Error WalkMetadataStream(std::istream& in, const WalkOptions& options, const TagCallback& on_tag,
                                const XmpPacketCallback& on_xmp_packet = {});
// As WalkMetadata, from a plain file (see ReadExifFile) or the regular file
// open at `fd`, mapped, so that only the pages holding metadata are loaded.
utils::Error WalkMetadataFile(const std::filesystem::path& path, const WalkOptions& options,
                              const TagCallback& on_tag, const XmpPacketCallback& on_xmp_packet = {});
utils::Error WalkMetadataDescriptor(int fd, const WalkOptions& options, const TagCallback& on_tag,
                                    const XmpPacketCallback& on_xmp_packet = {});

}  // namespace vantorelm::photo
