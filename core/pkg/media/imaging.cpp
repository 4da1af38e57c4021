#include "core/pkg/media/imaging.h"

#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pkg/photo/metadata.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::media {
namespace {

using utils::Errorf;
using utils::Result;
using utils::Unexpected;

// The text libvips left for the last failure, cleared for the next caller on
// this thread.
std::string TakeVipsError(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

// The codec libvips would use for `data`, among the ones we accept. libvips
// knows many more (PDF, SVG, FITS, matrix files, ImageMagick's whole list); none
// of them is a photo and several can read other files or run complex parsers.
Result<ImageFormat> FormatOfLoader(const char* loader, std::span<const std::uint8_t> data) {
  if (loader == nullptr) {
    vips_error_clear();
    return Unexpected(utils::NewError("unsupported image format"));
  }
  const std::string_view name(loader);
  const std::string_view head(reinterpret_cast<const char*>(data.data()),
                              std::min<std::size_t>(data.size(), 2));
  if (name.starts_with("VipsForeignLoadJpeg")) return ImageFormat::kJpeg;
  if (name.starts_with("VipsForeignLoadPng")) return ImageFormat::kPng;
  if (name.starts_with("VipsForeignLoadNsgif")) return ImageFormat::kGif;
  if (name.starts_with("VipsForeignLoadTiff")) return ImageFormat::kTiff;
  if (name.starts_with("VipsForeignLoadWebp")) return ImageFormat::kWebp;
  if (name.starts_with("VipsForeignLoadHeif")) return ImageFormat::kHeif;
  // This libvips reads BMP only through ImageMagick; let that reach nothing else.
  if (name.starts_with("VipsForeignLoadMagick") && head == "BM") return ImageFormat::kBmp;
  return Unexpected(utils::NewError("unsupported image format"));
}

Result<ImageFormat> SniffFormat(std::span<const std::uint8_t> data) {
  return FormatOfLoader(vips_foreign_find_load_buffer(data.data(), data.size()), data);
}

// Size of an ISO base media box header at `pos`, its type and its end.
struct Box {
  std::string_view type;
  std::size_t payload = 0;
  std::size_t end = 0;
};

bool NextBox(std::span<const std::uint8_t> data, std::size_t pos, std::size_t limit, Box* box) {
  if (limit > data.size() || pos + 8 > limit) return false;
  auto be32 = [&](std::size_t at) {
    return std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
           std::uint64_t{data[at + 2]} << 8 | data[at + 3];
  };
  std::uint64_t size = be32(pos);
  std::size_t header = 8;
  if (size == 1) {
    if (pos + 16 > limit) return false;
    size = be32(pos + 8) << 32 | be32(pos + 12);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  if (size < header || size > limit - pos) return false;
  box->type = std::string_view(reinterpret_cast<const char*>(data.data()) + pos + 4, 4);
  box->payload = pos + header;
  box->end = pos + static_cast<std::size_t>(size);
  return true;
}

// Finds the child box `type` inside [begin, end).
bool FindBox(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, std::string_view type,
             Box* found) {
  Box box;
  for (std::size_t pos = begin; NextBox(data, pos, end, &box); pos = box.end) {
    if (box.type == type) {
      *found = box;
      return true;
    }
  }
  return false;
}

// Whether a HEIF container rotates or mirrors its image ('irot'/'imir' among the
// item properties). libheif applies those while decoding; the EXIF orientation
// of such a file describes the same turn and must not be applied again. libheif
// has no query for them, so the property boxes are looked up here.
bool HeifHasTransform(std::span<const std::uint8_t> data) {
  Box meta, iprp, ipco;
  if (!FindBox(data, 0, data.size(), "meta", &meta)) return false;
  // 'meta' is a full box: version and flags before its children.
  if (!FindBox(data, meta.payload + 4, meta.end, "iprp", &iprp)) return false;
  if (!FindBox(data, iprp.payload, iprp.end, "ipco", &ipco)) return false;
  Box prop;
  for (std::size_t pos = ipco.payload; NextBox(data, pos, ipco.end, &prop); pos = prop.end) {
    if (prop.type == "irot" || prop.type == "imir") return true;
  }
  return false;
}

int ValidOrientation(int o) { return o >= 1 && o <= 8 ? o : 1; }

// The EXIF orientation of a HEIF file whose container applies none itself.
int HeifExifOrientation(std::span<const std::uint8_t> data) {
  if (HeifHasTransform(data)) return 1;
  auto entries = photo::ReadExif(data);
  if (!entries) return 1;
  int orientation = 1;
  for (const photo::Entry& e : *entries) {
    if (e.name != "Orientation" || e.group != "Image") continue;
    const auto* v = std::get_if<std::vector<std::uint16_t>>(&e.value);
    if (v != nullptr && !v->empty()) orientation = (*v)[0];
  }
  return ValidOrientation(orientation);
}

// The resampling steps of Resize, not yet computed: the caller pulls the
// pixels (copy_memory, or DecodePixels for a picture that is still streaming
// in). Throws vips::VError.
vips::VImage ResizeChain(const vips::VImage& image, int width, int height, Kernel kernel) {
  const bool alpha = image.has_alpha();
  const VipsBandFormat format = image.format();
  vips::VImage x = alpha ? image.premultiply() : image;
  // gap 0: the kernel over the whole reduction, no block shrinking first.
  x = x.resize(static_cast<double>(width) / image.width(),
               vips::VImage::option()
                   ->set("vscale", static_cast<double>(height) / image.height())
                   ->set("kernel", kernel == Kernel::kLanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_CUBIC)
                   ->set("gap", 0.0));
  if (alpha) x = x.unpremultiply();
  if (x.format() != format) x = x.cast(format);
  if (x.width() != width || x.height() != height) {
    // Rounding inside the scaler can miss by a pixel: repeat the edge or cut.
    x = x.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return x;
}

// A platform reader as a libvips source. libvips asks for bytes at positions
// of its choosing (a TIFF directory at the end of the file, then the strips);
// a reader that can't seek is moved there by reading forward, or by starting
// again from its first byte. Only what the codec asks for is read.
class StreamSource {
 public:
  explicit StreamSource(ReadCloserWithSize& in) : in_(in), seeker_(dynamic_cast<Seeker*>(&in)) {}
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  // A new libvips source reading from the first byte. Images made from it
  // must not outlive this object.
  Result<vips::VSource> NewSource() {
    VipsSourceCustom* custom = vips_source_custom_new();
    if (custom == nullptr) return Unexpected(utils::NewError("error decoding image: cannot make a source"));
    g_signal_connect(custom, "read", G_CALLBACK(&StreamSource::OnRead), this);
    g_signal_connect(custom, "seek", G_CALLBACK(&StreamSource::OnSeek), this);
    want_ = 0;
    return vips::VSource(VIPS_SOURCE(custom));
  }

  // Up to `n` bytes from the first one, for sniffing the format.
  Result<std::vector<std::uint8_t>> Head(std::size_t n) {
    want_ = 0;
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const gint64 r = Read(out.data() + got, static_cast<gint64>(n - got));
      if (r < 0) return Unexpected(Errorf("error reading image data: {}", err_));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // The whole content, for the formats that are decoded from memory.
  Result<std::vector<std::uint8_t>> All() {
    const int64_t size = in_.Size();
    if (size > 0 && static_cast<std::uintmax_t>(size) > kMaxImageFileBytes) {
      return Unexpected(Errorf("image file too large (over {} bytes)", kMaxImageFileBytes));
    }
    want_ = 0;
    std::vector<std::uint8_t> out;
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      const gint64 r = Read(buf.data(), static_cast<gint64>(buf.size()));
      if (r < 0) return Unexpected(Errorf("error reading image data: {}", err_));
      if (r == 0) return out;
      if (out.size() + static_cast<std::size_t>(r) > kMaxImageFileBytes) {
        return Unexpected(Errorf("image file too large (over {} bytes)", kMaxImageFileBytes));
      }
      out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
  }

  // The first read or seek failure of the reader, for the error text.
  const utils::Error& err() const { return err_; }

 private:
  static gint64 OnRead(VipsSourceCustom*, void* buffer, gint64 length, StreamSource* self) {
    return self->Read(buffer, length);
  }
  static gint64 OnSeek(VipsSourceCustom*, gint64 offset, int whence, StreamSource* self) {
    return self->Seek(offset, whence);
  }

  gint64 Read(void* buffer, gint64 length) {
    if (length <= 0) return 0;
    if (!MoveTo(want_)) return -1;
    auto n = in_.Read(static_cast<char*>(buffer), static_cast<std::size_t>(length));
    if (!n) {
      Fail(n.error());
      return -1;
    }
    pos_ += static_cast<int64_t>(*n);
    want_ = pos_;
    return static_cast<gint64>(*n);
  }

  // Only notes the position: the reader moves there at the next read.
  gint64 Seek(gint64 offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = want_;
    } else if (whence == SEEK_END) {
      base = in_.Size();
      if (base <= 0) return -1;
    } else if (whence != SEEK_SET) {
      return -1;
    }
    if (base + offset < 0) return -1;
    want_ = base + offset;
    return want_;
  }

  bool MoveTo(int64_t target) {
    if (target == pos_) return true;
    if (seeker_ != nullptr) {
      auto p = seeker_->Seek(target, Whence::kStart);
      if (!p) return Fail(p.error());
      pos_ = *p;
      return true;
    }
    if (target < pos_) {
      if (auto err = in_.Reset()) return Fail(err);
      pos_ = 0;
    }
    std::array<char, 64 * 1024> skip{};
    while (pos_ < target) {
      const auto want = static_cast<std::size_t>(std::min<int64_t>(target - pos_, skip.size()));
      auto n = in_.Read(skip.data(), want);
      if (!n) return Fail(n.error());
      if (*n == 0) break;  // beyond the end: the next read gives 0
      pos_ += static_cast<int64_t>(*n);
    }
    return true;
  }

  bool Fail(utils::Error err) {
    if (!err_) err_ = std::move(err);
    return false;
  }

  ReadCloserWithSize& in_;
  Seeker* seeker_;
  int64_t pos_ = 0;   // where the reader is
  int64_t want_ = 0;  // where libvips reads next
  utils::Error err_;
};

struct Loaded {
  vips::VImage image;  // lazy: header read, pixels not yet decoded
  ImageHeader header;
  int shrink = 1;
  // The encoded picture where it is decoded from memory; `image` reads it.
  std::shared_ptr<const std::vector<std::uint8_t>> owned;
};

// Sequential access decodes each pixel once. Failing at the codec's first
// warning (truncation, bad checksums, data that doesn't fit the header) keeps
// damaged originals out of previews instead of filling them with grey.
vips::VOption* LoadOptions(int shrink) {
  auto* options =
      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_WARNING);
  if (shrink > 1) options->set("shrink", shrink);
  return options;
}

vips::VImage OpenBuffer(std::span<const std::uint8_t> data, int shrink) {
  return vips::VImage::new_from_buffer(data.data(), data.size(), "", LoadOptions(shrink));
}

// The largest JPEG load shrink that keeps a stored width x height picture at
// or above the hint's edges. Sides are rounded down, as the loader gives them.
int JpegShrink(int width, int height, const DecodeHint& hint) {
  if (hint.min_long_edge <= 0 && hint.min_short_edge <= 0) return 1;
  for (int shrink : {8, 4, 2}) {
    const int w = width / shrink, h = height / shrink;
    if (std::max(w, h) >= hint.min_long_edge && std::min(w, h) >= hint.min_short_edge) return shrink;
  }
  return 1;
}

// Opens the picture lazily, shrunk on load by the given factor (JPEG only).
// Throws vips::VError.
using Opener = std::function<vips::VImage(int shrink)>;

Result<Loaded> LoadWith(ImageFormat format, const Opener& open, std::span<const std::uint8_t> heif_data,
                        const DecodeHint* hint) {
  Loaded out;
  try {
    out.image = open(1);
  } catch (const vips::VError& e) {
    return Unexpected(Errorf("error decoding image: {}", TakeVipsError(e)));
  }
  ImageHeader& h = out.header;
  h.format = format;
  h.stored_width = out.image.width();
  h.stored_height = out.image.height();
  if (static_cast<std::int64_t>(h.stored_width) * h.stored_height > kMaxDecodePixels) {
    return Unexpected(Errorf("image too large: {}x{} pixels, at most {} are decoded", h.stored_width,
                             h.stored_height, kMaxDecodePixels));
  }
  if (format == ImageFormat::kHeif) {
    // libvips leaves the EXIF orientation of HEIF files alone.
    h.orientation = HeifExifOrientation(heif_data);
  } else if (out.image.get_typeof(VIPS_META_ORIENTATION) != 0) {
    h.orientation = ValidOrientation(out.image.get_int(VIPS_META_ORIENTATION));
  }
  const bool transposed = h.orientation >= 5;
  h.width = transposed ? h.stored_height : h.stored_width;
  h.height = transposed ? h.stored_width : h.stored_height;
  // The limit and the header above are those of the whole picture; only the
  // pixels are loaded smaller.
  if (hint != nullptr && format == ImageFormat::kJpeg) {
    const int shrink = JpegShrink(h.stored_width, h.stored_height, *hint);
    if (shrink > 1) {
      try {
        out.image = open(shrink);
      } catch (const vips::VError& e) {
        return Unexpected(Errorf("error decoding image: {}", TakeVipsError(e)));
      }
      out.shrink = shrink;
    }
  }
  return out;
}

Result<Loaded> Load(std::span<const std::uint8_t> data, const DecodeHint* hint = nullptr) {
  if (utils::Error err = utils::StartVips()) return Unexpected(err);
  if (data.empty()) return Unexpected(utils::NewError("unsupported image format: no data"));
  auto format = SniffFormat(data);
  if (!format) return Unexpected(format.error());
  return LoadWith(*format, [data](int shrink) { return OpenBuffer(data, shrink); }, data, hint);
}

// How much of the start of a stream names its format.
constexpr std::size_t kSniffPrefix = 4096;

// From a stream: JPEG, PNG, TIFF, GIF and WebP through a libvips source that
// reads what the codec asks for; HEIF (whose orientation needs the container
// boxes and the EXIF item) and BMP from memory.
Result<Loaded> Load(StreamSource& source, const DecodeHint* hint = nullptr) {
  if (utils::Error err = utils::StartVips()) return Unexpected(err);
  auto head = source.Head(kSniffPrefix);
  if (!head) return Unexpected(head.error());
  if (head->empty()) return Unexpected(utils::NewError("unsupported image format: no data"));
  // The sniffers of some formats look further than the start (a TIFF's
  // directory); libvips asks the source itself. BMP is read only from memory.
  const bool bmp = head->size() >= 2 && (*head)[0] == 'B' && (*head)[1] == 'M';
  Result<ImageFormat> format = ImageFormat::kBmp;
  if (!bmp) {
    auto sniffing = source.NewSource();
    if (!sniffing) return Unexpected(sniffing.error());
    format = FormatOfLoader(vips_foreign_find_load_source(sniffing->get_source()), *head);
    if (!format && source.err()) return Unexpected(Errorf("error reading image data: {}", source.err()));
  }
  if (!format) return Unexpected(format.error());
  if (*format == ImageFormat::kHeif || *format == ImageFormat::kBmp) {
    auto all = source.All();
    if (!all) return Unexpected(all.error());
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(*all));
    auto loaded = Load(*owned, hint);
    if (loaded) loaded->owned = std::move(owned);
    return loaded;
  }
  auto loaded = LoadWith(
      *format,
      [&source](int shrink) {
        auto vsource = source.NewSource();
        if (!vsource) throw vips::VError(vsource.error().message());
        return vips::VImage::new_from_source(*vsource, "", LoadOptions(shrink));
      },
      {}, hint);
  if (!loaded && source.err()) return Unexpected(Errorf("{}: {}", loaded.error(), source.err()));
  return loaded;
}

// Runs a libvips step, turning its exception into an error.
template <typename F>
Result<vips::VImage> Step(std::string_view what, F&& f) {
  try {
    return f();
  } catch (const vips::VError& e) {
    return Unexpected(Errorf("error {}: {}", what, TakeVipsError(e)));
  }
}

// 8-bit sRGB with 3 bands, or 4 with alpha.
vips::VImage ToSRGB8(const vips::VImage& image) {
  vips::VImage x = image;
  if (x.interpretation() != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR) {
    x = x.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  if (x.bands() > 4) x = x.extract_band(0, vips::VImage::option()->set("n", 4));
  return x;
}

}  // namespace

std::string_view ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBmp:
      return "bmp";
    case ImageFormat::kTiff:
      return "tiff";
    case ImageFormat::kGif:
      return "gif";
    case ImageFormat::kJpeg:
      return "jpeg";
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kWebp:
      return "webp";
    case ImageFormat::kHeif:
      return "heif";
  }
  return "unknown";
}

