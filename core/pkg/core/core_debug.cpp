// Diagnosis: the key/value listing of the core's state and the stored logs.
#include <fmt/format.h>

#include <stdexcept>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::core {

namespace {

// A platform answer the listing can't do without: its failure ends the
// listing as a fault.
template <typename T>
T Must(utils::Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("error getting {}: {}", what, r.error().message()));
  return std::move(*r);
}

// "hh:mm:ss.mmm" of a stored record time in the local time zone.
std::string LocalClock(int64_t unix_micro) {
  const utils::Time t = utils::Time::UnixMicro(unix_micro).Local();
  const utils::CivilTime c = t.Civil();
  return fmt::format("{:02}:{:02}:{:02}.{:03}", c.hour, c.minute, c.second, t.Nanosecond() / 1000000);
}

}  // namespace

std::vector<KeyValue> VantorelmCore::CoreStateListe() {
  return crash_handler_->Recover([&] {
    logger_.Debug("called CoreStateListe");
    const utils::ContextPtr ctx = utils::Context::Background();
    auto settings = repo_->GetAllSettings(ctx);
    if (!settings) logger_.Warn("error getting keyValues", {{"error", settings.error()}});

    platform::Platform& p = *system_interface_;
    const std::string name = Must(p.Name(), "platform name");
    const std::string version = Must(p.Version(), "platform version");
    const std::string device = Must(p.DeviceID(), "device id");
    const int64_t offset = Must(p.GetCurrenUTCOffsetMinutes(), "UTC offset");
    // The environment the API client was built for: "PROD" when none is stored.
    std::string env = account_service_->GetEnvironment(ctx);
    if (env.empty()) env = "PROD";

    std::vector<KeyValue> out = {
        {"connectionType", p.GetConnectionType()},
        {"env", env},
        {"cacheDir", cache_dir_},
        {"dataDir", data_dir_},
        {"platformName", name},
        {"platformVersion", version},
        {"deviceID", device},
        {"workerCount", std::to_string(worker_count_)},
        {"utcOffsetMinutes", std::to_string(offset)},
    };
    // The stored settings follow, except those holding keys or the API key,
    // then the sync folders.
    if (settings) {
      for (const db::Setting& s : *settings) {
        if (!db::IsSecretSetting(s.Key)) out.push_back({"setting: " + s.Key, s.Value});
      }
    }
    auto folders = repo_->GetSyncDirectories(ctx);
    if (!folders) {
      logger_.Warn("error getting sync directories", {{"error", folders.error()}});
    } else {
      out.push_back({"dir: sync", "true"});
      for (const db::SyncFolder& f : *folders) out.push_back({"dir: " + f.Directory, f.Enabled ? "true" : "false"});
    }
    return out;
  });
}

KeyValueList VantorelmCore::CoreState() { return KeyValueList(CoreStateListe()); }

utils::Result<LogList> VantorelmCore::GetLogs(int level) {
  return crash_handler_->Recover([&]() -> utils::Result<LogList> {
    logger_.Debug("called GetLogs");
    auto rows = repo_->GetLogs(utils::Context::Background(), level);
    if (!rows) return utils::Unexpected(utils::Errorf("error reading logs: {}", rows.error()));
    LogList out;
    for (const db::Log& r : *rows) {
      out.Add(LogMessage{LocalClock(r.Ts), static_cast<int>(r.Level), r.Message + " " + r.Attributes});
    }
    return out;
  });
}

}  // namespace vantorelm::core
