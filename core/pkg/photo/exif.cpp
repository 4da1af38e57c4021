/*
 * Builds a photo's media record and its tag list from the metadata embedded in the original. For
 * the record, the entries are walked in file order into an ExifFields; capture time and position
 * are settled only after the walk, because they combine several entries. The platform then
 * supplies or replaces the pixel size and helps to settle the timestamp. Broken EXIF data only
 * leaves fields unset, while a failing source or platform call that the record needs is an error.
 * The tag functions share one routine that detects the format from the first bytes and then runs a
 * walk over a stream or a descriptor.
 */
#include "core/pkg/photo/exif.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/pkg/photo/metadata.h"
#include "core/pkg/utils/image_format.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/utils/timeutil.h"

namespace vantorelm::photo {

namespace {

// Text of nothing but white space gives an empty string. Without that early return, substr would
// be called with npos as its start and throw.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Trailing slashes are dropped first: "a/b/" gives "b", "///" gives "/", and a name without a
// slash comes back whole.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  // A slash was found, so a path of one character can only be the root.
  if (path.size() == 1) return "/";
  return std::string(path.substr(slash + 1));
}

// More than the format sniffer looks at.
constexpr std::size_t kFormatHeadBytes = 4096;

// Reads up to kMaxExifScanBytes of the original.
utils::Result<std::vector<std::uint8_t>> ReadHead(media::ReadCloserWithSize& in) {
  std::vector<std::uint8_t> data;
  const int64_t size = in.Size();
  // The size is only a hint for the allocation and is capped, so a huge stated size reserves no
  // more than the scan limit. Zero or a negative size just lets the vector grow.
  if (size > 0) data.reserve(static_cast<size_t>(std::min<int64_t>(size, kMaxExifScanBytes)));
  std::array<char, 64 * 1024> buf{};
  while (data.size() < kMaxExifScanBytes) {
    // The last request shrinks to what is left of the limit, so the data never grows past
    // kMaxExifScanBytes.
    const size_t want = std::min(buf.size(), kMaxExifScanBytes - data.size());
    auto n = in.Read(buf.data(), want);
    // A read error discards the bytes gathered so far. Short reads are fine: only a count of zero
    // ends the loop early.
    if (!n) return utils::Unexpected(n.error());
    if (*n == 0) break;
    data.insert(data.end(), buf.data(), buf.data() + *n);
  }
  return data;
}

// The first rational of a list as a 32-bit quotient (a zero denominator gives
// an infinite or NaN value, as the division does).
std::optional<float> FirstRational(const Value& v) {
  // An empty list, or a value that holds no rationals, gives nullopt, and the caller then leaves
  // its field alone.
  if (const auto* u = std::get_if<std::vector<URational>>(&v); u && !u->empty()) {
    return static_cast<float>(u->front().numerator) / static_cast<float>(u->front().denominator);
  }
  if (const auto* s = std::get_if<std::vector<SRational>>(&v); s && !s->empty()) {
    return static_cast<float>(s->front().numerator) / static_cast<float>(s->front().denominator);
  }
  return std::nullopt;
}

// The declared type and the held list must agree: 16-bit values for SHORT, 32-bit ones for LONG.
// Returning int64_t keeps even the largest 32-bit value positive.
std::optional<int64_t> FirstDimension(const Entry& e) {
  if (e.type == kTypeShort) {
    if (const auto* v = std::get_if<std::vector<std::uint16_t>>(&e.value); v && !v->empty()) return v->front();
  }
  if (e.type == kTypeLong) {
    if (const auto* v = std::get_if<std::vector<std::uint32_t>>(&e.value); v && !v->empty()) return v->front();
  }
  return std::nullopt;
}

// The pointer refers to the string inside the entry and is valid only as long as that entry. It is
// null for anything that is not text.
const std::string* Text(const Entry& e) {
  if (e.type == kTypeUndefined) return nullptr;  // a UserComment with its charset prefix is no text
  return std::get_if<std::string>(&e.value);
}

// degrees + minutes / 60 + seconds / 3600; absent unless complete.
std::optional<double> Coordinate(const std::string& ref, const std::vector<URational>& values) {
  if (ref.empty() || values.size() != 3) return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    parts[i] = static_cast<double>(values[i].numerator) / static_cast<double>(values[i].denominator);
  }
  // For example 33, 51, 30 with "S" gives 33 + 0.85 + 0.00833 = 33.85833, which the next line
  // turns into -33.85833.
  double v = parts[0] + parts[1] / 60 + parts[2] / 3600;
  if (ref.front() == 'S' || ref.front() == 'W') v = -v;
  return v;
}

