/*
 * Finds out whether a published checksum list names a higher version than the running one.
 * CheckForUpdateComponent builds the folder address and lets fetchLatestVersion stream the list,
 * whose chunks go through Lines to be cut into lines and reduced to one best version. The same
 * comparison serves that reduction and the final decision, so both rank versions alike. Finish has
 * to follow the last chunk, before Best is read, or a last line without a newline would be missed.
 */
#include "core/pkg/core/update_check.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

namespace vantorelm::core {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// A plain decimal integer, else 0.
int64_t Part(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "1-rc1" yields 1 with the end
  // short of the text and counts as 0. An overflowing number sets ec and gives 0 as well.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '-') return 0;
  return v;
}

// Keeps the best version of the lines fed to it; the body arrives in chunks.
class Lines {
 public:
  // An unfinished line stays in line_ between calls, so a version split across two chunks is still
  // matched whole.
  utils::Error Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        Line();
        line_.clear();
        continue;
      }
      if (line_.size() >= kMaxLine) return utils::NewError("line too long");
      line_.push_back(c);
    }
    return {};
  }
  void Finish() {
    if (!line_.empty()) Line();
  }
  const std::string& Best() const { return best_; }

 private:
  void Line() {
    static const RE2 kPattern("vantorelm-.*?-(\\d+\\.\\d+\\.\\d+)");
    std::string found;
    if (!RE2::PartialMatch(line_, kPattern, &found)) return;
    // Compared as numbers, so 1.10.0 replaces 1.9.9; on a tie the one found first stays.
    if (best_.empty() || compareVersions(found, best_) == 1) best_ = found;
  }
  std::string line_;
  std::string best_;
};

}  // namespace

Version parseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    // With no dot left, substr takes the whole rest. "v1.4.2-rc1" gives 1, 4 and 0.
    parts[i] = Part(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

int compareVersions(std::string_view a, std::string_view b) {
  const Version x = parseVersion(a), y = parseVersion(b);
  for (auto [p, q] : {std::pair{x.major, y.major}, std::pair{x.minor, y.minor}, std::pair{x.patch, y.patch}}) {
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

utils::Result<std::string> fetchLatestVersion(const utils::ContextPtr& ctx, utils::HttpClient& client,
                                              const std::string& url) {
  utils::HttpRequest request;
  request.url = url;
  int status = 0;
  request.on_head = [&status](int s, const utils::HttpHeaders&) -> utils::Error {
    status = s;
    // Nothing of a refused list is read.
    return s == 200 ? utils::Error() : utils::NewError("not a list");
  };
  Lines lines;
  bool read_failed = false;
  auto answer = client.DoStream(ctx, request, [&](std::string_view chunk) {
    utils::Error err = lines.Feed(chunk);
    read_failed = static_cast<bool>(err);
    return err;
  });
  // Tested before the answer, because a refused head can turn the answer into an error too, and
  // "not a list" would then hide the HTTP status.
  if (status != 0 && status != 200) return utils::Unexpected(utils::Errorf("failed to fetch checksums: HTTP {}", status));
  if (!answer) {
    // Only an error from Feed gets this wording; other failures go back unchanged, so callers can
    // still recognise their type.
    if (read_failed) return utils::Unexpected(utils::Errorf("failed to read checksums: {}", answer.error()));
    return utils::Unexpected(answer.error());
  }
  // An empty body never reaches the head callback.
  if (answer->status != 200) return utils::Unexpected(utils::Errorf("failed to fetch checksums: HTTP {}", answer->status));
  lines.Finish();
  return lines.Best();
}

utils::Result<std::optional<UpdateInfo>> CheckForUpdateComponent(const utils::ContextPtr& ctx,
                                                                 const std::string& current,
                                                                 const std::string& component,
                                                                 std::string_view base_url) {
  if (current == "SNAPSHOT") return std::optional<UpdateInfo>();
  const std::string folder = fmt::format("{}/downloads/{}/", base_url, component == "cli" ? "cli" : "desktop");
  // The caller's context bounds the request; the client's own limit only
  // keeps a stalled site from holding a context that has none.
  utils::HttpClientOptions options;
  options.redirects = utils::RedirectPolicy::kFollow;
  utils::HttpClient client(options);
  auto latest = fetchLatestVersion(ctx, client, folder + "checksums.txt");
  if (!latest) return utils::Unexpected(latest.error());
  // A running version without numbers, such as "abc1234", parses as 0.0.0, so a listed 1.4.2 is
  // offered to it.
  if (latest->empty() || compareVersions(*latest, current) != 1) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{*latest, folder});
}

}  // namespace vantorelm::core
