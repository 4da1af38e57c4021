// The detail panel of a media item: ready-made, translated texts.
#include "core/pkg/core/metadata.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

// The separator goes in only once `out` holds text, so a single part stands alone and an empty
// list gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

// "45s", "1m30s", "1h0m0s": whole seconds.
std::string FormatDuration(float seconds) {
  // The cast cuts the fraction off instead of rounding: 95.7 becomes 95 and reads "1m35s", and 0.5
  // reads "0s".
  const int64_t total = static_cast<int64_t>(seconds);
  const int64_t h = total / 3600;
  const int64_t m = (total % 3600) / 60;
  const int64_t s = total % 60;
  // The largest unit present decides the form, and the smaller units then appear even at zero, so
  // 3600 gives "1h0m0s".
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// "UTC+02:00", "UTC-05:30", "UTC+00:00".
std::string FormatZone(const utils::Time& t) {
  // The sign is taken from the whole offset and the digits from its absolute value, since division
  // and remainder of a negative number would each carry their own minus. An offset of -19800
  // seconds gives 330 minutes, hence "UTC-05:30".
  const int offset = t.OffsetSeconds();
  const int minutes = std::abs(offset) / 60;
  return fmt::format("UTC{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Date, weekday, time and zone of `t`, read at its own offset.
void FillTimes(MediaMetaData& out, const utils::Time& t, const i18n::Translations& translations) {
  out.TimeZone = FormatZone(t);
  out.Date = translations.FormatDate(t);
  out.Time = translations.FormatTime(t);
  // A weekday without a translation leaves the field empty; the other three texts are still set.
  auto weekday = translations.FormatWeekday(t.Weekday());
  out.WeekDay = weekday ? *weekday : "";
}

std::string CaptureDetails(const api::MediaMetaData& md) {
  std::vector<std::string> parts;
  // The photo record is tested first, so an item with both records, such as a live photo, shows
  // only its photo values.
  if (md.PhotoMetaData) {
    const api::PhotoMetaData& p = *md.PhotoMetaData;
    // Zero stands for a value that was not recorded, and its part is left out. For the exposure
    // time the test also keeps `formatExposure` from dividing by zero.
    if (p.Aperture > 0) parts.push_back(fmt::format("ƒ/{:.1f}", p.Aperture));
    if (p.ExposureTime > 0) parts.push_back(formatExposure(p.ExposureTime));
    if (p.FocalLength > 0) parts.push_back(fmt::format("{:.1f} mm", p.FocalLength));
    if (p.IsoSpeed > 0) parts.push_back(fmt::format("ISO {}", p.IsoSpeed));
  } else if (md.VideoMetaData) {
    const api::VideoMetaData& v = *md.VideoMetaData;
    if (v.Fps > 0) parts.push_back(fmt::format("{:.1f} fps", v.Fps));
    if (v.DurationInSeconds > 0) parts.push_back(FormatDuration(v.DurationInSeconds));
  }
  return Join(parts);
}

}  // namespace

std::string formatExposure(float t) {
  if (t >= 1) return fmt::format("{:.1f} s", t);
  // The reciprocal is rounded to a whole number: 0.004 gives "1/250 s", 0.3 gives 3.33 and so "1/3
  // s", and 0.8 gives 1.25 and so "1/1 s".
  const float inverse = 1.0f / t;
  return fmt::format("1/{} s", static_cast<int64_t>(std::round(inverse)));
}

MediaMetaData ConvertApiMetaData(const api::MediaMetaData& md, const i18n::Translations& translations) {
  MediaMetaData out;
  out.CaptureDetails = CaptureDetails(md);
  if (md.Device) out.Camera = md.Device->Maker + " " + md.Device->Model;
  FillTimes(out, md.Timestamp, translations);
  if (md.GpsCoords) out.GPSCoordinates = GPSCoordinates{md.GpsCoords->Latitude, md.GpsCoords->Longitude};
  out.SizeBytes = md.FileSize;
  out.SizeHuman = translations.FormatBytes(md.FileSize);
  out.Dimensions = fmt::format("{}x{}", md.Width, md.Height);
  out.Name = md.Name;
  return out;
}

std::optional<MediaMetaData> VantorelmCore::GetMetaData(int64_t id) {
  return Guard(
      "GetMetaData",
      [&]() -> std::optional<MediaMetaData> {
        // The inner lambda keeps two outcomes apart: an error result for a failed platform lookup,
        // and a successful but empty optional when there is nothing to show.
        auto out = utils::MeasureDurationR(logger_, "GetMetaData", [&]() -> utils::Result<std::optional<MediaMetaData>> {
          auto medium = repo_->FindMediaById(Bg(), id);
          if (!medium) return std::optional<MediaMetaData>();
          // A zero-length blob (rows added without metadata) holds nothing to
          // show; decoding it would give a panel of default values.
          if (medium->MetaData && !medium->MetaData->empty()) {
            // Both a failed decode and a decode without a record fall through to the local file
            // instead of ending the call.
            if (auto md = medium->GetMetaData(); md && *md) return ConvertApiMetaData(**md, *translations_);
          }
          // No usable stored metadata: what the platform knows of the file.
          if (!medium->LocalReference) return std::optional<MediaMetaData>();
          auto item = system_interface_->LocalMediaItem(*medium->LocalReference);
          if (!item) {
            logger_.Error("failed to fetch local item for metadata", {{"localReference", *medium->LocalReference}});
            return utils::Unexpected(item.error());
          }
          MediaMetaData panel;
          // A date that does not parse leaves date, time, weekday and zone at their defaults,
          // while size, name and camera are still filled in.
          if (auto added = utils::Time::ParseRFC3339(item->DateAdded)) FillTimes(panel, *added, *translations_);
          panel.SizeBytes = item->Size;
          panel.SizeHuman = translations_->FormatBytes(item->Size);
          panel.Name = item->Name;
          // Unknown dimensions stay empty here, unlike the "0x0" that `ConvertApiMetaData` writes
          // for stored metadata.
          if (item->Width > 0 && item->Height > 0) panel.Dimensions = fmt::format("{}x{}", item->Width, item->Height);
          panel.Camera = item->Camera;
          return std::optional<MediaMetaData>(std::move(panel));
        });
        // The error and the empty optional merge here: the caller sees no panel either way, and
        // only the log tells them apart.
        return out ? *out : std::nullopt;
      },
      {{"id", id}});
}

}  // namespace vantorelm::core
