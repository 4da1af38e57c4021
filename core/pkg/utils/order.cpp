#include "core/pkg/utils/order.h"

#include <limits>

namespace vantorelm::utils {

Time ServiceEpoch() {
  static const Time epoch = Time::Unix(kServiceEpochUnix, 0, 0);
  return epoch;
}

int64_t CalculateOrder(const Time& t, int64_t low) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  __int128 d = (static_cast<__int128>(t.UnixSeconds()) - kServiceEpochUnix) * 1000000000 + t.Nanosecond();
  if (d > kMax) d = kMax;
  if (d < kMin) d = kMin;
  int64_t nanos = static_cast<int64_t>(d);
  // Whole seconds plus the remaining fraction in double precision, then
  // truncated: this is how the stored keys were made, rounding included.
  int64_t whole = nanos / 1000000000;
  int64_t rest = nanos % 1000000000;
  double seconds = static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
  int64_t s = static_cast<int64_t>(seconds);
  return static_cast<int64_t>(static_cast<uint64_t>(s) << 30) | low;
}

bool IsPrimaryKeyZero(int64_t key) { return (key & ((int64_t{1} << 30) - 1)) == 0; }

}  // namespace vantorelm::utils
