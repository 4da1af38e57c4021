/*
 * Turns a fault into a masked JSON file in the crash folder and posts the waiting files as one
 * batch. A caught exception is made into text and a stack, then takes the same path as a reported
 * failure: copy the fields under the lock, mask, cut, write the file, then try to send. The sender
 * reads the folder afresh, so files are the only hand-over between capture and delivery, and a
 * report that can't be written isn't sent. The writing and reading functions therefore have to
 * agree on the JSON keys.
 */
#include "core/pkg/crash/handler.h"
#include "core/pkg/utils/strings.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/json_writer.h"
#include "core/pkg/utils/secrets.h"
#include "core/pkg/utils/recover.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::crash {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sending runs on the thread that captured the fault, and at start-up, so this limits how long
// either can be held up.
constexpr auto kSendTimeout = std::chrono::seconds(2);

// Used for both the file and the upload body, so the two have one shape. A member name that
// differs from the one in UnmarshalCrashEvent would lose its field when the report is read back.
void WriteEvent(utils::JsonWriter& w, const CrashEvent& e) {
  w.BeginObject()
      .Key("id").String(e.id)
      .Key("timestamp").String(e.timestamp.FormatRFC3339Nano())
      .Key("app_version").String(e.app_version)
      .Key("device_info").String(e.device_info)
      .Key("runtime").String(e.runtime)
      .Key("message").String(e.message)
      .Key("stack_trace").String(e.stack_trace)
      .Key("context").BeginObject();
  for (const auto& [k, v] : e.context) w.Key(k).String(v);
  w.EndObject().EndObject();
}

// The member named `key`: exact match first, then ignoring ASCII case.
const Json* Member(const Json& obj, std::string_view key) { return utils::FindJsonMember(obj, key); }

// A missing or null member succeeds and leaves `out` as it was; only a value of another type is an
// error.
utils::Error ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return utils::Errorf("field {} is not a string", key);
  out = v->get<std::string>();
  return {};
}

// Cuts at a byte count; a character cut in two is written as U+FFFD later.
std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

std::string Demangle(const char* frame) {
  // backtrace_symbols gives "binary(mangled+0x12) [0xaddr]".
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // With "app(_Z3foov+0x12) [0x1]" the parenthesis is at 3 and the plus at 11, so 7 characters are
  // demangled and the result is "app(foo()+0x12) [0x1]". With "app(+0x12)" there is no name
  // between them and the text is returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // A null buffer makes the call allocate with malloc, hence std::free below. A plain C name such
  // as main gives a non-zero status.
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) return text;
  std::string out = text.substr(0, open + 1) + name + text.substr(plus);
  std::free(name);
  return out;
}