Result<ImageHeader> ProbeImage(std::span<const std::uint8_t> data) {
  auto loaded = Load(data);
  if (!loaded) return Unexpected(loaded.error());
  return loaded->header;
}

Result<ImageHeader> ProbeImage(ReadCloserWithSize& in) {
  StreamSource source(in);
  auto loaded = Load(source);
  if (!loaded) return Unexpected(loaded.error());
  return loaded->header;
}

namespace {

// Decodes the loaded picture and turns it upright. With `fit`, the picture is
// resampled on the way to the displayed size `fit` asks for (as stored, then
// turned), so that only the codec's and the resampler's working lines and the
// output are in memory.
Result<DecodedImage> DecodeLoaded(const Loaded& loaded, const FitFunction* fit = nullptr) {
  DecodedImage out;
  out.format = loaded.header.format;
  out.orientation = loaded.header.orientation;
  out.width = loaded.header.width;
  out.height = loaded.header.height;
  out.shrink = loaded.shrink;
  vips::VImage source = loaded.image;
  if (fit != nullptr) {
    auto [width, height] = (*fit)(out.width, out.height);
    if (width <= 0 || height <= 0) return Unexpected(Errorf("invalid target size {}x{}", width, height));
    if (out.orientation >= 5) std::swap(width, height);
    if (source.width() != width || source.height() != height) {
      auto chain = Step("resizing image", [&] { return ResizeChain(source, width, height, Kernel::kLanczos3); });
      if (!chain) return Unexpected(chain.error());
      source = *chain;
    }
  }
  auto pixels = utils::DecodePixels(source);
  if (!pixels) return Unexpected(pixels.error());
  auto upright = ApplyOrientation(*pixels, out.orientation);
  if (!upright) return Unexpected(upright.error());
  auto final_image = Step("decoding image", [&] { return upright->copy_memory(); });
  if (!final_image) return Unexpected(final_image.error());
  // The turn is done; a saver or a later autorotate must not do it again.
  final_image->remove(VIPS_META_ORIENTATION);
  out.image = *final_image;
  return out;
}

Result<DecodedImage> Decode(std::span<const std::uint8_t> data, const DecodeHint* hint) {
  auto loaded = Load(data, hint);
  if (!loaded) return Unexpected(loaded.error());
  return DecodeLoaded(*loaded);
}

// The rows of a picture while it decodes: the decoding thread fills them top
// to bottom, and a libvips image over them (RowsImage) hands each region to
// its reader once every row of it has arrived, so a resampler on another
// thread follows the decoder closely and never reads a row before it is there.
class DecodingRows {
 public:
  DecodingRows(int height, std::size_t line) : height_(height), line_(line) {}
  ~DecodingRows() { g_free(pixels_); }
  DecodingRows(const DecodingRows&) = delete;
  DecodingRows& operator=(const DecodingRows&) = delete;

