#include "core/pkg/photo/metadata.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exiv2/bmffimage.hpp>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vantorelm::photo {

const utils::Error kErrNoExif = utils::Error::Sentinel("no exif data");

namespace {

using utils::Errorf;
using utils::Result;
using utils::Unexpected;

// exiv2 keeps process-wide state (the XMP toolkit, BMFF support, its log level)
// that must be set up once, before any thread parses.
void StartExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
  });
}

// The containers we parse; exiv2 knows many more (raw formats, PSD, EPS, ...),
// which nothing here needs and which only widen what hostile files can reach.
bool AllowedImageType(int type) {
  static constexpr std::array kAllowed = {
      Exiv2::ImageType::jpeg, Exiv2::ImageType::tiff, Exiv2::ImageType::png,
      Exiv2::ImageType::webp, Exiv2::ImageType::bmff,
  };
  return std::find(kAllowed.begin(), kAllowed.end(), type) != kAllowed.end();
}

// The EXIF groups listed; maker notes (vendor groups) and extra TIFF pages are not.
bool ListedExifGroup(const std::string& group) {
  return group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop" || group == "Thumbnail";
}

template <typename T>
const T* As(const Exiv2::Value& v) {
  return dynamic_cast<const T*>(&v);
}

template <typename T>
std::vector<T> CopyList(const Exiv2::Value& v) {
  if (const auto* typed = As<Exiv2::ValueType<T>>(v)) return typed->value_;
  return {};
}

Value ConvertExifValue(const Exiv2::Value& v) {
  switch (v.typeId()) {
    case Exiv2::asciiString:
      // exiv2 drops the terminating NUL bytes already.
      if (const auto* s = As<Exiv2::StringValueBase>(v)) {
        std::string text = s->value_;
        if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        return text;
      }
      return v.toString();
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::undefined: {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(v.size()));
      if (!bytes.empty()) v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::bigEndian);
      return bytes;
    }
    case Exiv2::unsignedShort:
      return CopyList<std::uint16_t>(v);
    case Exiv2::unsignedLong:
    case Exiv2::tiffIfd:
      return CopyList<std::uint32_t>(v);
    case Exiv2::signedShort:
      return CopyList<std::int16_t>(v);
    case Exiv2::signedLong:
      return CopyList<std::int32_t>(v);
    case Exiv2::unsignedRational: {
      std::vector<URational> out;
      for (const auto& [n, d] : CopyList<Exiv2::URational>(v)) out.push_back({n, d});
      return out;
    }
    case Exiv2::signedRational: {
      std::vector<SRational> out;
      for (const auto& [n, d] : CopyList<Exiv2::Rational>(v)) out.push_back({n, d});
      return out;
    }
    case Exiv2::tiffFloat: {
      std::vector<double> out;
      for (float f : CopyList<float>(v)) out.push_back(f);
      return out;
    }
    case Exiv2::tiffDouble:
      return CopyList<double>(v);
    default:
      // A "comment" (UserComment) or another exiv2-specific type: the stored bytes.
      if (v.typeId() == Exiv2::comment || v.typeId() == Exiv2::directory) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(v.size()));
        if (!bytes.empty()) v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::bigEndian);
        return bytes;
      }
      return std::monostate{};
  }
}

// exiv2 reports a UserComment as its own "comment" type; the file stores it as
// UNDEFINED, which is what callers know it by.
std::uint16_t StoredType(const Exiv2::Exifdatum& d) {
  if (d.typeId() == Exiv2::comment) return kTypeUndefined;
  return static_cast<std::uint16_t>(d.typeId());
}

std::vector<Entry> ListExif(const Exiv2::ExifData& exif, bool first_directory_only) {
  std::vector<Entry> out;
  for (const Exiv2::Exifdatum& d : exif) {
    std::string group = d.groupName();
    if (first_directory_only ? group != "Image" : !ListedExifGroup(group)) continue;
    Entry e;
    e.source = Source::kExif;
    e.group = std::move(group);
    e.name = d.tagName();
    e.type = StoredType(d);
    e.value = ConvertExifValue(d.value());
    out.push_back(std::move(e));
  }
  return out;
}