// Group 1 is the name and group 2, where there is one, the separator; the masking code depends on
// this numbering. The value part of `json_member` steps over escaped characters, so an escaped
// quote doesn't end the match early.
struct Masker {
  // A JSON member with a text value; the value of a secret one becomes "***".
  RE2 json_member{R"re("([A-Za-z0-9_]+)"(\s*:\s*)"(?:[^"\\]|\\.)*")re"};
  // Header lines carrying credentials.
  RE2 header{R"re((?i)\b(X-API-KEY|X-Auth-Token|Authorization)([ \t]*:[ \t]*)[^\r\n]*)re"};
  // A key=value pair in a query, a form or log text.
  RE2 pair{R"re(\b([A-Za-z0-9_]+)=[^&\s"',;]*)re"};
};

const Masker& GetMasker() {
  static const Masker masker;
  return masker;
}

// Copies `text`; in each match of `re` whose group 1 names a secret member,
// what follows group `keep` is replaced with `mask`. Every group up to `keep`
// takes part in each match of `re`.
std::string MaskSecretMatches(std::string_view text, const RE2& re, int keep, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  // Matching from `pos` within the whole text, not on a cut-off rest, lets \b see the character
  // before `pos`. `groups` has room for the match and two groups, so `keep` can be at most 2.
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, keep + 1)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    if (utils::IsSecretMember(std::string_view(groups[1].data(), groups[1].size()))) {
      // The separator survives only if it lies within group `keep`. With keep 1, mask "=***" and
      // token as the only secret name, "token=abc&x=1" keeps bytes 0 to 4, adds the mask and goes
      // on at 9, giving "token=***&x=1".
      const size_t kept_end = static_cast<size_t>(groups[keep].data() - text.data()) + groups[keep].size();
      out.append(text.substr(start, kept_end - start));
      out.append(mask);
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end > start ? end : start + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string MarshalCrashEvent(const CrashEvent& event) {
  utils::JsonWriter w;
  WriteEvent(w, event);
  return w.Take();
}

std::string MarshalCrashEventsRequest(const CrashEventsRequest& request) {
  utils::JsonWriter w;
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : request.events) WriteEvent(w, e);
  w.EndArray().EndObject();
  return w.Take();
}

utils::Result<CrashEvent> UnmarshalCrashEvent(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return utils::Unexpected(utils::Errorf("invalid crash report: {}", e.what()));
  }
  if (!doc.is_object()) return utils::Unexpected(utils::NewError("invalid crash report: not an object"));
  CrashEvent e;
  std::string timestamp;
  // `timestamp` goes to a local string because it still needs parsing. Absent members pass, so
  // even {} reads as a valid report with empty fields.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"id", &e.id},           {"timestamp", &timestamp},    {"app_version", &e.app_version},
      {"device_info", &e.device_info}, {"runtime", &e.runtime}, {"message", &e.message},
      {"stack_trace", &e.stack_trace},
  };
  for (const auto& [key, out] : fields) {
    if (utils::Error err = ReadString(doc, key, *out)) {
      return utils::Unexpected(utils::Errorf("invalid crash report: {}", err));
    }
  }
  if (!timestamp.empty()) {
    auto t = utils::Time::ParseRFC3339(timestamp);
    if (!t) return utils::Unexpected(utils::Errorf("invalid crash report: {}", t.error()));
    e.timestamp = *t;
  }
  if (const Json* ctx = Member(doc, "context"); ctx && !ctx->is_null()) {
    if (!ctx->is_object()) return utils::Unexpected(utils::NewError("invalid crash report: context is not an object"));
    for (auto it = ctx->begin(); it != ctx->end(); ++it) {
      if (!it->is_string()) return utils::Unexpected(utils::NewError("invalid crash report: context value is not a string"));
      e.context[it.key()] = it->get<std::string>();
    }
  }
  return e;
}

std::string CrashLogFileName(const CrashEvent& event) {
  return fmt::format("{}_{}.log", event.timestamp.UnixMilli(), event.id);
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    // The system's random source is gone; a report id need not be secret, so
    // fall back to the library's default generator rather than drop the report.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xA7
  // in byte 6 turns into 0x47, and 0x12 in byte 8 into 0x92. The other 122 bits stay as drawn.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string MaskSecrets(std::string_view text) {
  const Masker& m = GetMasker();
  std::string out = MaskSecretMatches(text, m.json_member, 2, R"("***")");
  // Replaces up to the end of the line, so "Authorization: Bearer a=b" is already "Authorization:
  // ***" when pairs are searched. A value that is already *** comes out as *** again, so
  // RecoverFault can pass on masked text.
  RE2::GlobalReplace(&out, m.header, R"(\1\2***)");
  return MaskSecretMatches(out, m.pair, 1, "=***");
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    // Numbering starts at 0 for the caller. When the symbols can't be allocated, the bare
    // addresses are printed instead.
    out += fmt::format("#{} {}\n", i - 1, symbols ? Demangle(symbols[i]) : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  return out;
}

CrashHandler::CrashHandler(fs::path log_directory, std::string endpoint, std::string app_version,
                           std::string device)
    : log_directory_(std::move(log_directory)),
      app_version_(std::move(app_version)),
      device_(std::move(device)),
      endpoint_(std::move(endpoint)),
      client_(utils::HttpClientOptions{.timeout = kSendTimeout}) {
  utils::BuildInfo build = utils::GetBuildInfo();
  runtime_ = fmt::format("{}-{}: {}", build.OperatingSystem, build.Architecture, build.ToolchainVersion);
}

void CrashHandler::SetContext(const std::string& key, const std::string& value) {
  std::unique_lock lock(mutex_);
  context_[key] = value;
}

void CrashHandler::ClearContext() {
  std::unique_lock lock(mutex_);
  context_.clear();
}

void CrashHandler::SetEndpoint(std::string address) {
  std::unique_lock lock(mutex_);
  endpoint_ = std::move(address);
}

// Turns off delivery only; captures go on writing files, which the next permitted send picks up.
void CrashHandler::SetSendCrashLogs(bool on) {
  std::unique_lock lock(mutex_);
  send_crash_logs_ = on;
}

void CrashHandler::SetSendGate(std::function<bool()> gate) {
  std::unique_lock lock(mutex_);
  send_gate_ = std::move(gate);
}

std::string CrashHandler::AppVersion() const {
  std::shared_lock lock(mutex_);
  return app_version_;
}

std::string CrashHandler::Device() const {
  std::shared_lock lock(mutex_);
  return device_;
}

std::string CrashHandler::Runtime() const {
  std::shared_lock lock(mutex_);
  return runtime_;
}

void CrashHandler::CaptureCrashWithTrace(std::string_view message, std::string_view stack_trace) {
  const std::string masked_message = MaskSecrets(message);
  utils::DefaultLogger().Debug("capturing error: " + masked_message);
  CrashEvent event;
  {
    // A shared lock is enough because the fields are only read; masking and file work wait until
    // it is released.
    std::shared_lock lock(mutex_);
    event.id = NewUUID();
    event.timestamp = utils::Time::Now();
    event.app_version = app_version_;
    event.device_info = device_;
    event.runtime = runtime_;
    event.context = context_;
  }
  for (auto& [key, value] : event.context) value = MaskSecrets(value);
  event.message = Cut(masked_message, kMaxMessageBytes);
  // Masking comes before cutting. The other way round, the cut could take the closing quote from a
  // JSON value, and the pattern, which needs that quote, would leave the rest of the secret in the
  // report.
  event.stack_trace = Cut(MaskSecrets(stack_trace), kMaxStackTraceBytes);
  if (utils::Error err = PersistCrashLog(event)) utils::DefaultLogger().Error(err.message());
  if (utils::Error err = SendWaitingReports()) {
    utils::DefaultLogger().Debug("failed delivering crash logs: " + err.message());
  }
}

utils::Error CrashHandler::PersistCrashLog(const CrashEvent& event) {
  const fs::path path = log_directory_ / CrashLogFileName(event);
  auto file = utils::AtomicFile::Create(path, 0666);
  if (!file) return utils::Errorf("failed to create new crash log {}: {}", path.string(), file.error());
  if (utils::Error err = (*file)->Write(MarshalCrashEvent(event) + "\n")) {
    return utils::Errorf("failed to serialize new crash log {}: {}", path.string(), err);
  }
  if (utils::Error err = (*file)->Commit()) {
    return utils::Errorf("failed to serialize new crash log {}: {}", path.string(), err);
  }
  return {};
}

utils::Error CrashHandler::SendWaitingReports() {
  const utils::Logger log;
  std::string endpoint;
  bool send = false;
  std::function<bool()> gate;
  {
    // The settings are copied so that the gate and the request run unlocked; the gate may then
    // call this handler's setters without a deadlock.
    std::shared_lock lock(mutex_);
    endpoint = endpoint_;
    send = send_crash_logs_;
    gate = send_gate_;
  }
  // The gate is asked only when sending is on, and an empty one is skipped because calling it
  // would throw.
  if (send && gate) send = gate();
  if (!send) {
    log.Debug("not sending crash logs due to config");
    return {};
  }
  if (endpoint.empty()) {
    log.Debug("not sending crash logs due to missing endpoint");
    return {};
  }

  std::vector<fs::path> names;
  std::error_code ec;
  // The error code overload doesn't throw: a folder that can't be opened ends the loop at once,
  // and with no names the send counts as a success.
  for (fs::directory_iterator it(log_directory_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path());
  }
  // Directory order is unspecified. Sorting the paths first makes the stable sort below settle
  // equal timestamps by file name.
  std::sort(names.begin(), names.end());

  std::vector<std::pair<CrashEvent, fs::path>> kept;
  for (const auto& path : names) {
    std::error_code file_ec;
    if (!fs::is_regular_file(path, file_ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) continue;
    auto event = UnmarshalCrashEvent(content.str());
    if (!event) continue;
    kept.emplace_back(std::move(*event), path);
  }
  if (kept.empty()) return {};

  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first.timestamp < b.first.timestamp; });
  CrashEventsRequest request;
  for (const auto& [event, path] : kept) request.events.push_back(event);
  std::string body = MarshalCrashEventsRequest(request);

  log.Debug("trying to send crash logs: POST " + endpoint, {{"count", static_cast<int64_t>(kept.size())}});
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return utils::Errorf("creating request failed: unsupported address {}", utils::RedactUrl(endpoint));
  }
  auto response = client_.Do(utils::Context::Background(),
                             {.method = "POST",
                              .url = endpoint,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body)});
  if (!response) return utils::Errorf("sending crash reports failed: {}", response.error());
  if (response->status < 200 || response->status > 299) {
    return utils::Errorf("POST {} backend returned status {}", endpoint, response->status);
  }
  // Only files in this request are removed, so a report written since the folder was read waits
  // for the next send.
  for (const auto& [event, path] : kept) {
    log.Debug("cleanup crashlog at " + path.string());
    std::error_code rm_ec;
    fs::remove(path, rm_ec);  // a report sent twice is deleted twice: ignore
  }
  return {};
}