  bool Allocate() {
    pixels_ = static_cast<std::uint8_t*>(g_try_malloc(line_ * static_cast<std::size_t>(height_)));
    return pixels_ != nullptr;
  }
  std::uint8_t* Row(int y) const { return pixels_ + line_ * static_cast<std::size_t>(y); }

  // Rows [0, done) hold their pixels.
  void Arrived(int done) {
    {
      std::lock_guard lock(mu_);
      done_ = done;
    }
    cv_.notify_all();
  }
  // No more rows come: a reader waiting for one fails.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Closes and frees the rows; only once no reader is past its wait.
  void Release() {
    Close();
    std::lock_guard lock(mu_);
    g_free(pixels_);
    pixels_ = nullptr;
  }

  // Waits until rows [0, end) have arrived; false when they never will.
  bool WaitFor(int end) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || done_ >= end; });
    return !closed_;
  }

  // Copies the region's rows out; fails once the rows are closed.
  static int Generate(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* self = static_cast<DecodingRows*>(a);
    const VipsRect& r = out->valid;
    if (!self->WaitFor(r.top + r.height)) {
      vips_error("decode", "%s", "the picture's rows did not arrive");
      return -1;
    }
    const std::size_t pel = VIPS_IMAGE_SIZEOF_PEL(out->im);
    for (int y = r.top; y < r.top + r.height; ++y) {
      std::memcpy(VIPS_REGION_ADDR(out, r.left, y), self->Row(y) + pel * static_cast<std::size_t>(r.left),
                  pel * static_cast<std::size_t>(r.width));
    }
    return 0;
  }

 private:
  const int height_;
  const std::size_t line_;
  std::uint8_t* pixels_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  bool closed_ = false;
};