std::string CapitalFirst(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

Value ConvertXmpValue(const Exiv2::Value& v) {
  if (const auto* array = As<Exiv2::XmpArrayValue>(v)) {
    std::vector<std::string> items;
    for (long i = 0; i < array->count(); ++i) items.push_back(array->toString(i));
    return items;
  }
  if (const auto* alt = As<Exiv2::LangAltValue>(v)) {
    if (auto it = alt->value_.find("x-default"); it != alt->value_.end()) return it->second;
    if (!alt->value_.empty()) return alt->value_.begin()->second;
    return std::string();
  }
  return v.toString();
}

// The metadata of one image, taken out of exiv2's image object (or, for HEIF,
// assembled from the container's items).
struct Metadata {
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
  std::string xmp_packet;
};

// The XMP packet as the file stores it. The non-const xmpPacket() of exiv2
// serialises its parsed XMP data again, which turns element-form properties
// into attributes and drops what its parser skipped; readers of the packet
// must see what is really there. A TIFF keeps its packet in the XMLPacket tag
// only.
std::string RawXmpPacket(const Exiv2::Image& image) {
  std::string packet = image.xmpPacket();
  if (!packet.empty()) return packet;
  const Exiv2::ExifData& exif = image.exifData();
  auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
  if (it == exif.end() || it->size() <= 0) return packet;
  packet.resize(static_cast<std::size_t>(it->size()));
  it->copy(reinterpret_cast<Exiv2::byte*>(packet.data()), Exiv2::invalidByteOrder);
  return packet;
}

Metadata TakeMetadata(Exiv2::Image& image) {
  return {image.exifData(), image.iptcData(), image.xmpData(), RawXmpPacket(image)};
}

bool IsHeifContainer(std::span<const std::uint8_t> head) {
  return head.size() >= 12 && std::string_view(reinterpret_cast<const char*>(head.data()) + 4, 4) == "ftyp";
}

// exiv2 0.27 finds no EXIF or XMP in HEIF files that libheif and other tools
// write, so the items are taken from libheif and only parsed by exiv2.
Result<Metadata> HeifMetadata(heif_context* ctx) {
  heif_image_handle* raw = nullptr;
  heif_error err = heif_context_get_primary_image_handle(ctx, &raw);
  if (err.code != heif_error_Ok) return Unexpected(Errorf("error reading heif container: {}", err.message));
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(raw,
                                                                               heif_image_handle_release);
  heif_image_handle* handle = owned.get();
  Metadata out;
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
  heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (heif_item_id id : ids) {
    std::string type = heif_image_handle_get_metadata_type(handle, id);
    std::string content = heif_image_handle_get_metadata_content_type(handle, id);
    std::vector<std::uint8_t> data(heif_image_handle_get_metadata_size(handle, id));
    if (data.empty() || heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok)
      continue;
    if (type == "Exif" && out.exif.empty() && data.size() > 4) {
      // A 4-byte offset from the end of itself to the TIFF header comes first.
      std::size_t offset =
          4 + (std::size_t{data[0]} << 24 | std::size_t{data[1]} << 16 | std::size_t{data[2]} << 8 | data[3]);
      if (offset < data.size()) {
        Exiv2::ExifParser::decode(out.exif, data.data() + offset,
                                  static_cast<std::uint32_t>(data.size() - offset));
      }
    } else if (type == "mime" && content == "application/rdf+xml" && out.xmp_packet.empty()) {
      out.xmp_packet.assign(data.begin(), data.end());
      if (Exiv2::XmpParser::decode(out.xmp, out.xmp_packet) != 0) out.xmp.clear();
    }
  }
  return out;
}

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  ~HeifContext() { heif_context_free(ctx); }
};