void CrashHandler::RecoverFault(const std::exception_ptr& fault) noexcept {
  if (!fault) return;
  // An exception leaving a noexcept function ends the process, so everything, logging included,
  // stays inside this block.
  try {
    // When called from Recover, the stack has been unwound to its catch, so the trace shows where
    // the fault was caught, not where it was thrown.
    const std::string stack = MaskSecrets(CurrentStackTrace());
    utils::Error err;
    try {
      // Rethrowing gives access to the type behind the pointer. utils::Error is tried first so
      // that its message is kept without the "panic: " prefix.
      std::rethrow_exception(fault);
    } catch (const utils::Error& e) {
      err = e;
    } catch (const std::exception& e) {
      err = utils::Errorf("panic: {}", e.what());
    } catch (const std::string& s) {
      err = utils::Errorf("panic: {}", s);
    } catch (const char* s) {
      err = utils::Errorf("panic: {}", s ? s : "");
    } catch (...) {
      err = utils::Errorf("panic: {}", utils::FaultText(fault));
    }
    const std::string text = MaskSecrets(err.message());
    const utils::Logger log;
    log.Error("recovering from panic", {{"err", text}});
    log.Error(stack);
    CaptureCrashWithTrace(text, stack);
  } catch (...) {
    // Recovery itself must never end the thread it protects.
  }
}

void CrashHandler::Clear() {
  std::error_code ec;
  // Not recursive: an empty subfolder is removed as well, while one with content stays and its
  // error is dropped.
  for (fs::directory_iterator it(log_directory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
  }
}

utils::Result<std::unique_ptr<CrashHandler>> NewCrashHandler(const fs::path& folder, const std::string& endpoint,
                                                             const std::string& app_version,
                                                             const std::string& device,
                                                             std::function<bool()> send_gate) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Covers a path that exists but is no directory, in case creation reports no error for it.
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return utils::Unexpected(
        utils::Errorf("could not create crash logs directory {}: {}", folder.string(), utils::NewError(ec.message())));
  }
  ::chmod(folder.c_str(), 0700);
  auto handler = std::make_unique<CrashHandler>(folder, endpoint, app_version, device);
  handler->SetSendGate(std::move(send_gate));
  (void)handler->SendWaitingReports();
  return handler;
}

}  // namespace vantorelm::crash