// An image over `rows` with the header DecodePixels gives `like` (size,
// bands, format, interpretation, resolution; no metadata), so every step
// after it sees what it would see over the whole decoded picture. The image
// owns `rows`: steps the operation cache keeps may hold it after the decode.
vips::VImage RowsImage(const vips::VImage& like, std::shared_ptr<DecodingRows> rows) {
  VipsImage* image = vips_image_new();
  vips_image_init_fields(image, like.width(), like.height(), like.bands(), like.format(), VIPS_CODING_NONE,
                         like.interpretation(), like.xres(), like.yres());
  vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr);
  auto* held = new std::shared_ptr<DecodingRows>(std::move(rows));
  g_object_set_data_full(G_OBJECT(image), "vantorelm-decoding-rows", held,
                         [](gpointer p) { delete static_cast<std::shared_ptr<DecodingRows>*>(p); });
  if (vips_image_generate(image, nullptr, &DecodingRows::Generate, nullptr, held->get(), nullptr) != 0) {
    g_object_unref(image);
    throw vips::VError();
  }
  return vips::VImage(image);
}

// Decodes the loaded picture (orientation 1 or 2: rows arrive in display
// order) on this thread while a second thread turns and resamples the rows
// that have arrived into a width x height picture in memory. The pixels are
// those of ResizeChain over the whole decoded, turned picture.
Result<vips::VImage> DecodeResampling(const vips::VImage& source, int orientation, int width, int height) {
  const int rows_total = source.height();
  const auto line = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(source.get_image()));
  auto rows = std::make_shared<DecodingRows>(rows_total, line);
  if (!rows->Allocate()) return Unexpected(utils::NewError("error decoding image: out of memory"));

  Result<vips::VImage> resampled = Unexpected(utils::NewError("error resizing image: not done"));
  std::thread resampler([&, rows] {
    try {
      vips::VImage arriving = RowsImage(source, rows);
      auto turned = ApplyOrientation(arriving, orientation);
      if (!turned) {
        resampled = Unexpected(turned.error());
        return;
      }
      resampled = utils::DecodePixels(ResizeChain(*turned, width, height, Kernel::kLanczos3));
    } catch (const vips::VError& e) {
      resampled = Unexpected(Errorf("error resizing image: {}", TakeVipsError(e)));
    } catch (const std::exception& e) {
      resampled = Unexpected(Errorf("error resizing image: {}", e.what()));
    }
    vips_thread_shutdown();
  });

  utils::Error decode_err;
  VipsRegion* region = vips_region_new(source.get_image());
  constexpr int kStrip = 32;
  for (int top = 0; top < rows_total; top += kStrip) {
    VipsRect rect{0, top, source.width(), std::min(kStrip, rows_total - top)};
    if (region == nullptr || vips_region_prepare(region, &rect) != 0) {
      std::string detail = vips_error_buffer();
      vips_error_clear();
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      decode_err = Errorf("error decoding image: {}", detail);
      break;
    }
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      std::memcpy(rows->Row(y), VIPS_REGION_ADDR(region, 0, y), line);
    }
    rows->Arrived(rect.top + rect.height);
  }
  if (region != nullptr) g_object_unref(region);
  if (decode_err) rows->Close();
  resampler.join();
  // Steps the operation cache keeps must neither wait for rows nor read them.
  rows->Release();
  if (decode_err) return Unexpected(decode_err);
  return resampled;
}

}  // namespace

