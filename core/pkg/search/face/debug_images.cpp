/*
 * Renders face detections and face cut-outs into image files along two separate routes. The
 * drawing route loads a picture into a packed RGBA buffer, scales relative positions to pixels,
 * paints boxes, dots and text, and encodes WebP; the cluster route crops faces out of thumbnails
 * and encodes JPEG. Painting ends in SetPixel, whose bounds check lets the other helpers pass
 * coordinates outside the picture. Both routes read input through ReadPicture and call MakeFolders
 * before WriteNewFile, since opening a file does not create its folder. Failures travel as error
 * values, with libvips exceptions converted where this code calls libvips directly.
 */
#include "core/pkg/search/face/debug_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "core/pkg/media/imaging.h"
#include "core/pkg/search/face/pixels.h"

namespace vantorelm::face {
namespace {

#include "core/pkg/search/face/font_7x13.inc"

// Bounds of the characters that have a bitmap. The font table is indexed by code minus
// kFirstGlyph, so 'A' (65) uses entry 33; both constants must stay in step with the table.
constexpr int kFirstGlyph = 32;
constexpr int kLastGlyph = 126;

// Overwrites one pixel, alpha included, without blending. The range check has to come before the
// offset is computed: a negative coordinate cast to size_t would wrap to a huge value.
void SetPixel(utils::RGBAImage& p, int x, int y, Colour c) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  const size_t at = static_cast<size_t>(y) * p.stride + static_cast<size_t>(x) * 4;
  // Covers a buffer shorter than stride times height, where a pixel inside the picture could still
  // lie past the end of `pix`.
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
  // The size was taken before the file was opened, so a file that shrank in between is reported
  // here instead of being returned with zero bytes at its end.
  if (in.gcount() != static_cast<std::streamsize>(size)) return utils::Unexpected(utils::NewError("short read"));
  return data;
}

constexpr Colour kGoodBox{0, 255, 0, 255};
constexpr Colour kLowQualityBox{255, 0, 0, 255};
constexpr Colour kEyes{0, 0, 255, 255};
constexpr Colour kMouth{255, 255, 0, 255};
constexpr Colour kNose{255, 0, 255, 255};
constexpr Colour kText{255, 255, 255, 255};
constexpr int kLandmarkRadius = 3;
constexpr int kTextOffset = 15;
constexpr int kDetectionWebPQuality = 90;

// The picture's pixels as 8-bit RGBA.
utils::Result<utils::RGBAImage> ToRGBA(const vips::VImage& decoded) {
  try {
    vips::VImage x = internal::ToSRGB8(decoded);
    // A picture without transparency gets an opaque alpha band, because the drawing code addresses
    // four bytes per pixel. Band counts other than 3 and 4 fail on the next line.
    if (x.bands() == 3) x = x.bandjoin_const({255.0});
    if (x.bands() != 4) return utils::Unexpected(utils::NewError(fmt::format("unexpected {} bands", x.bands())));
    size_t size = 0;
    // libvips allocates this block and hands it to the caller, so it is copied into `out.pix` and
    // then released with g_free.
    void* mem = x.write_to_memory(&size);
    utils::RGBAImage out;
    out.width = x.width();
    out.height = x.height();
    out.stride = out.width * 4;
    const auto* bytes = static_cast<const uint8_t*>(mem);
    out.pix.assign(bytes, bytes + size);
    g_free(mem);
    // Rows are packed without padding: 200 x 100 pixels need 800 * 100 = 80000 bytes. SetPixel's
    // offsets and the later WebP encoding both depend on this layout.
    if (out.pix.size() != static_cast<size_t>(out.stride) * out.height) {
      return utils::Unexpected(utils::NewError("short pixel buffer"));
    }
    return out;
  } catch (const vips::VError& e) {
    return utils::Unexpected(utils::NewError(e.what()));
  }
}

}  // namespace