// One candidate capture time, with whether its offset came from the file.
struct TimeCandidate {
  // The text as it stood in the file. CaptureTime compares it, because the same text read with two
  // offsets gives two different times.
  std::string date;
  bool own_offset = false;
  utils::Time time;
};

// What the walk over the EXIF entries gathers.
struct ExifFields {
  // 1 is EXIF's upright orientation, so a file without the tag keeps its width and height as they
  // are.
  std::uint16_t orientation = 1;
  // This and the device stay absent until a matching tag turns up, so the record can tell "no
  // data" from default values.
  std::optional<api::PhotoMetaData> photo;
  std::optional<api::DeviceInfo> device;
  std::optional<std::string> description;
  // Zero stands for "not found" and later makes the platform supply the size.
  int64_t width = 0;
  int64_t height = 0;
  std::vector<TimeCandidate> times;
  // Reference letters and values are separate entries that may come in either order, so they are
  // only combined after the walk.
  std::string lat_ref, lon_ref;
  std::vector<URational> lat, lon;
};

// Creates the record on first use, so calling this is itself the statement that photo data exists.
// Device below works the same way.
api::PhotoMetaData& Photo(ExifFields& f) {
  if (!f.photo) f.photo.emplace();
  return *f.photo;
}

api::DeviceInfo& Device(ExifFields& f) {
  if (!f.device) f.device.emplace();
  return *f.device;
}

// Sorts one entry into its field by name. A later entry of the same name replaces an earlier one,
// but a value of an unusable type leaves the field as it was.
void ReadEntry(const Entry& e, ExifFields& f) {
  const std::string& n = e.name;
  if (n == "Make" || n == "Model") {
    if (const auto* t = Text(e)) (n == "Make" ? Device(f).Maker : Device(f).Model) = Trim(*t);
  } else if (n == "FNumber" || n == "ExposureTime" || n == "FocalLength") {
    if (auto q = FirstRational(e.value)) {
      auto& p = Photo(f);
      (n == "FNumber" ? p.Aperture : n == "ExposureTime" ? p.ExposureTime : p.FocalLength) = *q;
    }
  } else if (n == "ISOSpeedRatings") {
    if (const auto* v = std::get_if<std::vector<std::uint16_t>>(&e.value); v && !v->empty()) {
      Photo(f).IsoSpeed = v->front();
    }
  } else if (n == "Orientation") {
    if (const auto* v = std::get_if<std::vector<std::uint16_t>>(&e.value);
        e.type == kTypeShort && v && !v->empty()) {
      f.orientation = v->front();
      // Called only for its effect: a file whose sole photo tag is the orientation still gets a
      // photo record. The orientation itself is not stored there.
      Photo(f);
    }
  } else if (n == "PixelXDimension" || n == "PixelYDimension") {
    if (auto d = FirstDimension(e)) (n == "PixelXDimension" ? f.width : f.height) = *d;
  } else if (n == "ImageDescription" || n == "UserComment") {
    // Both tags feed one field, so the last text that is not empty wins. The cut keeps it within
    // kMaxDescriptionBytes.
    if (const auto* t = Text(e); t && !t->empty()) f.description = CutAtCharacter(*t, kMaxDescriptionBytes);
  } else if (n == "GPSLatitudeRef" || n == "GPSLongitudeRef") {
    if (const auto* t = Text(e)) (n == "GPSLatitudeRef" ? f.lat_ref : f.lon_ref) = *t;
  } else if (n == "GPSLatitude" || n == "GPSLongitude") {
    if (const auto* v = std::get_if<std::vector<URational>>(&e.value); v && !v->empty()) {
      (n == "GPSLatitude" ? f.lat : f.lon) = *v;
    }
  }
}