Result<DecodedImage> DecodeImageFitted(ReadCloserWithSize& in, const DecodeHint& hint, const FitFunction& fit) {
  StreamSource source(in);
  auto loaded = Load(source, &hint);
  if (!loaded) return Unexpected(loaded.error());
  const std::int64_t pixels = static_cast<std::int64_t>(loaded->image.width()) * loaded->image.height();
  auto with_cause = [&](Result<DecodedImage> r) -> Result<DecodedImage> {
    if (!r && source.err()) return Unexpected(Errorf("{}: {}", r.error(), source.err()));
    return r;
  };
  // Large pictures are resampled while they stream in already.
  if (pixels > kMaxWholeDecodePixels) return with_cause(DecodeLoaded(*loaded, &fit));
  auto [width, height] = fit(loaded->header.width, loaded->header.height);
  if (width <= 0 || height <= 0) return Unexpected(Errorf("invalid target size {}x{}", width, height));
  const int orientation = loaded->header.orientation;
  const vips::VImage& stored = loaded->image;
  if (orientation > 2 || (stored.width() == width && stored.height() == height)) {
    // Turned pictures need every row before the first turned one.
    Result<DecodedImage> decoded = with_cause(DecodeLoaded(*loaded));
    if (!decoded) return decoded;
    auto resized = Resize(decoded->image, width, height);
    if (!resized) return Unexpected(resized.error());
    decoded->image = *resized;
    return decoded;
  }
  DecodedImage out;
  out.format = loaded->header.format;
  out.orientation = orientation;
  out.width = loaded->header.width;
  out.height = loaded->header.height;
  out.shrink = loaded->shrink;
  auto resampled = DecodeResampling(stored, orientation, width, height);
  if (!resampled) return with_cause(Unexpected(resampled.error()));
  out.image = *resampled;
  return out;
}

