// Times read from outside text: RFC 3339 stamps of the service's records, dates
// in file names and the choice of an item's time. A parsed stamp prints and
// parses back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/timeutil.h"

namespace {

using vantorelm::utils::Time;

class FixedClock : public vantorelm::utils::Clock {
 public:
  Time Now() const override { return Time::Unix(1700000000, 0, 3600); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorelm::utils;
  if (size < 2) return 0;
  // The first two bytes give a UTC offset in minutes (about ±24 h), the rest is text.
  int offset_minutes = static_cast<int16_t>(data[0] | (data[1] << 8)) % 1440;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  if (auto t = Time::ParseRFC3339(text)) {
    auto back = Time::ParseRFC3339(t->FormatRFC3339Nano());
    if (!back || !back->Equal(*t) || back->OffsetSeconds() != t->OffsetSeconds()) __builtin_trap();
    (void)t->FormatRFC3339();
    (void)t->Civil();
    (void)t->Local();
  }
  if (auto t = ExtractTimeFromName(text)) {
    if (!IsValidTimestamp(*t) && t->Year() >= 1900) __builtin_trap();
  }
  FixedClock clock;
  (void)EnforceTimestamp(Time(), text, text, offset_minutes, clock);
  (void)EnforceTimestamp(Time::Unix(0), text, "", offset_minutes, clock);
  return 0;
}