// Date and offset are carried from entry to entry, since the offset may come after the date it
// belongs to. Until an offset is seen, dates are read as UTC.
void WalkExif(const std::vector<Entry>& entries, ExifFields& f) {
  auto log = utils::DefaultLogger();
  std::string date;
  std::string offset = "+00:00";
  bool own_offset = false;
  for (const Entry& e : entries) {
    ReadEntry(e, f);
    if (e.name == "DateTime" || e.name == "DateTimeOriginal") {
      if (const auto* t = Text(e)) date = *t;
    } else if (e.name == "OffsetTimeOriginal") {
      if (const auto* t = Text(e)) {
        offset = *t;
        own_offset = true;
      }
    }
    // Once a date is known, every further entry adds a candidate, not just the date tags. That is
    // how a late offset takes effect: "2024:07:01 12:00:00" is first recorded as 12:00 UTC and,
    // after "-05:00" arrives, again as 17:00 UTC. The repeats do not change which candidate is
    // earliest.
    if (date.empty()) continue;
    auto t = ParseExifTime(date, offset);
    if (!t) {
      log.Warn("error parsing exif timestamp", {{"err", t.error()}, {"dateTime", date}, {"offset", offset}});
      continue;
    }
    f.times.push_back({date, own_offset, *t});
  }
}

// The earliest candidate. A date read at "+00:00" only because its own offset
// had not come yet is no candidate once that offset is known: west of UTC it
// would otherwise win and shift the capture time by the offset.
std::optional<utils::Time> CaptureTime(const std::vector<TimeCandidate>& times) {
  std::optional<utils::Time> best;
  for (size_t i = 0; i < times.size(); ++i) {
    const TimeCandidate& c = times[i];
    bool superseded = false;
    if (!c.own_offset) {
      // Looking forward is enough: own_offset never goes back to false during the walk, so a
      // corrected reading always comes later. In the example of 12:00 at "-05:00", the 12:00 UTC
      // candidate is dropped here and 17:00 UTC remains.
      for (size_t j = i + 1; j < times.size() && !superseded; ++j) {
        superseded = times[j].own_offset && times[j].date == c.date;
      }
    }
    if (superseded) continue;
    // The strict comparison keeps the first of equal times. Without any candidate the result stays
    // empty.
    if (!best || c.time.Before(*best)) best = c.time;
  }
  return best;
}

// The length is tested before either character is read, so callers may pass any position near the
// end. `out` is written only on success. The casts are needed because isdigit is undefined for
// negative char values.
bool TwoDigits(std::string_view s, size_t at, int* out) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return false;
  }
  *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; ParseExifTime tests it before calling.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// The result is at most max_bytes long and may be shorter. With a limit of 2, "aé" (three bytes in