Result<DecodedImage> DecodeImage(ReadCloserWithSize& in, const DecodeHint& hint, const FitFunction& fit) {
  StreamSource source(in);
  auto loaded = Load(source, &hint);
  if (!loaded) return Unexpected(loaded.error());
  const std::int64_t pixels = static_cast<std::int64_t>(loaded->image.width()) * loaded->image.height();
  Result<DecodedImage> decoded = DecodeLoaded(*loaded, fit && pixels > kMaxWholeDecodePixels ? &fit : nullptr);
  if (!decoded && source.err()) return Unexpected(Errorf("{}: {}", decoded.error(), source.err()));
  return decoded;
}

Result<DecodedImage> DecodeImage(std::span<const std::uint8_t> data) { return Decode(data, nullptr); }

Result<DecodedImage> DecodeImage(std::span<const std::uint8_t> data, const DecodeHint& hint) {
  return Decode(data, &hint);
}

Result<DecodedImage> DecodeImageFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Unexpected(Errorf("error reading {}: {}", path.string(), utils::kErrNotFound));
  if (size > kMaxImageFileBytes) {
    return Unexpected(Errorf("error reading {}: image file too large ({} bytes)", path.string(), size));
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    return Unexpected(Errorf("error reading {}", path.string()));
  }
  auto decoded = DecodeImage(data);
  if (!decoded) return Unexpected(Errorf("error decoding {}: {}", path.string(), decoded.error()));
  return decoded;
}

