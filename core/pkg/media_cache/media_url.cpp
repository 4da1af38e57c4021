#include "core/pkg/media_cache/media_url.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/pkg/utils/strings.h"

namespace vantorelm::media_cache {
namespace {

using utils::Error;
using utils::Result;

// The longest playlist line read; longer ones fail the whole playlist.
constexpr size_t kMaxPlaylistLine = 64 * 1024;
// Progress is reported per step of this many bytes.
constexpr int64_t kReadStep = 512;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower-case scheme of an absolute address, empty when it has none.
std::string SchemeOf(std::string_view address) {
  size_t end = address.find("://");
  if (end == std::string_view::npos) return "";
  std::string scheme;
  for (char c : address.substr(0, end)) scheme += LowerAscii(c);
  return scheme;
}

// "scheme://authority" of an absolute address.
std::string_view OriginOf(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return {};
  size_t end = address.find_first_of("/?#", start + 3);
  return address.substr(0, end);
}

bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A playlist address must stay on the service: a path, never another host
// ("//host", "\\host" or an absolute address).
bool IsServicePath(std::string_view address) {
  if (address.empty() || address[0] != '/') return false;
  if (address.size() > 1 && (address[1] == '/' || address[1] == '\\')) return false;
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x21 || c == '\\') return false;
  }
  return true;
}

// Which redirect target a download may follow. Storage addresses are https;
// plain http is taken only while the service itself runs over http (local
// development). Whether the API key goes along is the API client's decision
// (its own origin only), not this one's.
bool MayFollow(std::string_view location, std::string_view api_base_url) {
  const std::string scheme = SchemeOf(location);
  return scheme == "https" || (scheme == "http" && SchemeOf(api_base_url) == "http");
}

