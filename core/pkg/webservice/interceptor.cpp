/*
 * Answers local HTTP requests for HLS playlists, video segments, images and face thumbnails. A
 * playlist or media request first turns the remote id of the query into a stored medium, then
 * tries the cache under that medium's local ID, and downloads and stores the content only on a
 * miss while not offline. Playlists are cached as fetched and rewritten for each answer, so the
 * segment addresses a player follows lead back here with the token attached. Cached media is
 * streamed from an open reader that the response owns until it ends, while fresh downloads are
 * sent from memory. Face thumbnails skip this cache and are read from a file the thumbnail
 * provider names.
 */
#include "core/pkg/webservice/interceptor.h"

#include <fmt/format.h>
#include <httplib.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/pkg/db/repo.h"
#include "core/pkg/media_cache/media_url.h"
#include "core/pkg/utils/image_format.h"

namespace vantorelm::webservice {

namespace {

using utils::Error;

// The longest segment duration taken from a playlist.
constexpr double kMaxSegmentSeconds = 24 * 60 * 60;

// Compiled once for the process; RE2 objects are safe for concurrent use.
const RE2& ExtinfPattern() {
  // A line with a title after the comma does not match, so its duration is not counted.
  static const RE2 re(R"((?m)^#EXTINF:([0-9.]+),\s*$)");
  return re;
}
const RE2& TargetDurationPattern() {
  static const RE2 re(R"((?m)^#EXT-X-TARGETDURATION:\d+\s*$)");
  return re;
}
const RE2& ChunkPattern() {
  // The group lets the rewrite put the matched text back as \1 and append to it; the greedy digits
  // make "&chunk=12" match whole, not as "&chunk=1".
  static const RE2 re(R"((&chunk=[0-9]+))");
  return re;
}

// A decimal number of the whole text, else 0.
int64_t ParseId(std::string_view text) {
  // "12x", "+12" and the empty text all give 0, while "-5" gives -5. Callers look the 0 up like
  // any other id.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without moving `pos` forward, so the loop
  // would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search goes on in the source text behind the hit, never in the output, so a replacement
    // that itself contains `from` (a base address plus "/api/v1") is not replaced again.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string Param(const httplib::Request& req, const char* name) {
  // An absent parameter and an empty one look the same to the callers.
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// These keys take the local medium ID, not the remote id of the request, and none of them includes
// the requested `rep`.
cache::Key PlaylistKey(int64_t id) { return cache::Key{cache::kTypePlaylist, id, cache::kNoPart, "m3u8"}; }
cache::Key ChunkKey(int64_t id, int64_t chunk) { return cache::Key{cache::kTypeChunk, id, chunk, "m4s"}; }
cache::Key ImageKey(int64_t id) { return cache::Key{cache::kType1920le, id, cache::kNoPart, "webp"}; }

uint64_t RemoteIdOf(const db::Medium& m) {
  // A missing remote id, and one that isn't wholly an unsigned decimal number, both become 0.
  if (!m.RemoteID) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(m.RemoteID->data(), m.RemoteID->data() + m.RemoteID->size(), v);
  if (ec != std::errc() || end != m.RemoteID->data() + m.RemoteID->size()) return 0;
  return v;
}

crypto::ByteView KeyOf(const db::Medium& m) {
  // The view is built over the medium's own key bytes, so the medium has to stay alive while it is
  // used; no key gives an empty view.
  return m.Key ? crypto::ByteView(m.Key->data(), m.Key->size()) : crypto::ByteView();
}

// How many leading bytes decide an image's type.
constexpr size_t kSniffHead = 512;

// Answers with an open cache entry, read as the client takes it. `head` holds
// the entry's first bytes, already read.
void StreamEntry(httplib::Response& res, std::shared_ptr<media::ReadCloserWithSize> reader, std::string head,
                 int64_t size, const std::string& content_type, const utils::Logger& logger) {
  struct State {
    std::shared_ptr<media::ReadCloserWithSize> reader;
    std::string head;
    size_t position = 0;  // bytes of the entry handed out so far, head included
    std::string buf;      // one read's worth, kept between calls
  };
  // The body is sent after the handler has returned, so everything the callbacks need lives in a
  // shared state that both lambdas hold.
  auto state = std::make_shared<State>(State{std::move(reader), std::move(head), 0, {}});
  res.set_content_provider(
      static_cast<size_t>(size), content_type,
      [state](size_t offset, size_t length, httplib::DataSink& sink) {
        // Calls in sequence always find the two equal. For a range from byte 600, the first call
        // has offset 600 and position 0: the reader is reset, 600 bytes are read and dropped, and
        // sending starts there.
        if (offset != state->position) {
          // A range request: start over and skip to the asked offset.
          if (state->reader->Reset()) return false;
          // After the reset the reader delivers the first bytes itself; keeping `head` would send
          // them twice when the offset lies inside it.
          state->head.clear();
          state->position = 0;
          std::string skip(64 * 1024, '\0');
          while (state->position < offset) {
            auto n = state->reader->Read(skip.data(), std::min(skip.size(), offset - state->position));
            // The entry ended before the asked offset; returning false aborts the response.
            if (!n || *n == 0) return false;
            state->position += *n;
          }
        }
        // The reader already stands behind `head`, so these bytes must go out before the next
        // read. One call may send less than `length`; the library calls again with the advanced
        // offset.
        if (state->position < state->head.size()) {
          const size_t n = std::min(length, state->head.size() - state->position);
          if (!sink.write(state->head.data() + state->position, n)) return false;
          state->position += n;
          return true;
        }
        // Allocated on the first real read, then reused, so memory per response stays at 256 KiB
        // however large the entry is.
        if (state->buf.empty()) state->buf.resize(256 * 1024);
        auto n = state->reader->Read(state->buf.data(), std::min(length, state->buf.size()));
        // The response length was announced from the entry's size, so an early end can't pass as a
        // finished body.
        if (!n || *n == 0) return false;
        if (!sink.write(state->buf.data(), *n)) return false;
        state->position += *n;
        return true;
      },
      [state, logger](bool success) {
        // `success` is false when the transfer broke off, for example because the client left. The
        // reader is closed either way, since no one else does so once it was handed over.
        if (!success) logger.Error("failed to write cached media response");
        (void)state->reader->Close();
      });
}

// Reads up to `limit` leading bytes of an entry.
utils::Result<std::string> ReadHead(media::ReadCloserWithSize& reader, size_t limit) {
  // One read may return less than asked, hence the loop; it stops at the limit or at the end, so a
  // 300-byte entry gives a 300-byte head. The reader is left just behind these bytes, which is
  // what StreamEntry expects.
  std::string head(limit, '\0');
  size_t filled = 0;
  while (filled < limit) {
    auto n = reader.Read(head.data() + filled, limit - filled);
    if (!n) return utils::Unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  head.resize(filled);
  return head;
}

}  // namespace

std::string normalizeHLSPlaylist(std::string_view playlist) {
  // `input` is a cursor that each match moves forward; `duration` points into the playlist, so
  // nothing is copied.
  re2::StringPiece input(playlist.data(), playlist.size());
  re2::StringPiece duration;
  bool any = false;
  double max = 0;
  while (RE2::FindAndConsume(&input, ExtinfPattern(), &duration)) {
    any = true;
    double v = 0;
    auto [end, ec] = std::from_chars(duration.data(), duration.data() + duration.size(), v);
    // The pattern also lets through text such as "1.2.3"; parsing stops at the second dot, and the
    // line is skipped rather than counted as 1.2.
    if (ec != std::errc() || end != duration.data() + duration.size()) continue;
    // The playlist is written by whoever uploaded the video: a duration past
    // a day is no segment's and would not fit the whole number written below.
    if (!std::isfinite(v) || v > kMaxSegmentSeconds) continue;
    if (v > max) max = v;
  }
  std::string out(playlist);
  if (!any || !(max > 0)) return out;
  // Rounding up keeps the target at or above the longest segment counted: durations of 4.0 and
  // 6.006 give 7.
  RE2::GlobalReplace(&out, TargetDurationPattern(),
                     fmt::format("#EXT-X-TARGETDURATION:{}", static_cast<int64_t>(std::ceil(max))));
  return out;
}

std::string RewritePlaylist(std::string_view playlist, std::string_view api_base_url, std::string_view base_url,
                            std::string_view token) {
  std::string text;
  // The empty check matters because an empty text is found in any playlist; this branch would then
  // replace nothing and the "/api/v1" fallback would be missed.
  if (!api_base_url.empty() && playlist.find(api_base_url) != std::string_view::npos) {
    text = ReplaceAll(playlist, api_base_url, base_url);
  } else {
    // Covers playlists with relative addresses: "/api/v1/x" becomes the local base address
    // followed by "/api/v1/x".
    text = ReplaceAll(playlist, "/api/v1", std::string(base_url) + "/api/v1");
  }
  // The token is letters and digits only, so it can't act as a rewrite
  // directive.
  RE2::GlobalReplace(&text, ChunkPattern(), "\\1&token=" + std::string(token));
  return normalizeHLSPlaylist(text);
}

std::string ImageContentType(std::string_view head) {
  // The shared detector goes first; when it fails, the name stays empty and the signature checks
  // below decide.
  std::istringstream in{std::string(head)};
  auto format = utils::DetectFormat("", in);
  const std::string name = format ? *format : "";
  if (name == "jpeg") return "image/jpeg";
  if (name == "png") return "image/png";
  if (name == "tiff") return "image/tiff";
  if (name == "heic") return "image/heic";
  if (name == "webp") return "image/webp";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the box type and 8 to 11 the major brand, so "ftyp" followed by "avif" is
  // AVIF. The size check comes first because `substr` throws when it starts past the end.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    const std::string_view brand = head.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "mif1" ||
        brand == "msf1") {
      return "image/heic";
    }
  }
  return "image/webp";
}

MediaInterceptor::MediaInterceptor(db::Repo& repo, const api::ApiClient& api_client, cache::Cache& cache,
                                   const SecurityHandler& security, media_cache::ThumbnailProvider* thumbnails,
                                   std::function<std::string()> get_connection_type, utils::Logger logger,
                                   std::string base_url, utils::ContextPtr ctx)
    : repo_(repo),
      api_client_(api_client),
      cache_(cache),
      security_(security),
      thumbnails_(thumbnails),
      get_connection_type_(std::move(get_connection_type)),
      logger_(std::move(logger)),
      base_url_(std::move(base_url)),
      ctx_(std::move(ctx)) {}

// Asked anew on each call, so a changed connection type counts from the next cache miss on.
// Without a callback the service is taken to be online.
bool MediaInterceptor::Offline() const { return get_connection_type_ && get_connection_type_() == "offline"; }

void MediaInterceptor::Playlist(const httplib::Request& req, httplib::Response& res) const {
  // The request target carries the access token, which must not reach the log.
  logger_.Debug("interceptor playlist-request", {{"url", StripToken(req.target)}});
  const int64_t server_id = ParseId(Param(req, "id"));
  auto medium = repo_.FindMediaByRemoteId(ctx_, server_id);
  if (!medium) {
    WriteError(res, 404, "media not found");
    return;
  }
  std::string rep = Param(req, "rep");
  // Without a `rep`, a medium with a nonzero format asks for "1920le", any other for "orig".
  if (rep.empty()) rep = medium->Format != 0 ? "1920le" : "orig";
  logger_.Debug("Media item format:", {{"format", medium->Format}, {"rep", rep}});

  // The cached playlist belongs to the medium alone, whatever representation
  // was asked for.
  const cache::Key key = PlaylistKey(medium->ID);
  bool hit = false;
  std::string playlist;
  if (auto cached = cache::GetByteSlice(cache_, key)) {
    hit = true;
    playlist = std::move(*cached);
    logger_.Debug("💾 cache-hit HLS playlist", {{"mediaID", server_id}});
  } else {
    // A cache that fails to read is logged and then treated as a miss, so the playlist can still
    // be fetched.
    if (!utils::Is(cached.error(), utils::kErrNotFound)) logger_.Error(cached.error().message());
    if (Offline()) {
      WriteError(res, 500, kErrOfflineNotCached);
      return;
    }
    logger_.Debug("🌐 cache-miss HLS playlist", {{"mediaID", server_id}});
    auto fetched = api_client_.GetHLSRep(ctx_, server_id, rep);
    if (!fetched) {
      logger_.Error(fetched.error().message());
      WriteError(res, 500, fetched.error().message());
      return;
    }
    playlist = std::move(*fetched);
    // The playlist is stored before rewriting, because the local port and token belong to this run
    // and would be stale in a later one. A failed store is only logged; the client still gets its
    // answer.
    if (Error err = cache::PutByteSlice(cache_, playlist, key)) logger_.Error(err.message());
  }
  logger_.Debug("playlist: " + playlist);
  const std::string text = RewritePlaylist(playlist, api_client_.GetBaseUrl(), base_url_, security_.Secret());
  res.set_header("X-Cache-Hit", hit ? "true" : "false");
  res.set_content(text, "application/vnd.apple.mpegurl");
}

void MediaInterceptor::MediaDataContent(const httplib::Request& req, httplib::Response& res) const {
  logger_.Debug("interceptor mediaDataContent-request", {{"url", StripToken(req.target)}});
  const std::string id_text = Param(req, "id");
  const int64_t server_id = ParseId(id_text);
  auto medium = repo_.FindMediaByRemoteId(ctx_, server_id);
  if (!medium) {
    logger_.Error("media not found for", {{"id", id_text}});
    WriteError(res, 404, "No media found");
    return;
  }
  const std::string rep = Param(req, "rep");
  const std::string chunk = Param(req, "chunk");

  // A `chunk` parameter alone decides between a video segment and an image; the medium's format is
  // not consulted.
  if (!chunk.empty()) {
    int64_t number = 0;
    // The whole text must be a number: "12a" is answered with 400 as invalid syntax,
    // "9223372036854775808" as out of range.
    auto [end, ec] = std::from_chars(chunk.data(), chunk.data() + chunk.size(), number);
    if (ec != std::errc() || end != chunk.data() + chunk.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      Error err = utils::Errorf("invalid mediaDataContent id {}: {}", chunk,
                                utils::NewError(fmt::format("parsing \"{}\": {}", chunk, why)));
      logger_.Error(err.message());
      WriteError(res, 400, err.message());
      return;
    }
    const cache::Key key = ChunkKey(medium->ID, number);
    if (auto entry = cache_.Get(key)) {
      logger_.Debug("💾 cache-hit", {{"rep", rep}, {"chunk", chunk}, {"mediaID", server_id}});
      std::shared_ptr<media::ReadCloserWithSize> reader(std::move(*entry));
      // Read before the call below, since `reader` is moved away in that call and argument
      // evaluation has no fixed order.
      const int64_t size = reader->Size();
      res.set_header("X-Cache-Hit", "true");
      StreamEntry(res, std::move(reader), "", size < 0 ? 0 : size, "video/mp4", logger_);
      return;
    } else if (!utils::Is(entry.error(), utils::kErrNotFound)) {
      logger_.Error(entry.error().message());
    }
    logger_.Debug("🌐 cache-miss", {{"rep", rep}, {"chunk", chunk}, {"mediaID", server_id}});
    if (Offline()) {
      WriteError(res, 500, kErrOfflineNotCached);
      return;
    }
    auto bytes = media_cache::DownloadMediaUrlChunk(ctx_, api_client_, RemoteIdOf(*medium), rep, chunk, KeyOf(*medium));
    if (!bytes) {
      logger_.Error(bytes.error().message());
      WriteError(res, 500, bytes.error().message());
      return;
    }
    // Must come before the bytes are moved into the response.
    if (Error err = cache::PutByteSlice(cache_, *bytes, key)) logger_.Error(err.message());
    res.set_header("X-Cache-Hit", "false");
    res.set_content(std::move(*bytes), "video/mp4");
    return;
  }

  // An image: always the large preview, whatever `rep` says.
  const cache::Key key = ImageKey(medium->ID);
  if (cache_.Has(key)) {
    logger_.Debug("💾 cache-hit", {{"rep", rep}, {"mediaID", server_id}});
    auto entry = cache_.Get(key);
    // Unlike the segment branch, an entry that was reported present but can't be opened ends in
    // 500, not in a download.
    if (!entry) {
      logger_.Error(entry.error().message());
      WriteError(res, 500, entry.error().message());
      return;
    }
    std::shared_ptr<media::ReadCloserWithSize> reader(std::move(*entry));
    auto head = ReadHead(*reader, kSniffHead);
    // StreamEntry has not taken over the reader yet, so this path closes it itself.
    if (!head) {
      (void)reader->Close();
      logger_.Error(head.error().message());
      WriteError(res, 500, head.error().message());
      return;
    }
    const int64_t size = reader->Size();
    // A preview stored from a local original keeps the original's format:
    // the type is read from the bytes, not assumed.
    const std::string type = ImageContentType(*head);
    res.set_header("X-Cache-Hit", "true");
    StreamEntry(res, std::move(reader), std::move(*head), size < 0 ? 0 : size, type, logger_);
    return;
  }
  logger_.Debug("🌐 cache-miss", {{"rep", rep}, {"mediaID", server_id}});
  if (Offline()) {
    WriteError(res, 500, kErrOfflineNotCached);
    return;
  }
  // Asks for the same representation that the cache key names, so the stored entry matches its
  // key.
  auto bytes = media_cache::DownloadMediaUrl(ctx_, api_client_, RemoteIdOf(*medium), "1920le", KeyOf(*medium));
  if (!bytes) {
    logger_.Error(bytes.error().message());
    WriteError(res, 500, bytes.error().message());
    return;
  }
  if (Error err = cache::PutByteSlice(cache_, *bytes, key)) logger_.Error(err.message());
  // The type is worked out before the bytes are moved; `substr` shortens the range for images
  // under 512 bytes.
  const std::string type = ImageContentType(std::string_view(*bytes).substr(0, kSniffHead));
  res.set_header("X-Cache-Hit", "false");
  res.set_content(std::move(*bytes), type);
}

void MediaInterceptor::FaceThumbnail(const httplib::Request& req, httplib::Response& res) const {
  logger_.Debug("interceptor faceThumbnail-request", {{"url", StripToken(req.target)}});
  if (!thumbnails_) {
    WriteError(res, 500, "thumbnail provider not available");
    return;
  }
  const int64_t face_id = ParseId(Param(req, "id"));
  auto path = thumbnails_->GetFaceThumbnailPath(ctx_, face_id, "1920le");
  if (!path) {
    logger_.Error("failed to get face thumbnail", {{"faceId", face_id}, {"err", path.error()}});
    WriteError(res, 500, path.error().message());
    return;
  }
  // The result has two layers: an error was answered with 500 above, while success without a path
  // means there is no thumbnail, hence 404.
  if (!*path) {
    WriteError(res, 404, "face thumbnail not found");
    return;
  }
  std::ifstream in(**path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  // Catches a failed open as well as a read error. An empty file sets the failure flag on `bytes`,
  // not on `in`, so it is answered with an empty body.
  if (!in || in.bad()) {
    Error err = utils::Errorf("open {}: {}", **path, std::strerror(errno));
    logger_.Error("failed to read face thumbnail file", {{"path", **path}, {"err", err}});
    WriteError(res, 500, err.message());
    return;
  }
  res.set_content(bytes.str(), "image/jpeg");
}

}  // namespace vantorelm::webservice