Result<vips::VImage> Resize(const vips::VImage& image, int width, int height, Kernel kernel) {
  if (width <= 0 || height <= 0) return Unexpected(Errorf("invalid target size {}x{}", width, height));
  if (image.is_null() || image.width() <= 0 || image.height() <= 0) {
    return Unexpected(utils::NewError("invalid image"));
  }
  if (image.width() == width && image.height() == height) return image;
  return Step("resizing image", [&] { return ResizeChain(image, width, height, kernel).copy_memory(); });
}

Result<vips::VImage> FlipHorizontal(const vips::VImage& image) {
  return Step("flipping image", [&] { return image.flip(VIPS_DIRECTION_HORIZONTAL); });
}
Result<vips::VImage> FlipVertical(const vips::VImage& image) {
  return Step("flipping image", [&] { return image.flip(VIPS_DIRECTION_VERTICAL); });
}
Result<vips::VImage> Rotate90(const vips::VImage& image) {
  return Step("rotating image", [&] { return image.rot(VIPS_ANGLE_D90); });
}
Result<vips::VImage> Rotate180(const vips::VImage& image) {
  return Step("rotating image", [&] { return image.rot(VIPS_ANGLE_D180); });
}
Result<vips::VImage> Rotate270(const vips::VImage& image) {
  return Step("rotating image", [&] { return image.rot(VIPS_ANGLE_D270); });
}
Result<vips::VImage> Transpose(const vips::VImage& image) {
  return Step("transposing image", [&] { return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL); });
}
Result<vips::VImage> Transverse(const vips::VImage& image) {
  return Step("transposing image",
              [&] { return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL); });
}

