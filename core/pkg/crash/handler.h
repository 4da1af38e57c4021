// Crash reports: faults and reported failures become JSON files in a crash
// folder, and all waiting reports are sent together to the service's crash
// endpoint and deleted once it accepts them.
//
// The core facade creates one `CrashHandler` at start-up (which sends what is
// waiting at once), keeps the account id in its context, points it to the
// chosen environment and runs its entry points and background threads through
// `Recover`, so that a fault becomes log lines and a report instead of
// std::terminate. Reports are sent at construction and after each capture, never
// on a timer; a report stays on disk until a send that includes it is answered
// with 2xx. Known secret shapes (API key, auth and access tokens, passwords,
// key settings) are masked before a report is written. Safe for concurrent use:
// the lock guards only the fields, never a file write or a request.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::crash {

inline constexpr size_t kMaxMessageBytes = 1000;
inline constexpr size_t kMaxStackTraceBytes = 16384;

struct CrashEvent {
  std::string id;  // random (version 4) UUID, canonical lower-case text
  utils::Time timestamp;
  std::string app_version;
  std::string device_info;
  std::string runtime;
  std::string message;
  std::string stack_trace;
  std::map<std::string, std::string> context;  // written with sorted keys
};

struct CrashEventsRequest {
  std::vector<CrashEvent> events;
};

// The report's JSON object (keys in the fixed order, no trailing newline).
std::string MarshalCrashEvent(const CrashEvent& event);
// {"events":[...]}: the upload body.
std::string MarshalCrashEventsRequest(const CrashEventsRequest& request);
// Reads one report back; unknown keys are ignored, keys match exactly first and
// then ignoring ASCII case. Fails on anything that is not such an object.
utils::Result<CrashEvent> UnmarshalCrashEvent(std::string_view json);
// "<unix milliseconds>_<uuid>.log".
std::string CrashLogFileName(const CrashEvent& event);
// A new random version-4 UUID in canonical form.
std::string NewUUID();
// `text` with the values of recognisable secrets replaced by "***": JSON members
// with text values and key=value pairs whose name utils::IsSecretMember knows,
// and X-API-KEY / Authorization header lines.
std::string MaskSecrets(std::string_view text);
// The stack of the calling thread, one frame per line.
std::string CurrentStackTrace();

class CrashHandler {
 public:
  CrashHandler(std::filesystem::path log_directory, std::string endpoint, std::string app_version,
               std::string device);
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  void SetContext(const std::string& key, const std::string& value);
  void ClearContext();
  // An empty address turns sending off.
  void SetEndpoint(std::string address);
  // On from construction.
  void SetSendCrashLogs(bool on);
  // Asked before every send (outside the handler's lock); nothing is sent
  // while it answers false. Reports are still written. Empty: no gate.
  void SetSendGate(std::function<bool()> gate);

  // Writes a report (message and stack cut to their limits) and tries to send
  // the waiting ones. Failures are only logged.
  void CaptureCrashWithTrace(std::string_view message, std::string_view stack_trace);
  // Writes the event to its file in the crash folder (atomically).
  utils::Error PersistCrashLog(const CrashEvent& event);
  // Sends every readable report in the crash folder in one request and deletes
  // them on a 2xx answer. Unreadable files are skipped and kept. Does nothing
  // (and succeeds) when sending is off or no endpoint is set.
  utils::Error SendWaitingReports();

  // Runs `work`; a fault escaping it is logged, captured as a report and goes
  // no further: Recover then returns the empty value of the work's result.
  template <typename F>
  auto Recover(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    try {
      return std::forward<F>(work)();
    } catch (...) {
      RecoverFault(std::current_exception());
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }
  // The recovery step for a fault already caught; an empty pointer does nothing.
  void RecoverFault(const std::exception_ptr& fault) noexcept;

  // Deletes every file in the crash folder; failures are ignored.
  void Clear();

  std::string AppVersion() const;
  std::string Device() const;
  std::string Runtime() const;
  const std::filesystem::path& log_directory() const { return log_directory_; }

 private:
  const std::filesystem::path log_directory_;
  mutable std::shared_mutex mutex_;
  std::string app_version_;
  std::string device_;
  std::string runtime_;
  std::string endpoint_;
  std::map<std::string, std::string> context_;
  bool send_crash_logs_ = true;
  std::function<bool()> send_gate_;
  utils::HttpClient client_;
};

// Creates the crash folder (0700, with parents) and the handler, then tries to
// send the waiting reports (a failure there is ignored); `send_gate` is in
// place before that first send. Fails with
// "could not create crash logs directory <folder>: <cause>".
utils::Result<std::unique_ptr<CrashHandler>> NewCrashHandler(const std::filesystem::path& folder,
                                                             const std::string& endpoint,
                                                             const std::string& app_version,
                                                             const std::string& device,
                                                             std::function<bool()> send_gate = {});

}  // namespace vantorelm::crash