void drawLine(utils::RGBAImage& picture, int x0, int y0, int x1, int y1, Colour colour) {
  const int dx = std::abs(x1 - x0);
  // Kept negative so that one error term serves both axes: `err` starts at dx + dy, an x step adds
  // dy and a y step adds dx.
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    // Sets a plus shape around the current point, which makes the line three pixels thick. The end
    // test comes after it, so the last point is painted too and a line of length zero still leaves
    // one plus.
    SetPixel(picture, x0, y0, colour);
    SetPixel(picture, x0 - 1, y0, colour);
    SetPixel(picture, x0 + 1, y0, colour);
    SetPixel(picture, x0, y0 - 1, colour);
    SetPixel(picture, x0, y0 + 1, colour);
    if (x0 == x1 && y0 == y1) break;
    // Taken once before either step, so both tests see the same error. From (1,1) to (3,3), dx is
    // 2, dy is -2 and err is 0: both tests pass and the line moves diagonally. With dy 0 the
    // second test fails until the end, so y stays put.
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
      // The limit is twice the radius, not its square. For radius 3 it is 6: offset (1,2) gives 5
      // and is set, (2,2) gives 8 and is not, so the dot reaches two pixels from its centre.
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
      // `y` names the baseline, while glyph rows are stored from the top, so the cell starts
      // kFontAscent rows higher.
      const int top = baseline - kFontAscent;
      for (int r = 0; r < kGlyphHeight; ++r) {
        for (int c = 0; c < kGlyphWidth; ++c) {
          // Each row is a bit mask with the leftmost column in the highest used bit: column 0
          // tests bit 6, column 6 tests bit 0.
          if (rows[r] & (1 << (kGlyphWidth - 1 - c))) SetPixel(picture, pen_x + c, top + r, colour);
        }
      }
    }
    // Runs for characters without a glyph as well, so the ones after them keep their column.
    // Advancing is per byte, so a multi-byte UTF-8 character takes several blank cells.
    pen_x += kGlyphWidth;
  }
}