// UTF-8) is cut to "a", because the cut would fall inside the second character.
std::string CutAtCharacter(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that the
  // cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Reads the date by fixed columns up to the hour, which may have one or two digits; from there on
// the positions are relative to `at`. Both texts must match to their last character. A wrong form
// and an impossible value give different errors.
utils::Result<utils::Time> ParseExifTime(std::string_view date, std::string_view offset) {
  auto bad = [&] {
    return utils::Unexpected(
        utils::NewError(fmt::format("parsing time \"{} {}\": not of the form YYYY:MM:DD HH:MM:SS +HH:MM", date, offset)));
  };
  int y1, y2, mo, d, h, mi, s;
  // 18 is the shortest valid length: ten characters of date, a space and "9:05:07". The length
  // test comes first and makes the fixed positions after it valid to read.
  if (date.size() < 18 || !TwoDigits(date, 0, &y1) || !TwoDigits(date, 2, &y2) || date[4] != ':' ||
      !TwoDigits(date, 5, &mo) || date[7] != ':' || !TwoDigits(date, 8, &d) || date[10] != ' ') {
    return bad();
  }
  size_t at = 11;
  // A colon right after the first digit marks an hour of one digit.
  if (at < date.size() && std::isdigit(static_cast<unsigned char>(date[at])) && at + 1 < date.size() &&
      date[at + 1] == ':') {
    h = date[at] - '0';
    at += 1;
  } else if (!TwoDigits(date, at, &h)) {
    return bad();
  } else {
    at += 2;
  }
  // `at` now stands on the colon after the hour. The remaining ":MM:SS" is exactly six characters,
  // so trailing text such as fractions of a second is refused.
  if (at >= date.size() || date[at] != ':' || !TwoDigits(date, at + 1, &mi) || at + 3 >= date.size() ||
      date[at + 3] != ':' || !TwoDigits(date, at + 4, &s) || at + 6 != date.size()) {
    return bad();
  }
  int oh, om;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !TwoDigits(offset, 1, &oh) ||
      offset[3] != ':' || !TwoDigits(offset, 4, &om)) {
    return bad();
  }
  const int year = y1 * 100 + y2;
  // The order matters: DaysIn may only be called once the month is known to be in range. February
  // 29 passes only in leap years, and second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(year, mo) || h > 23 || mi > 59 || s > 59 || om > 59) {
    return utils::Unexpected(utils::NewError(fmt::format("parsing time \"{} {}\": value out of range", date, offset)));
  }
  // The sign covers hours and minutes alike: "-05:30" is -(18,000 + 1,800) = -19,800 seconds.
  const int offset_seconds = (offset[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return utils::Time::Date(year, mo, d, h, mi, s, 0, offset_seconds);
}

utils::Result<api::MediaMetaData> ExtractPhotoMetaData(const utils::ContextPtr& /*ctx*/,
                                                      const platform::LocalMediaItem& item, OriginalSource& source) {
  auto log = utils::DefaultLogger();
  auto reader = source.GetOriginalReader(item.LocalReference);
  if (!reader) return utils::Unexpected(utils::Errorf("failed to get original media reader: {}", reader.error()));

  ExifFields fields;
  {
    // A plain file is read through the descriptor the source checked, only
    // where its metadata lies; any other
    // stream (a zip entry) up to kMaxExifScanBytes.
    utils::Result<std::vector<Entry>> entries;
    if (const auto* file = dynamic_cast<const media::FileBacked*>(reader->get())) {
      // The descriptor still belongs to the reader, so Close has to wait until the entries have
      // been read.
      entries = ReadExifDescriptor(file->Fd());
    } else if (auto head = ReadHead(**reader)) {
      entries = ReadExif(*head);
    } else {
      entries = utils::Unexpected(head.error());
    }
    (void)(*reader)->Close();
    // Unreadable or missing EXIF data is no error: the record is built without it.
    if (entries) WalkExif(*entries, fields);
  }

  api::MediaMetaData md;
  md.Width = fields.width;
  md.Height = fields.height;
  md.Device = fields.device;
  md.Description = fields.description;
  // Without a candidate the timestamp keeps its default until EnforceTimestamp gets it below.
  if (auto t = CaptureTime(fields.times)) md.Timestamp = *t;
  // A position needs both halves: a lone longitude is no place on the equator.
  auto lon = Coordinate(fields.lon_ref, fields.lon);
  auto lat = Coordinate(fields.lat_ref, fields.lat);
  if (lon && lat) md.GpsCoords = api::GpsCoordinates{*lat, *lon};
  md.PhotoMetaData = fields.photo;
  // Orientations 5 to 8 include a quarter turn, so 4032 x 3024 with orientation 6 is shown as 3024
  // x 4032. This comes before the platform's size is taken over, which is used unswapped.
  if (fields.orientation >= 5 && fields.orientation <= 8) std::swap(md.Width, md.Height);
  log.Debug("extracted image dimensions from exif data",
            {{"item", item.Name}, {"width", md.Width}, {"height", md.Height}});

  platform::Platform& plat = source.GetPlatform();
  auto name = plat.Name();
  // If the platform cannot tell its name, it is treated as not being a desktop and is asked only
  // when a dimension is missing.
  const bool desktop = name && (*name == "desktop" || *name == "cli");
  const bool missing = md.Width <= 0 || md.Height <= 0;
  if (missing || desktop) {
    if (missing) {
      log.Warn("could not extract image dimensions from exif data, falling back to device platform",
               {{"item", item.Name}});
    }
    // On "desktop" and "cli" the platform is asked even when EXIF gave a size, and its failure is
    // then an error too.
    auto dims = plat.GetOriginalImageDimensions(item.LocalReference);
    if (!dims) {
      log.Error("could not get image dimensions from platform", {{"item", item.Name}, {"err", dims.error().message()}});
      return utils::Unexpected(utils::Errorf("could not get image dimensions from platform: {}", dims.error()));
    }
    // The size is replaced as a pair; if either value is not positive, the EXIF values stay.
    if (dims->Width > 0 && dims->Height > 0) {
      md.Width = dims->Width;
      md.Height = dims->Height;
    }
    log.Debug("extracted image dimensions from platform",
              {{"item", item.Name}, {"width", dims->Width}, {"height", dims->Height}});
  }

  md.Name = LastElement(item.Name);
  auto size = source.GetOriginalSize(item.LocalReference);
  if (!size) return utils::Unexpected(utils::Errorf("could not get file size: {}", size.error()));
  auto minutes = plat.GetCurrenUTCOffsetMinutes();
  if (!minutes) return utils::Unexpected(utils::Errorf("could not get file offset: {}", minutes.error()));
  // Runs whether or not EXIF gave a time; the date added, the item's name and the platform's UTC
  // offset are its other inputs.
  md.Timestamp = utils::EnforceTimestamp(md.Timestamp, item.DateAdded, item.Name, static_cast<int>(*minutes));
  md.FileSize = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*size) & 0xFFFFFFFFu);
  return md;
}

