#include "core/pkg/search/face/debug_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "core/pkg/media/imaging.h"

namespace vantorelm::face {
namespace {

#include "core/pkg/search/face/font_7x13.inc"

constexpr int kFirstGlyph = 32;
constexpr int kLastGlyph = 126;

void SetPixel(utils::RGBAImage& p, int x, int y, Colour c) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  const size_t at = static_cast<size_t>(y) * p.stride + static_cast<size_t>(x) * 4;
  if (at + 4 > p.pix.size()) return;
  p.pix[at] = c.R;
  p.pix[at + 1] = c.G;
  p.pix[at + 2] = c.B;
  p.pix[at + 3] = c.A;
}

// Reads a representation file whole; they are previews, yet a bound keeps a
// stray huge file from being read into memory.
utils::Result<std::string> ReadPicture(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return utils::Unexpected(utils::NewError(ec.message()));
  if (size > media::kMaxImageFileBytes) return utils::Unexpected(utils::NewError("file too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Unexpected(utils::NewError(std::strerror(errno)));
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size)) return utils::Unexpected(utils::NewError("short read"));
  return data;
}

}  // namespace

void drawLine(utils::RGBAImage& picture, int x0, int y0, int x1, int y1, Colour colour) {
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    SetPixel(picture, x0, y0, colour);
    SetPixel(picture, x0 - 1, y0, colour);
    SetPixel(picture, x0 + 1, y0, colour);
    SetPixel(picture, x0, y0 - 1, colour);
    SetPixel(picture, x0, y0 + 1, colour);
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void DrawPoint(utils::RGBAImage& picture, int x, int y, int radius, Colour colour) {
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j <= 2 * radius) SetPixel(picture, x + i, y + j, colour);
    }
  }
}

void DrawText(utils::RGBAImage& picture, int x, int y, std::string_view text, Colour colour) {
  int pen_x = x;
  int baseline = y;
  for (char ch : text) {
    if (ch == '\n') {
      pen_x = x;
      baseline += kGlyphHeight;
      continue;
    }
    const int code = static_cast<unsigned char>(ch);
    if (code >= kFirstGlyph && code <= kLastGlyph) {
      const uint8_t* rows = kFont7x13[code - kFirstGlyph];
      const int top = baseline - kFontAscent;
      for (int r = 0; r < kGlyphHeight; ++r) {
        for (int c = 0; c < kGlyphWidth; ++c) {
          if (rows[r] & (1 << (kGlyphWidth - 1 - c))) SetPixel(picture, pen_x + c, top + r, colour);
        }
      }
    }
    pen_x += kGlyphWidth;
  }
}

namespace internal {

utils::Error MakeFolders(const std::string& folder, unsigned mode) {
  std::error_code ec;
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return utils::NewError(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno)));
    }
  }
  return {};
}

utils::Error WriteNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return utils::NewError(fmt::format("write {}: {}", path, std::strerror(saved)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return utils::NewError(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace internal

utils::Error writeClusterToFiles(const utils::ContextPtr& ctx, const std::vector<FaceDetection>& faces,
                                 const std::string& folder, media_cache::ThumbnailProvider& thumbnails) {
  if (auto err = internal::MakeFolders(folder, 0777)) return utils::Errorf("could not create cache directory: {}", err);
  for (const auto& face : faces) {
    auto path = thumbnails.GetThumbnailPath(ctx, face.MediaId, "1920le");
    if (!path) continue;
    auto data = ReadPicture(*path);
    if (!data) return utils::Errorf("could not open thumbnail file: {}", data.error());
    auto decoded = media::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    if (!decoded) return utils::Errorf("could not decode thumbnail image: {}", decoded.error());
    auto crops = utils::CropFacesFromImage(decoded->image, std::span(&face.Rectangle, 1));
    // A box that covers no pixel of the picture has nothing to show.
    if (crops.empty() || crops[0].is_null()) continue;
    auto jpeg = media::EncodeJpeg(crops[0], 75);
    if (!jpeg) return jpeg.error();
    if (auto err = internal::MakeFolders(folder, 0777)) {
      return utils::Errorf("could not create destination directory: {}", err);
    }
    const std::string file = (std::filesystem::path(folder) / fmt::format("face_{}.jpg", face.Id)).string();
    if (auto err = internal::WriteNewFile(file, *jpeg)) return utils::Errorf("could not create destination file: {}", err);
  }
  return {};
}

}  // namespace vantorelm::face