namespace internal {

void DrawDetections(utils::RGBAImage& picture, const std::vector<RawFaceDetection>& detections) {
  const double longer = std::max(picture.width, picture.height);
  // Both axes use the same factor, so y is also a fraction of the longer side: in a 200 x 100
  // picture, y = 0.25 is row 50. The cast drops the fraction.
  auto px = [longer](double v) { return static_cast<int>(v * longer); };
  for (const auto& d : detections) {
    const int x0 = px(d.Rectangle.Min.X), y0 = px(d.Rectangle.Min.Y);
    const int x1 = px(d.Rectangle.Max.X), y1 = px(d.Rectangle.Max.Y);
    const Colour box = d.LowQuality ? kLowQualityBox : kGoodBox;
    // Four lines walk round the corners and share them. Landmarks and text come afterwards and so
    // overwrite the box where they meet; a later detection overwrites an earlier one.
    drawLine(picture, x0, y0, x1, y0, box);
    drawLine(picture, x1, y0, x1, y1, box);
    drawLine(picture, x1, y1, x0, y1, box);
    drawLine(picture, x0, y1, x0, y0, box);
    const auto& l = d.Landmarks;
    DrawPoint(picture, px(l.EyeRight.X), px(l.EyeRight.Y), kLandmarkRadius, kEyes);
    DrawPoint(picture, px(l.EyeLeft.X), px(l.EyeLeft.Y), kLandmarkRadius, kEyes);
    DrawPoint(picture, px(l.MouthLeft.X), px(l.MouthLeft.Y), kLandmarkRadius, kMouth);
    DrawPoint(picture, px(l.MouthRight.X), px(l.MouthRight.Y), kLandmarkRadius, kMouth);
    DrawPoint(picture, px(l.Nose.X), px(l.Nose.Y), kLandmarkRadius, kNose);
    const int w = x1 - x0;
    const int h = y1 - y0;
    // A box without height gives an infinite ratio, printed as such.
    const float ratio = static_cast<float>(w) / static_cast<float>(h);
    // The newline in the format makes two lines, with baselines 15 and 28 pixels below the bottom
    // side. Near the lower edge of the picture they are clipped.
    DrawText(picture, x0, y1 + kTextOffset,
             fmt::format("conf: {:.3f} r: {:.2f} {}x{} \nvar: {} bright: {:.2f} dark: {:.2f}", d.Confidence, ratio, w,
                         h, d.LaplacianVar, d.CountBright, d.CountDark),
             kText);
    if (d.LowQuality) {
      DrawText(picture, x0, y0 + kTextOffset, fmt::format("rej {}", d.rejectionReason.value_or("")), kText);
    }
  }
}

utils::Error MakeFolders(const std::string& folder, unsigned mode) {
  std::error_code ec;
  std::filesystem::path built;
  // Grows the path one component at a time, so "/a/b" tries "/", "/a" and "/a/b", each parent
  // before its child. An empty `folder` does nothing and succeeds.
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    // EEXIST is accepted because another thread may create the same level between the check and
    // this call.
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
  // write may take fewer bytes than offered, so the loop continues from `done`. Empty data skips
  // it and leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is kept first.
      const int saved = errno;
      ::close(fd);
      return utils::NewError(fmt::format("write {}: {}", path, std::strerror(saved)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write as late as close, so its result counts as well.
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
    // Repeated for each face, so a folder removed during the loop is made again; if it is still
    // there, this amounts to a few directory checks.
    if (auto err = internal::MakeFolders(folder, 0777)) {
      return utils::Errorf("could not create destination directory: {}", err);
    }
    const std::string file = (std::filesystem::path(folder) / fmt::format("face_{}.jpg", face.Id)).string();
    if (auto err = internal::WriteNewFile(file, *jpeg)) return utils::Errorf("could not create destination file: {}", err);
  }
  return {};
}

utils::Error DrawFaceDetections(const std::vector<RawFaceDetection>& detections, const std::string& picture_path,
                                const std::string& folder) {
  auto data = ReadPicture(picture_path);
  if (!data) return utils::Errorf("failed to open image file: {}", data.error());
  auto decoded = media::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  data->clear();
  if (!decoded) return utils::Errorf("failed to decode image: {}", decoded.error());
  auto picture = ToRGBA(decoded->image);
  if (!picture) return utils::Errorf("failed to decode image: {}", picture.error());
  internal::DrawDetections(*picture, detections);

  if (auto err = internal::MakeFolders(folder, 0755)) return utils::Errorf("failed to create face cache directory: {}", err);
  const std::string name = std::filesystem::path(picture_path).filename().string();
  if (name.empty()) return utils::Errorf("failed to create output file: {}", utils::NewError("no file name"));
  // Starts as an error because the real value is assigned inside the try block, while the check
  // and the write come after it.
  utils::Result<std::string> webp = utils::Unexpected(utils::NewError("not encoded"));
  try {
    // The image refers to the pixels in `picture` without copying them, so that buffer must
    // outlive `drawn` and stay unchanged until encoding ends. Raw memory carries no colour
    // meaning, hence the sRGB tag on the copy.
    vips::VImage drawn = vips::VImage::new_from_memory(picture->pix.data(), picture->pix.size(), picture->width,
                                                       picture->height, 4, VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    webp = media::EncodeWebP(drawn, kDetectionWebPQuality);
  } catch (const vips::VError& e) {
    webp = utils::Unexpected(utils::NewError(e.what()));
  }
  if (!webp) return utils::Errorf("failed to encode output image: {}", webp.error());
  if (auto err = internal::WriteNewFile((std::filesystem::path(folder) / name).string(), *webp)) {
    return utils::Errorf("failed to create output file: {}", err);
  }
  return {};
}

}  // namespace vantorelm::face
