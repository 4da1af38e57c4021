/*
 * Downloads geodata over HTTP and moves it to and from the cache folder. Get reports the status of
 * an answer as data and fails only when the exchange itself fails or the body is too large, so the
 * caller decides what a 404 means. ReadFile applies the same size limit to cached files, and
 * StoreFile writes them through an AtomicFile.
 */
#include "core/pkg/geocoding/fetch.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/pkg/utils/atomic_file.h"

namespace vantorelm::geocoding {

std::shared_ptr<utils::HttpClient> NewGeodataHttpClient() {
  utils::HttpClientOptions options;
  options.redirects = utils::RedirectPolicy::kFollow;
  // The stall limits below end a dead transfer; the whole exchange only needs
  // an outer bound for a slow but moving one.
  options.timeout = std::chrono::minutes(10);
  options.connect_timeout = std::chrono::seconds(15);
  options.low_speed_limit = 1024;
  options.low_speed_time = std::chrono::seconds(30);
  return std::make_shared<utils::HttpClient>(options);
}

// The loop leaves `i` at the first character that is no letter: "pt-BR" stops at 2 and leaves the
// region "BR", while "pt-" leaves an empty region and is refused. "native" needs its own check
// because six letters would otherwise pass.
bool IsValidLanguageCode(std::string_view code) {
  if (code == "native") return false;
  size_t i = 0;
  while (i < code.size() && std::isalpha(static_cast<unsigned char>(code[i]))) ++i;
  if (i < 2 || i > 8) return false;
  if (i == code.size()) return true;
  if (code[i] != '-' && code[i] != '_') return false;
  std::string_view region = code.substr(i + 1);
  if (region.size() < 2 || region.size() > 4) return false;
  for (char c : region) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace internal {

utils::Result<Download> Get(const utils::ContextPtr& ctx, utils::HttpClient& client, const std::string& url) {
  utils::HttpRequest request;
  request.url = url;
  Download out;
  size_t received = 0;
  // The status must be known before the first chunk arrives, since the body callback decides by it
  // whether to keep the bytes.
  request.on_head = [&](int status, const utils::HttpHeaders&) -> utils::Error {
    out.status = status;
    return {};
  };
  auto response = client.DoStream(ctx, request, [&](std::string_view chunk) -> utils::Error {
    // Only a 200 answer's body is kept; an error page is drained unread.
    if (out.status != 200) return {};
    received += chunk.size();
    // Checked before the append, so the body never grows past the limit: exactly 67108864 bytes
    // pass, one more fails.
    if (received > kMaxGeodataFileBytes) {
      return utils::NewError(fmt::format("geodata file larger than {} bytes", kMaxGeodataFileBytes));
    }
    out.body.append(chunk);
    return {};
  });
  if (!response) return utils::Unexpected(response.error());
  out.status = response->status;
  if (out.status != 200) out.body.clear();
  return out;
}

utils::Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file gets its own error, so a caller can tell a cache miss from a file that can't
    // be read.
    if (errno == ENOENT) return utils::Unexpected(utils::Errorf("{}: {}", path.string(), utils::kErrNotFound));
    return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the stream has failed, which must be caught before the casts to unsigned
  // types below.
  if (size < 0) return utils::Unexpected(utils::NewError(fmt::format("read {}: cannot tell its size", path.string())));
  // The size is checked before the buffer is allocated.
  if (static_cast<uint64_t>(size) > kMaxGeodataFileBytes) {
    return utils::Unexpected(utils::NewError(fmt::format("read {}: larger than {} bytes", path.string(),
                                                          kMaxGeodataFileBytes)));
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // A file that shrank after it was measured gives a short read and fails here, instead of
  // returning a tail of zero bytes.
  if (!in.read(bytes.data(), size)) {
    return utils::Unexpected(utils::NewError(fmt::format("read {}: {}", path.string(), std::strerror(errno))));
  }
  return bytes;
}

// The chmod also runs when the folder already exists, so its mode is reset to 0700 on each call.
// Parents created on the way keep the mode the umask gave them.
utils::Error CreateDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::NewError(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  // create_directories leaves the mode to the umask; the cells tell where the
  // user's photos were taken.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return utils::NewError(fmt::format("chmod {}: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

utils::Error StoreFile(const std::filesystem::path& path, std::string_view bytes) {
  auto file = utils::AtomicFile::Create(path, 0644);
  if (!file) return file.error();
  // Commit is reached only after the whole write succeeded.
  if (auto err = (*file)->Write(bytes)) return err;
  return (*file)->Commit();
}

}  // namespace internal

}  // namespace vantorelm::geocoding