// Opens `io` as an image of an allowed type and reads its metadata. exiv2
// throws on malformed data; the exception ends here as an error.
Result<Metadata> OpenImage(Exiv2::BasicIo::AutoPtr io) {
  StartExiv2();
  try {
    if (io->open() != 0) return Unexpected(utils::NewError("cannot open image data"));
    int type = Exiv2::ImageFactory::getType(*io);
    io->close();
    if (!AllowedImageType(type)) return Unexpected(utils::NewError("unsupported image data"));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return Unexpected(utils::NewError("unsupported image data"));
    image->readMetadata();
    return TakeMetadata(*image);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("error reading image metadata: {}", e.what()));
  }
}

Result<Metadata> OpenBuffer(std::span<const std::uint8_t> data) {
  if (data.empty()) return Unexpected(utils::NewError("empty image data"));
  if (IsHeifContainer(data)) {
    StartExiv2();
    HeifContext heif;
    heif_error err = heif_context_read_from_memory_without_copy(heif.ctx, data.data(), data.size(), nullptr);
    if (err.code != heif_error_Ok) return Unexpected(Errorf("error reading heif container: {}", err.message));
    try {
      return HeifMetadata(heif.ctx);
    } catch (const std::exception& e) {
      return Unexpected(Errorf("error reading image metadata: {}", e.what()));
    }
  }
  return OpenImage(Exiv2::BasicIo::AutoPtr(
      new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(data.data()), static_cast<long>(data.size()))));
}

// Serves exiv2 from a seekable stream, so that it seeks from segment to
// segment and reads only the metadata, never the pixels in between. The one
// container parsed from a single block (TIFF) asks for all of it through
// mmap(); it gets what the stream holds, read once, which the caller bounds.
class StreamIo final : public Exiv2::BasicIo {
 public:
  explicit StreamIo(std::istream& in) : in_(in) {
    in_.clear();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    size_ = end > 0 ? static_cast<std::size_t>(end) : 0;
    if (!in_) failed_ = true;
  }

  int open() override {
    pos_ = 0;
    eof_ = false;
    return failed_ ? 1 : 0;
  }
  int close() override { return 0; }
  long write(const Exiv2::byte* /*data*/, long /*wcount*/) override { return 0; }
  long write(Exiv2::BasicIo& /*src*/) override { return 0; }
  int putb(Exiv2::byte /*data*/) override { return EOF; }
  void transfer(Exiv2::BasicIo& /*src*/) override { throw std::logic_error("image data is read-only"); }

  Exiv2::DataBuf read(long rcount) override {
    // A length read from the file is checked against what the stream holds
    // before anything is allocated for it.
    if (rcount < 0 || static_cast<std::size_t>(rcount) > size_) throw std::length_error("read past image data");
    Exiv2::DataBuf buf(rcount);
    buf.size_ = read(buf.pData_, rcount);
    return buf;
  }

