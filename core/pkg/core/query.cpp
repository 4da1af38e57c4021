#include "core/pkg/core/query.h"

#include <fmt/format.h>

#include <cmath>

namespace vantorelm::core {

std::string formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto minutes = static_cast<int64_t>(std::trunc(seconds)) / 60;
  // The minutes come from the whole seconds; rounding the remainder can reach
  // 60 in the last half second of a minute, which then reads as the next one.
  auto rest = static_cast<int64_t>(std::round(seconds - static_cast<double>(minutes * 60)));
  int64_t shown_minutes = minutes;
  if (rest >= 60) {
    shown_minutes += rest / 60;
    rest %= 60;
  }
  return fmt::format("{:02d}:{:02d}", shown_minutes, rest);
}

utils::Result<MediaItem> mapMedium(const i18n::Translations& translations, const std::string& url,
                                   int64_t account_id, const db::Medium& row) {
  MediaItem item;
  if (row.Type == 1) {
    auto meta = row.GetMetaData();
    if (!meta) return utils::Unexpected(utils::Errorf("failed to get video metadata id: {}: {}", row.ID, meta.error()));
    if (*meta && (*meta)->VideoMetaData) {
      item.Duration = formatDuration(static_cast<double>((*meta)->VideoMetaData->DurationInSeconds));
    }
  }
  if (row.Ts) {
    auto month = translations.FormatMonth(row.Ts->Month());
    if (month) item.GridGroup = fmt::format("{} {}", *month, row.Ts->Year());
    item.Timestamp = row.Ts->FormatRFC3339Nano();
  }
  item.Id = row.ID;
  item.Type = static_cast<int>(row.Type);
  item.Url = url;
  item.Order = row.SortOrder;
  item.State = static_cast<int>(row.State);
  item.ErrorMessage = row.ErrorMessage.value_or("");
  item.ErrorCount = static_cast<int>(row.ErrorCount);
  item.Name = row.FileName;
  item.Liked = row.Liked == 1;
  item.Hidden = row.Hidden == 1;
  item.Size = row.LocalSize.value_or(0);
  item.LocalReference = row.LocalReference.value_or("");
  item.OwnedByMe = !row.OwnerID || *row.OwnerID == account_id;
  return item;
}

}  // namespace vantorelm::core