Result<vips::VImage> ApplyOrientation(const vips::VImage& image, int orientation) {
  switch (orientation) {
    case 2:
      return FlipHorizontal(image);
    case 3:
      return Rotate180(image);
    case 4:
      return FlipVertical(image);
    case 5:
      return Transpose(image);
    case 6:
      return Rotate90(image);
    case 7:
      return Transverse(image);
    case 8:
      return Rotate270(image);
    default:
      return image;
  }
}

Result<vips::VImage> SmartCrop(const vips::VImage& image, int aspect_width, int aspect_height) {
  if (aspect_width <= 0 || aspect_height <= 0) {
    return Unexpected(Errorf("invalid crop ratio {}:{}", aspect_width, aspect_height));
  }
  if (image.is_null() || image.width() <= 0 || image.height() <= 0) {
    return Unexpected(utils::NewError("invalid image"));
  }
  // The largest region of that ratio: full width or full height.
  int width = image.width();
  auto height = static_cast<int>(std::llround(static_cast<double>(width) * aspect_height / aspect_width));
  if (height > image.height()) {
    height = image.height();
    width = static_cast<int>(std::llround(static_cast<double>(height) * aspect_width / aspect_height));
  }
  width = std::clamp(width, 1, image.width());
  height = std::clamp(height, 1, image.height());
  return Step("finding crop", [&] {
    return image.smartcrop(width, height,
                           vips::VImage::option()->set("interesting", VIPS_INTERESTING_ATTENTION));
  });
}

Result<std::string> EncodeWebP(const vips::VImage& image, float quality) {
  if (image.is_null() || image.width() <= 0 || image.height() <= 0) {
    return Unexpected(utils::NewError("webp encode: invalid image"));
  }
  auto rgb = Step("preparing image", [&] {
    vips::VImage x = ToSRGB8(image);
    if (x.bands() == 1) x = x.colourspace(VIPS_INTERPRETATION_sRGB);
    if (x.bands() == 2) x = x.colourspace(VIPS_INTERPRETATION_sRGB);
    return x.copy_memory();
  });
  if (!rgb) return Unexpected(rgb.error());

  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    return Unexpected(utils::NewError("webp encode: library version mismatch"));
  }
  config.quality = std::clamp(std::isnan(quality) ? 0.0f : quality, 0.0f, 100.0f);
  config.lossless = 0;
  config.exact = 0;
  // A second thread for the analysis and the alpha plane; the bitstream is
  // the same as with one.
  config.thread_level = 1;
  picture.use_argb = 0;
  picture.width = rgb->width();
  picture.height = rgb->height();

  const auto* pixels = static_cast<const std::uint8_t*>(rgb->data());
  const int bands = rgb->bands();
  const int stride = rgb->width() * bands;
  const int imported = bands == 4 ? WebPPictureImportRGBA(&picture, pixels, stride)
                                  : WebPPictureImportRGB(&picture, pixels, stride);
  if (!imported) {
    WebPPictureFree(&picture);
    return Unexpected(utils::NewError("webp encode: out of memory"));
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture) != 0;
  const WebPEncodingError code = picture.error_code;
  WebPPictureFree(&picture);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    return Unexpected(Errorf("webp encode: libwebp error {}", static_cast<int>(code)));
  }
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

Result<std::string> EncodeJpeg(const vips::VImage& image, int quality) {
  if (quality < 1 || quality > 100) return Unexpected(Errorf("invalid jpeg quality {}", quality));
  if (image.is_null() || image.width() <= 0 || image.height() <= 0) {
    return Unexpected(utils::NewError("jpeg encode: invalid image"));
  }
  try {
    vips::VImage x = ToSRGB8(image);
    if (x.has_alpha()) {
      x = x.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    x.cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(".jpg", &buffer, &size,
                         vips::VImage::option()->set("Q", quality)->set("strip", true));
    std::string out(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return out;
  } catch (const vips::VError& e) {
    return Unexpected(Errorf("jpeg encode: {}", TakeVipsError(e)));
  }
}

}  // namespace vantorelm::media