  long read(Exiv2::byte* buf, long rcount) override {
    if (rcount <= 0) return 0;
    if (pos_ >= size_) {
      eof_ = true;
      return 0;
    }
    const auto want = static_cast<std::streamsize>(std::min<std::size_t>(static_cast<std::size_t>(rcount), size_ - pos_));
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos_));
    in_.read(reinterpret_cast<char*>(buf), want);
    const auto got = static_cast<long>(in_.gcount());
    if (in_.bad() || (got < want && !in_.eof())) failed_ = true;
    pos_ += static_cast<std::size_t>(got);
    if (got < rcount) eof_ = true;
    return got;
  }

  int getb() override {
    Exiv2::byte b = 0;
    return read(&b, 1) == 1 ? b : EOF;
  }

  int seek(long offset, Position pos) override {
    const long base = pos == beg ? 0 : pos == cur ? static_cast<long>(pos_) : static_cast<long>(size_);
    const long target = base + offset;
    if (target < 0) return 1;
    if (static_cast<std::size_t>(target) > size_) {
      eof_ = true;
      return 1;
    }
    pos_ = static_cast<std::size_t>(target);
    eof_ = false;
    return 0;
  }

  Exiv2::byte* mmap(bool writeable) override {
    if (writeable) throw std::logic_error("image data is read-only");
    if (!mapped_) {
      std::vector<Exiv2::byte> all(size_);
      const std::size_t keep = pos_;
      pos_ = 0;
      const long got = read(all.data(), static_cast<long>(all.size()));
      pos_ = keep;
      eof_ = false;
      if (failed_ || static_cast<std::size_t>(got) != all.size()) throw std::runtime_error("error reading image data");
      mapped_ = std::move(all);
    }
    return mapped_->data();
  }
  int munmap() override {
    mapped_.reset();
    return 0;
  }

  long tell() const override { return static_cast<long>(pos_); }
  std::size_t size() const override { return size_; }
  bool isopen() const override { return true; }
  int error() const override { return failed_ ? 1 : 0; }
  bool eof() const override { return eof_; }
  std::string path() const override { return "stream"; }

 private:
  std::istream& in_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::optional<std::vector<Exiv2::byte>> mapped_;
};

// A stream: HEIF goes to libheif from memory as a buffer does; everything else
// is served to exiv2 where it seeks.
Result<Metadata> OpenStream(std::istream& in) {
  std::array<std::uint8_t, 12> head{};
  in.clear();
  in.seekg(0);
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  if (in.bad()) return Unexpected(utils::NewError("error reading image data"));
  if (got == 0) return Unexpected(utils::NewError("empty image data"));
  if (IsHeifContainer(std::span(head.data(), got))) {
    // libheif takes the container from memory; the caller bounds the stream.
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (!in || size <= 0) return Unexpected(utils::NewError("error reading image data"));
    auto all = ReadPrefix(in, static_cast<std::size_t>(size));
    if (!all) return Unexpected(all.error());
    return OpenBuffer(std::span(reinterpret_cast<const std::uint8_t*>(all->data()), all->size()));
  }
  return OpenImage(Exiv2::BasicIo::AutoPtr(new StreamIo(in)));
}

// An open regular file, mapped: the readers touch only the pages that hold
// metadata, wherever in the file they lie. Read through the descriptor the
// caller checked, never again by name: what the name points at may have
// changed since (a named pipe put there would block an open for ever).
Result<Metadata> OpenDescriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(utils::NewError(fmt::format("stat: {}", std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) return Unexpected(utils::NewError("not a regular file"));
  if (st.st_size <= 0) return Unexpected(utils::NewError("empty image data"));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Unexpected(utils::NewError(fmt::format("mmap: {}", std::strerror(errno))));
  // The metadata is copied out of the image: nothing points into the mapping
  // once it is gone.
  Result<Metadata> meta = OpenBuffer(std::span(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  return meta;
}

// A plain file, never ImageFactory::open(path): that one fetches "http://" and
// similar paths over the network. Opening never blocks, and only a regular
// file is read.
Result<Metadata> OpenFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Unexpected(Errorf("error opening {}: {}", path.string(), utils::kErrNotFound));
    return Unexpected(utils::NewError(fmt::format("error opening {}: {}", path.string(), std::strerror(errno))));
  }
  Result<Metadata> meta = OpenDescriptor(fd);
  ::close(fd);
  if (!meta) return Unexpected(Errorf("error opening {}: {}", path.string(), meta.error()));
  return meta;
}

Result<std::vector<Entry>> ExifOf(Result<Metadata> meta) {
  if (!meta) return Unexpected(meta.error());
  if (meta->exif.empty()) return Unexpected(Errorf("error reading exif: {}", kErrNoExif));
  try {
    return ListExif(meta->exif, false);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("error reading exif: {}", e.what()));
  }
}

