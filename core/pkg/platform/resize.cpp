#include "core/pkg/platform/resize.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/image_format.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::platform {

namespace {

using Clock = std::chrono::steady_clock;

utils::Duration Since(Clock::time_point start) { return Clock::now() - start; }

std::string SettingsText(const ResizeSettingList& settings) {
  std::string out = "[";
  for (const auto& s : settings.Items) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {} {} {}}}", s.Width, s.Height, s.Quality, s.TargetPath);
  }
  return out + "]";
}

// The format named by the first kSniffBytes of a reader (else `fallback`);
// the reader is put back to its first byte for the decoder.
utils::Result<std::string> SniffAndRewind(media::ReadCloserWithSize& in, std::string_view fallback) {
  std::string head(kSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = in.Read(head.data() + got, head.size() - got);
    if (!n) return utils::Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::istringstream stream(head);
  auto format = utils::DetectFormat(fallback, stream);
  if (!format) return utils::Unexpected(format.error());
  if (auto err = in.Reset()) return utils::Unexpected(err);
  return format;
}

bool Decodable(std::string_view format) {
  for (std::string_view f : {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "webp", "heic", "heif"}) {
    if (format == f) return true;
  }
  return false;
}

// Creates the folders above a target file (0755, as the umask allows).
utils::Error MakeParent(const std::string& target) {
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return utils::Errorf("mkdir: {}", utils::NewError(fmt::format("{}: {}", parent.string(), ec.message())));
  return {};
}

int64_t RoundHalfUp(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

}  // namespace

std::string LowerExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> OpenOriginal(const std::string& path) {
  if (SplitZipPath(path)) {
    auto z = NewZipFileReader(path);
    if (!z) return utils::Unexpected(z.error());
    return std::unique_ptr<media::ReadCloserWithSize>(std::move(*z));
  }
  auto f = NewPathReadCloserSizer(path);
  if (!f) return utils::Unexpected(f.error());
  return std::unique_ptr<media::ReadCloserWithSize>(std::move(*f));
}

utils::Result<Dimensions> getImageSize(media::ReadCloserWithSize& in, std::string_view fallback) {
  auto format = SniffAndRewind(in, fallback);
  if (!format) return utils::Unexpected(format.error());
  if (!Decodable(*format)) return utils::Unexpected(utils::NewError("unsupported format"));
  auto header = media::ProbeImage(in);
  if (!header) return utils::Unexpected(header.error());
  return Dimensions{header->width, header->height};
}

namespace {

// Sniffs the format, refuses what can't be decoded, then runs `decode`.
template <typename Decode>
utils::Result<media::DecodedImage> SniffAndDecode(media::ReadCloserWithSize& in, std::string_view fallback,
                                                  const utils::Logger& logger, const char* done,
                                                  const Decode& decode) {
  const auto start = Clock::now();
  auto format = SniffAndRewind(in, fallback);
  if (!format) return utils::Unexpected(format.error());
  if (!Decodable(*format)) {
    return utils::Unexpected(utils::NewError(fmt::format("unsupported image format: {}", *format)));
  }
  // The decoder goes by the content and turns the picture upright for every
  // container, so previews agree with the dimensions getImageSize reports.
  auto decoded = decode();
  if (!decoded) return utils::Unexpected(decoded.error());
  logger.Debug(done, {{"format", *format}, {"duration", Since(start)}});
  return decoded;
}

}  // namespace

utils::Result<media::DecodedImage> readAndDecode(media::ReadCloserWithSize& in, std::string_view fallback,
                                                 const utils::Logger& logger, const media::DecodeHint& hint,
                                                 const media::FitFunction& fit) {
  return SniffAndDecode(in, fallback, logger, "done decoding", [&] { return media::DecodeImage(in, hint, fit); });
}

media::DecodeHint DecodeHintFor(const ResizeSettingList& settings) {
  int64_t long_edge = 0, short_edge = 0;
  for (const ResizeSetting& s : settings.Items) {
    if (s.Width > 0 && s.Height > 0) {
      // Fitted into the box: the image's long side never needs more than the
      // box's long side, nor its short side more than the box's short side.
      long_edge = std::max(long_edge, std::max(s.Width, s.Height));
      short_edge = std::max(short_edge, std::min(s.Width, s.Height));
    } else if (s.Width > 0 || s.Height > 0) {
      // One side given exactly, on whichever edge it falls: both edges need it.
      short_edge = std::max(short_edge, std::max(s.Width, s.Height));
    }
  }
  long_edge = std::max(long_edge, short_edge);
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  return {static_cast<int>(std::min(long_edge, kMax)), static_cast<int>(std::min(short_edge, kMax))};
}

Dimensions computeTargetSize(int64_t sw, int64_t sh, int64_t tw, int64_t th) {
  const double w = static_cast<double>(sw), h = static_cast<double>(sh);
  if (tw > 0 && th > 0) {
    const double scale = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    return {std::max<int64_t>(1, RoundHalfUp(w * scale)), std::max<int64_t>(1, RoundHalfUp(h * scale))};
  }
  if (tw > 0) return {tw, std::max<int64_t>(1, RoundHalfUp(static_cast<double>(tw) / w * h))};
  return {std::max<int64_t>(1, RoundHalfUp(static_cast<double>(th) / h * w)), th > 0 ? th : 1};
}

namespace {

// One setting's preview, encoded but not yet on disk, or why it failed (the
// whole error text the caller returns).
struct PendingPreview {
  std::string target;
  std::string bytes;
  utils::Error err;
};

utils::Result<std::string> EncodePreview(const std::string& target, const vips::VImage& image,
                                         const utils::Logger& logger, float quality) {
  const auto start = Clock::now();
  auto encoded = media::EncodeWebP(image, quality);
  if (!encoded) return utils::Unexpected(utils::Errorf("webp encode: {}", encoded.error()));
  logger.Debug("done webp encode", {{"path", target}, {"duration", Since(start)}});
  return encoded;
}

utils::Error CommitPreview(const std::string& target, const std::string& bytes, const utils::Logger& logger) {
  const auto start = Clock::now();
  if (auto err = MakeParent(target)) return err;
  logger.Debug("preparing file done", {{"path", target}, {"duration", Since(start)}});
  if (auto err = utils::WriteFileAtomic(target, bytes)) return utils::Errorf("create {}: {}", target, err);
  return {};
}

// Runs `work` on its own thread; Join waits for it. The destructor joins too,
// so no way out of the caller leaves the thread running.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : thread_([work = std::move(work)] {
          std::string fault;
          (void)utils::RunRecovered(work, &fault);
        }) {}
  ~Background() { Join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

utils::Error writeWebP(const std::string& target, const vips::VImage& image, const utils::Logger& logger,
                       float quality) {
  auto encoded = EncodePreview(target, image, logger, quality);
  if (!encoded) return encoded.error();
  return CommitPreview(target, *encoded, logger);
}

utils::Error resizeAll(const utils::ContextPtr& ctx, const vips::VImage& image, const ResizeSettingList& settings,
                       const utils::Logger& logger, std::optional<Dimensions> original) {
  if (settings.Items.empty()) return {};
  const Dimensions source = original.value_or(Dimensions{image.width(), image.height()});
  auto quality_of = [](const ResizeSetting& s) { return static_cast<float>(std::clamp<int64_t>(s.Quality, 0, 100)); };
  std::vector<PendingPreview> pending(settings.Items.size());
  for (size_t i = 0; i < settings.Items.size(); ++i) pending[i].target = settings.Items[i].TargetPath;

  // The first output: fitted into its box; every later setting comes from it.
  const ResizeSetting& s0 = settings.Items[0];
  if (auto err = ctx->Err()) return err;
  const auto first_start = Clock::now();
  const Dimensions first_size = computeTargetSize(source.Width, source.Height, s0.Width, s0.Height);
  if (auto err = ctx->Err()) return err;
  auto resized_first = media::Resize(image, static_cast<int>(first_size.Width), static_cast<int>(first_size.Height));
  if (!resized_first) {
    return utils::Errorf("couldn't write {}x{} scaled image to {}: {}", first_size.Width, first_size.Height,
                         s0.TargetPath, resized_first.error());
  }
  const vips::VImage first = *resized_first;  // in memory: every later setting reads it
  logger.Debug("done first resize", {{"duration", Since(first_start)}});
  if (auto err = ctx->Err()) return err;

  // The largest encode takes about as long as all the rest together: it runs
  // beside them. Results are committed in setting order afterwards, so the
  // first failure still ends the list and nothing after it is written.
  pending[0].err = utils::NewError("webp encode: the encoder did not finish");  // until it reports
  Background first_encoder([&] {
    auto encoded = EncodePreview(s0.TargetPath, first, logger, quality_of(s0));
    if (encoded) {
      pending[0].bytes = std::move(*encoded);
      pending[0].err = {};
    } else {
      pending[0].err = encoded.error();
    }
  });

  size_t computed = settings.Items.size();  // settings [0, computed) have a result
  utils::Error cancelled;
  for (size_t i = 1; i < settings.Items.size(); ++i) {
    const ResizeSetting& s = settings.Items[i];
    auto fail = [&](utils::Error err) {
      pending[i].err = std::move(err);
      computed = i + 1;
    };
    if ((cancelled = ctx->Err())) break;
    vips::VImage from = first;
    if (s.Width == s.Height) {
      auto start = Clock::now();
      if ((cancelled = ctx->Err())) break;
      auto region = media::SmartCrop(first, static_cast<int>(s.Width), static_cast<int>(s.Height));
      if ((cancelled = ctx->Err())) break;
      if (!region) {
        fail(utils::Errorf("couldn't find crop for {}x{}: {}", s.Width, s.Height, region.error()));
        break;
      }
      logger.Debug("smart crop done", {{"duration", Since(start)}});
      from = *region;
      logger.Debug("subimage done", {{"duration", Since(start)}});
    }
    if ((cancelled = ctx->Err())) break;
    auto start = Clock::now();
    const int64_t height = std::max<int64_t>(s.Height, 1);
    const int64_t width = std::max<int64_t>(
        1, static_cast<int64_t>(std::floor(static_cast<double>(height) * from.width() / from.height() + 0.5)));
    auto resized = media::Resize(from, static_cast<int>(width), static_cast<int>(height));
    if (!resized) {
      fail(utils::Errorf("couldn't write {}x{} scaled image to {}: {}", s.Width, s.Height, s.TargetPath,
                         resized.error()));
      break;
    }
    if ((cancelled = ctx->Err())) break;
    logger.Debug("resize done", {{"duration", Since(start)}});
    auto encoded = EncodePreview(s.TargetPath, *resized, logger, quality_of(s));
    if (!encoded) {
      fail(utils::Errorf("couldn't write {}x{} scaled image to {}: {}", s.Width, s.Height, s.TargetPath,
                         encoded.error()));
      break;
    }
    pending[i].bytes = std::move(*encoded);
    pending[i].err = {};
  }
  first_encoder.Join();
  if (cancelled) return cancelled;
  if (pending[0].err) {
    pending[0].err = utils::Errorf("couldn't write {}x{} scaled image to {}: {}", first_size.Width,
                                   first_size.Height, s0.TargetPath, pending[0].err);
  }

  for (size_t i = 0; i < computed; ++i) {
    if (pending[i].err) return pending[i].err;
    if (auto err = CommitPreview(pending[i].target, pending[i].bytes, logger)) {
      const ResizeSetting& s = settings.Items[i];
      const Dimensions shown = i == 0 ? first_size : Dimensions{s.Width, s.Height};
      return utils::Errorf("couldn't write {}x{} scaled image to {}: {}", shown.Width, shown.Height, s.TargetPath,
                           err);
    }
    if (i == 0) {
      if (auto err = ctx->Err()) return err;
    }
  }
  return {};
}

bool DesktopResizer::UseFallbackFor(std::string_view format) const {
  std::shared_lock lock(mu_);
  return use_vips_fallback_for_file_type_.contains(format);
}

void DesktopResizer::AddFallback(std::string_view format) {
  std::unique_lock lock(mu_);
  use_vips_fallback_for_file_type_.emplace(format);
}

utils::Error DesktopResizer::ResizeInProcess(const utils::ContextPtr& ctx, const std::string& path,
                                             const std::string& format, const ResizeSettingList& settings) {
  auto reader = platform_reader_.GetOriginalReader(path);
  if (!reader) return utils::Errorf("couldn't get original reader for {}: {}", path, reader.error());
  // A picture too large to hold whole is brought to the first output's size
  // while it decodes; that size follows from the whole picture's.
  const ResizeSetting first = settings.Items.front();
  const media::FitFunction fit = [first](int width, int height) {
    const Dimensions d = computeTargetSize(width, height, first.Width, first.Height);
    constexpr int64_t kMax = std::numeric_limits<int>::max();
    return std::pair<int, int>(static_cast<int>(std::min(d.Width, kMax)), static_cast<int>(std::min(d.Height, kMax)));
  };
  // The first output is made while the original decodes; it is the size
  // resizeAll gives it, so resizeAll takes it as it is.
  auto decoded = SniffAndDecode(**reader, format, logger_, "done decoding and first resize",
                                [&] { return media::DecodeImageFitted(**reader, DecodeHintFor(settings), fit); });
  (void)(*reader)->Close();
  if (!decoded) return utils::Errorf("couldn't decode image {}: {}", path, decoded.error());
  if (auto err = ctx->Err()) return err;
  return resizeAll(ctx, decoded->image, settings, logger_, Dimensions{decoded->width, decoded->height});
}

bool DesktopResizer::OrientedHeif(const std::string& path) {
  auto reader = platform_reader_.GetOriginalReader(path);
  if (!reader) return false;  // the tool reports the missing file
  std::array<char, 12> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto n = (*reader)->Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  bool oriented = false;
  if (got == head.size() && std::string_view(head.data() + 4, 4) == "ftyp" && !(*reader)->Reset()) {
    auto header = media::ProbeImage(**reader);
    oriented = header && header->format == media::ImageFormat::kHeif && header->orientation != 1;
  }
  (void)(*reader)->Close();
  return oriented;
}

utils::Error DesktopResizer::ResizeAll(const utils::ContextPtr& ctx, const std::string& path,
                                       const ResizeSettingList& settings) {
  const std::string format = LowerExtension(path);
  const bool fallback = UseFallbackFor(format);
  logger_.Debug("resizing", {{"uri", path},
                             {"format", format},
                             {"settings", SettingsText(settings)},
                             {"vips available", vips_available_},
                             {"useVIPSFallbackForFileType", fallback}});
  if (settings.Items.empty()) return utils::NewError("no resize settings provided");
  // An archive entry has no file path the tool could open; the tool reads
  // "%s" in an output name as its input's name, which has no escape; and it
  // ignores the EXIF orientation of a HEIF picture, so such previews would lie
  // on their side with the sizes swapped.
  const bool percent = std::any_of(settings.Items.begin(), settings.Items.end(),
                                   [](const ResizeSetting& s) { return s.TargetPath.find('%') != std::string::npos; });
  if (!vips_available_ || fallback || percent || SplitZipPath(path) || OrientedHeif(path)) {
    return ResizeInProcess(ctx, path, format, settings);
  }
  for (const ResizeSetting& s : settings.Items) {
    if (auto err = ctx->Err()) return err;
    // The tool writes into existing folders only; without this a missing
    // target folder would read as a missing original.
    if (auto err = MakeParent(s.TargetPath)) return err;
    auto err = VIPSResize(ctx, tool_, path, s.Width, s.Height, s.Width == s.Height, s.TargetPath, s.Quality);
    if (!err) continue;
    if (auto ctx_err = ctx->Err()) return ctx_err;
    const std::string text = err.message();
    if (text.find("does not exist") != std::string::npos ||
        text.find("No such file or directory") != std::string::npos) {
      return utils::Errorf("couldn't resize non-existing file: {}: {}", path, err);
    }
    logger_.Warn("vipsthumbnail failed, resizing in process from now on",
                 {{"uri", path}, {"width", s.Width}, {"height", s.Height}, {"target", s.TargetPath}, {"err", err}});
    AddFallback(format);
    return ResizeAll(ctx, path, settings);
  }
  return {};
}

}  // namespace vantorelm::platform