std::string_view TextOf(const crypto::ByteString& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes all of `data` to `fd`, retrying short writes.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::NewError(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Keeps the body of a 200 answer whose announced length fits, reporting
// progress per complete step; the body of any other answer is dropped.
class BodyCollector {
 public:
  explicit BodyCollector(progress::Updater* updater) : updater_(updater) {}

  Error Head(int status, const utils::HttpHeaders& headers) {
    keep_ = status == 200;
    if (!keep_) return {};
    std::string_view length = utils::FindHttpHeader(headers, "Content-Length");
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (!IsDecimal(length) || ec != std::errc() || ptr != length.data() + length.size()) return {};
    if (n > kMaxDownloadBytes) {
      return utils::NewError(fmt::format("announced body of {} bytes is larger than {}", n, kMaxDownloadBytes));
    }
    length_ = n;
    body_.reserve(static_cast<size_t>(n));
    return {};
  }

  Error Add(std::string_view chunk) {
    if (!keep_) return {};
    // Without an announced length the answer fails afterwards; nothing of it
    // is kept beyond the limit meanwhile.
    if (static_cast<int64_t>(body_.size() + chunk.size()) > (length_ > 0 ? length_ : kMaxDownloadBytes)) {
      return utils::NewError("body is longer than announced");
    }
    body_.append(chunk);
    if (updater_ && length_ > 0) {
      // One report per complete step, as a reader of 512-byte blocks gives.
      while (reported_ + kReadStep <= static_cast<int64_t>(body_.size())) {
        reported_ += kReadStep;
        updater_->SetProgress(static_cast<double>(reported_) / static_cast<double>(length_));
      }
    }
    return {};
  }

  std::string Take() { return std::move(body_); }

 private:
  progress::Updater* updater_;
  bool keep_ = false;
  int64_t length_ = -1;
  int64_t reported_ = 0;
  std::string body_;
};

Result<utils::HttpResponse> Get(const utils::ContextPtr& ctx, const api::ApiHttpClient& client, std::string url,
                                BodyCollector& body) {
  utils::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.on_head = [&body](int status, const utils::HttpHeaders& headers) { return body.Head(status, headers); };
  return client.DoStream(ctx, request, [&body](std::string_view chunk) { return body.Add(chunk); });
}

Result<std::string> Open(std::string_view address, const std::string& sealed, crypto::ByteView media_key) {
  auto plain = crypto::Decrypt(crypto::AsBytes(sealed), media_key);
  if (!plain) {
    return utils::Unexpected(utils::Errorf("failed to decrypt {} (size {}): {}", address, sealed.size(), plain.error()));
  }
  return std::string(TextOf(*plain));
}

}  // namespace

Result<std::string> downloadFile(const utils::ContextPtr& ctx, const api::ApiHttpClient& client,
                                 std::string_view address, std::string_view api_base_url,
                                 progress::Updater* updater) {
  BodyCollector first(updater);
  auto response = Get(ctx, client, std::string(address), first);
  if (!response) return utils::Unexpected(response.error());
  BodyCollector hop_body(updater);
  BodyCollector* body = &first;

  if (response->status == 302) {
    std::string location(response->Header("Location"));
    if (location.starts_with('/') && !location.starts_with("//")) location = std::string(OriginOf(address)) + location;
    if (!MayFollow(location, api_base_url)) {
      return utils::Unexpected(utils::Errorf("failed to download {}: {}", address,
                                             utils::NewError(fmt::format("refused redirect to {:?}",
                                                                         utils::RedactUrl(location)))));
    }
    response = Get(ctx, client, location, hop_body);
    if (!response) return utils::Unexpected(utils::Errorf("failed to download {}: {}", address, response.error()));
    body = &hop_body;
  }
  if (response->status != 200) {
    return utils::Unexpected(utils::Errorf("failed to download {}: {}", address,
                                           utils::NewError(fmt::format("bad status code: {}", response->status))));
  }
  std::string_view length = response->Header("Content-Length");
  if (!IsDecimal(length)) {
    return utils::Unexpected(utils::Errorf("failed to parse Content-Length header: {}",
                                           utils::NewError(fmt::format("invalid length {:?}", length))));
  }
  return body->Take();
}

Result<std::string> DownloadMediaUrl(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                     uint64_t remote_id, std::string_view rep, crypto::ByteView media_key,
                                     progress::Updater* updater) {
  const std::string base = api_client.GetBaseUrl();
  const std::string address =
      fmt::format("{}/api/v1/media/url?id={}&rep={}", base, remote_id, api::EscapeQueryComponent(rep));
  auto sealed = downloadFile(ctx, *api_client.GetHttpClient(), address, base, updater);
  if (!sealed) return utils::Unexpected(sealed.error());
  return Open(address, *sealed, media_key);
}

Result<std::string> DownloadMediaUrlChunk(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                                          uint64_t remote_id, std::string_view rep, std::string_view chunk,
                                          crypto::ByteView media_key, progress::Updater* updater) {
  if (!IsDecimal(chunk)) return utils::Unexpected(utils::NewError(fmt::format("invalid chunk {:?}", chunk)));
  const std::string base = api_client.GetBaseUrl();
  const std::string address = fmt::format("{}/api/v1/media/url?id={}&rep={}&chunk={}", base, remote_id,
                                          api::EscapeQueryComponent(rep), chunk);
  auto sealed = downloadFile(ctx, *api_client.GetHttpClient(), address, base, updater);
  if (!sealed) return utils::Unexpected(sealed.error());
  return Open(address, *sealed, media_key);
}

Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist) {
  // The init segment's address: quoted as the format asks, or bare as some
  // writers put it. Another attribute may come first.
  static const RE2 kMapUri(R"re(^#EXT-X-MAP:(?:.*,)?\s*URI=(?:"([^"]*)"|([^",\s]*)))re");
  std::vector<std::string> urls;
  while (!playlist.empty()) {
    size_t nl = playlist.find('\n');
    std::string_view line = playlist.substr(0, nl);
    playlist = nl == std::string_view::npos ? std::string_view() : playlist.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMaxPlaylistLine) {
      return utils::Unexpected(utils::NewError(fmt::format("playlist line longer than {} bytes", kMaxPlaylistLine)));
    }
    line = utils::TrimSpace(line);
    if (line.size() >= 11 && line.starts_with("#EXT-X-MAP:")) {
      // Without its init segment no part of the video decodes: a map line
      // that names none is a broken playlist, not one to skip.
      std::string quoted, bare;
      if (!RE2::PartialMatch(line, kMapUri, &quoted, &bare) || (quoted.empty() && bare.empty())) {
        return utils::Unexpected(utils::NewError("playlist map line without a readable URI"));
      }
      urls.push_back(quoted.empty() ? std::move(bare) : std::move(quoted));
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    urls.emplace_back(line);
  }
  if (urls.empty()) return utils::Unexpected(utils::NewError("no chunk URLs found"));
  return urls;
}

Result<std::vector<std::string>> ParseServiceChunkUrls(std::string_view playlist) {
  auto urls = ParseChunkUrls(playlist);
  if (!urls) return urls;
  for (const std::string& url : *urls) {
    if (!IsServicePath(url)) {
      return utils::Unexpected(
          utils::NewError(fmt::format("{:?} is not a path on the service", utils::RedactUrl(url))));
    }
  }
  return urls;
}

Error AppendDecryptedParts(const utils::ContextPtr& ctx, const api::ApiClient& api_client,
                           const std::vector<std::string>& paths, crypto::ByteView media_key,
                           const PartSink& sink, progress::Updater* updater) {
  const std::string base = api_client.GetBaseUrl();
  auto http = api_client.GetHttpClient();
  crypto::ByteString plain;
  for (const std::string& path : paths) {
    // Progress starts again for every part.
    auto sealed = downloadFile(ctx, *http, base + path, base, updater);
    if (!sealed) return utils::Errorf("cannot download file: {}", sealed.error());
    if (Error err = crypto::DecryptInto(crypto::AsBytes(*sealed), media_key, plain)) {
      return utils::Errorf("cannot decrypt file: {}", err);
    }
    // The sealed copy goes before the next part arrives.
    std::string().swap(*sealed);
    if (Error err = sink(TextOf(plain))) return utils::Errorf("cannot write file: {}", err);
  }
  return {};
}

PartSink FileSink(int fd) {
  return [fd](std::string_view plain) { return WriteAll(fd, plain); };
}

}  // namespace vantorelm::media_cache