namespace {

using MetadataWalk = std::function<utils::Error(const WalkOptions&, const TagCallback&)>;

// The tags `walk` reports, once the first bytes of `head` name a format that
// has a metadata reader.
utils::Result<std::vector<std::string>> CollectTags(std::istream& head, const std::string& fallback,
                                                    const MetadataWalk& walk) {
  // The format shows in the first bytes; the rest is read only where the
  // metadata lies, since originals may be hundreds of megabytes.
  auto first = ReadPrefix(head, kFormatHeadBytes);
  if (!first) return utils::Unexpected(utils::Errorf("failed to detect format: {}", first.error()));
  std::istringstream first_in(std::move(*first));
  auto format = utils::DetectFormat(fallback, first_in);
  if (!format) return utils::Unexpected(utils::Errorf("failed to detect format: {}", format.error()));
  // Only success matters here, the mapped value is not used: a format without a metadata reader
  // ends the call before the walk.
  if (auto mapped = utils::MapImageFormatToImageMeta(*format); !mapped) return utils::Unexpected(mapped.error());

  std::vector<std::string> tags;
  WalkOptions options;  // EXIF of the first image directory, IPTC and XMP
  auto err = walk(options, [&](const Entry& e) {
    // Tags from both fields are appended in the order of the walk, without removing duplicates, so
    // a word present in both appears twice.
    if (e.name != "Subject" && e.name != "Keywords") return;
    if (const auto* list = std::get_if<std::vector<std::string>>(&e.value)) {
      for (const auto& t : *list) tags.push_back(Trim(t));
    } else if (const auto* text = std::get_if<std::string>(&e.value)) {
      // A single text is split at commas, whereas the items of a list are taken whole. "a, b,,c"
      // gives "a", "b", "" and "c", and an empty text gives one empty tag. `rest` points into the
      // entry, and Trim makes the copies that outlive it.
      std::string_view rest = *text;
      while (true) {
        const size_t comma = rest.find(',');
        tags.push_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  });
  // A failed walk discards the tags already collected.
  if (err) return utils::Unexpected(err);
  return tags;
}

}  // namespace

utils::Result<std::vector<std::string>> ExtractPhotoTags(std::istream& in, const std::string& fallback) {
  return CollectTags(in, fallback, [&](const WalkOptions& options, const TagCallback& on_tag) {
    return WalkMetadataStream(in, options, on_tag);
  });
}

utils::Result<std::vector<std::string>> ExtractPhotoTagsFile(const std::filesystem::path& path,
                                                             const std::string& fallback) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting when the path is a named pipe without a writer; it
    // makes no difference for regular files. An open interrupted by a signal is retried.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return utils::Unexpected(utils::Errorf("failed to open {}", path.string()));
  // The result is held until the descriptor is closed, so success and failure take the same way
  // out.
  auto tags = ExtractPhotoTagsDescriptor(fd, fallback);
  ::close(fd);
  return tags;
}

// The descriptor stays the caller's and is not closed here. pread reads from offset 0 whatever the
// current file position is, and does not move it.
utils::Result<std::vector<std::string>> ExtractPhotoTagsDescriptor(int fd, const std::string& fallback) {
  std::string first(kFormatHeadBytes, '\0');
  ssize_t got;
  do {
    got = ::pread(fd, first.data(), first.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return utils::Unexpected(utils::NewError(fmt::format("failed to read: {}", std::strerror(errno))));
  // Cuts the buffer to what was read; otherwise a short file would seem to continue with zero
  // bytes.
  first.resize(static_cast<std::size_t>(got));
  std::istringstream head(std::move(first));
  return CollectTags(head, fallback, [&](const WalkOptions& options, const TagCallback& on_tag) {
    return WalkMetadataDescriptor(fd, options, on_tag);
  });
}

}  // namespace vantorelm::photo