utils::Error Walk(Result<Metadata> meta, const WalkOptions& options, const TagCallback& on_tag,
                  const XmpPacketCallback& on_xmp_packet) {
  if (!meta) return meta.error();
  try {
    if (options.exif) {
      for (const Entry& e : ListExif(meta->exif, !options.all_exif_directories)) on_tag(e);
    }
    if (options.iptc) {
      for (const Exiv2::Iptcdatum& d : meta->iptc) {
        Entry e;
        e.source = Source::kIptc;
        e.group = d.recordName();
        e.name = d.tagName();
        e.value = d.value().toString();
        on_tag(e);
      }
    }
    if (options.xmp) {
      if (on_xmp_packet && !meta->xmp_packet.empty()) on_xmp_packet(meta->xmp_packet);
      for (const Exiv2::Xmpdatum& d : meta->xmp) {
        Entry e;
        e.source = Source::kXmp;
        e.group = d.groupName();
        e.name = CapitalFirst(d.tagName());
        e.value = ConvertXmpValue(d.value());
        on_tag(e);
      }
    }
  } catch (const std::exception& e) {
    return Errorf("error reading image metadata: {}", e.what());
  }
  return {};
}

}  // namespace

Result<std::string> ReadPrefix(std::istream& in, std::size_t max_bytes) {
  std::string out(max_bytes, '\0');
  std::size_t got = 0;
  try {
    while (got < max_bytes && in) {
      in.read(out.data() + got, static_cast<std::streamsize>(max_bytes - got));
      got += static_cast<std::size_t>(in.gcount());
    }
  } catch (const std::exception& e) {
    return Unexpected(Errorf("error reading image data: {}", e.what()));
  }
  if (in.bad() || (!in && !in.eof())) return Unexpected(utils::NewError("error reading image data"));
  out.resize(got);
  return out;
}

Result<std::vector<Entry>> ReadExif(std::span<const std::uint8_t> data) { return ExifOf(OpenBuffer(data)); }

Result<std::vector<Entry>> ReadExifFile(const std::filesystem::path& path) { return ExifOf(OpenFile(path)); }
Result<std::vector<Entry>> ReadExifDescriptor(int fd) { return ExifOf(OpenDescriptor(fd)); }

Result<std::vector<Entry>> ParseExifBlock(std::span<const std::uint8_t> block) {
  StartExiv2();
  static constexpr std::string_view kExifHeader{"Exif\0\0", 6};
  std::string_view view(reinterpret_cast<const char*>(block.data()), block.size());
  if (view.starts_with(kExifHeader)) block = block.subspan(kExifHeader.size());
  if (block.empty()) return Unexpected(Errorf("error reading exif: {}", kErrNoExif));
  try {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(block.data()),
                              static_cast<std::uint32_t>(block.size()));
    if (exif.empty()) return Unexpected(Errorf("error reading exif: {}", kErrNoExif));
    return ListExif(exif, false);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("error reading exif: {}", e.what()));
  }
}

utils::Error WalkMetadata(std::span<const std::uint8_t> data, const WalkOptions& options,
                          const TagCallback& on_tag, const XmpPacketCallback& on_xmp_packet) {
  return Walk(OpenBuffer(data), options, on_tag, on_xmp_packet);
}

utils::Error WalkMetadataStream(std::istream& in, const WalkOptions& options, const TagCallback& on_tag,
                                const XmpPacketCallback& on_xmp_packet) {
  return Walk(OpenStream(in), options, on_tag, on_xmp_packet);
}

utils::Error WalkMetadataFile(const std::filesystem::path& path, const WalkOptions& options,
                              const TagCallback& on_tag, const XmpPacketCallback& on_xmp_packet) {
  return Walk(OpenFile(path), options, on_tag, on_xmp_packet);
}

utils::Error WalkMetadataDescriptor(int fd, const WalkOptions& options, const TagCallback& on_tag,
                                    const XmpPacketCallback& on_xmp_packet) {
  return Walk(OpenDescriptor(fd), options, on_tag, on_xmp_packet);
}

}  // namespace vantorelm::photo
