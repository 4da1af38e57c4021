/*
 * Finds where the video embedded in a motion photo begins, and decides whether a video must be
 * transcoded. motionPhotoVideoOffset first asks the photo's XMP: the file is read whole, its
 * format detected, its packets parsed with expat, and the start computed from the video's stated
 * length. If that fails or finds nothing, the bytes are searched for an MP4 header. Both ways move
 * the one shared reader, so each rewinds it first and the caller's position is put back at the
 * end. A negative offset means that no video was found.
 */
#include "core/pkg/platform/motion.h"
#include "core/pkg/utils/strings.h"

#include <expat.h>

#include <charconv>
#include <memory>
#include <span>
#include <spanstream>

#include "core/pkg/photo/metadata.h"
#include "core/pkg/platform/mp4ffseg/codecs.h"
#include "core/pkg/utils/image_format.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

namespace {

// 1,048,576 bytes, the most that one Read is asked for, both in ReadAll and in the header search.
constexpr size_t kReadChunk = 1 << 20;

// The 16-byte start of a 24-byte file-type box with major brand "mp42".
constexpr std::string_view kMp42Header("\x00\x00\x00\x18" "ftyp" "mp42" "\x00\x00\x00\x00", 16);

// The value in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
  // fall under the `< 0x20` test. They are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Accepts a decimal number only if it fills the whole text: "+5" gives 5, while "12a", "+" and ""
// are syntax errors. Blanks are not skipped, so callers trim first.
utils::Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (!s.empty() && *begin == '+') ++begin;  // a leading plus sign is a valid sign
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) {
    return utils::Unexpected(utils::Errorf("parsing {}: value out of range", Quote(s)));
  }
  // from_chars stops quietly at the first foreign character, hence the check of `ptr` against
  // `end`. The last condition refuses "+-5", which would otherwise parse as -5 once the plus sign
  // is skipped.
  if (ec != std::errc() || ptr != end || s.empty() || (begin != s.data() && begin < end && *begin == '-')) {
    return utils::Unexpected(utils::Errorf("parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

// Reads from the current position, so callers rewind first. A read of 0 bytes is the end; shorter
// reads than asked for are fine, as only the bytes received are appended.
utils::Result<std::string> ReadAll(mp4ffseg::ReadSeeker& r) {
  std::string out;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    auto n = r.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n) return utils::Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Splits an expat name "uri\x01local" (or "local" without a namespace).
constexpr char kNsSep = '\x01';
// "uri\x01Item" gives space "uri" and local "Item". Attributes without a prefix have no namespace
// in XML, so their space comes out empty.
void SplitName(const char* name, std::string& space, std::string& local) {
  std::string_view n(name);
  size_t sep = n.find(kNsSep);
  if (sep == std::string_view::npos) {
    space.clear();
    local = std::string(n);
  } else {
    space = std::string(n.substr(0, sep));
    local = std::string(n.substr(sep + 1));
  }
}

// The state behind expat's callbacks, which are static because expat takes plain function pointers
// and passes this object back as user data. `parser` must be set before parsing starts, since Fail
// stops it.
struct PacketParser {
  XML_Parser parser = nullptr;
  MotionPhotoPacket packet;
  utils::Error err;

  void Fail(utils::Error e) {
    // Keeps the first error. Expat may still deliver some callbacks after a stop, and a later one
    // must not replace the cause.
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<PacketParser*>(data);
    if (self->err) return;
    std::string space, local;
    SplitName(name, space, local);
    std::vector<XmlAttribute> attributes;
    // Expat passes names and values in turn, closed by a null: {"a", "1", "b", "2", null} yields
    // two attributes.
    for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
      XmlAttribute a;
      SplitName(atts[i], a.space, a.local);
      a.value = atts[i + 1];
      attributes.push_back(std::move(a));
    }
    // Matched by local name in whatever namespace; the flag attribute itself is checked against
    // the camera namespace.
    if (local == "Description") {
      auto flag = parseMotionPhotoFlag(attributes, kMotionPhotoCameraNamespace);
      if (!flag) return self->Fail(flag.error());
      // Only ever set, so a later Description without the flag does not undo an earlier one.
      if (*flag) self->packet.flag = true;
    } else if (space == kMotionPhotoContainerNamespace && local == "Item") {
      auto item = parseContainerItem(attributes);
      if (!item) return self->Fail(item.error());
      self->packet.items.push_back(std::move(*item));
    }
  }

  // XMP needs neither: refusing them keeps entity expansion and external
  // references out of reach of a crafted photo.
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<PacketParser*>(data)->Fail(utils::NewError("xml: document type declarations are not allowed"));
  }
  static void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<PacketParser*>(data)->Fail(utils::NewError("xml: entity declarations are not allowed"));
  }
};

// motionPhotoVideoOffset returns no errors, so this record is the only trace of a failure there.
void WarnErr(std::string_view message, const utils::Error& err) {
  utils::DefaultLogger().Warn(message, {{"err", err}});
}

}  // namespace

// The first matching attribute decides. 1 means true and other numbers false, as does a missing
// attribute; text that is not a number is an error.
utils::Result<bool> parseMotionPhotoFlag(const std::vector<XmlAttribute>& attributes, std::string_view space) {
  for (const XmlAttribute& a : attributes) {
    if (a.space != space || a.local != "MotionPhoto") continue;
    auto v = ParseInt(utils::TrimSpace(a.value));
    if (!v) return utils::Unexpected(utils::Errorf("invalid Camera:MotionPhoto value {}: {}", Quote(a.value), v.error()));
    return *v == 1;
  }
  return false;
}

// Attributes are matched by local name alone, and absent ones leave the field's default. A
// negative length passes here; motionPhotoOffsetFromContainer refuses it if the item is the video.
utils::Result<motionPhotoContainerItem> parseContainerItem(const std::vector<XmlAttribute>& attributes) {
  motionPhotoContainerItem item;
  for (const XmlAttribute& a : attributes) {
    if (a.local == "Mime") {
      item.mime = std::string(utils::TrimSpace(a.value));
    } else if (a.local == "Semantic") {
      item.semantic = std::string(utils::TrimSpace(a.value));
    } else if (a.local == "Length") {
      auto v = ParseInt(utils::TrimSpace(a.value));
      if (!v) return utils::Unexpected(utils::Errorf("invalid Item:Length value {}: {}", Quote(a.value), v.error()));
      item.length = *v;
    }
  }
  return item;
}

utils::Result<MotionPhotoPacket> parseMotionPhotoXMPPacket(std::string_view packet) {
  while (!packet.empty() && packet.back() == '\0') packet.remove_suffix(1);
  // Expat reports a document without elements as an error, but a blank packet merely means that
  // there is no motion photo data.
  if (utils::TrimSpace(packet).empty()) return MotionPhotoPacket{};

  // The deleter frees the parser on each return path. The separator given here is what SplitName
  // cuts at, so both must use kNsSep.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNsSep), &XML_ParserFree);
  if (!parser) return utils::Unexpected(utils::NewError("xml: out of memory"));
  PacketParser state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetStartElementHandler(parser.get(), &PacketParser::OnStart);
  XML_SetStartDoctypeDeclHandler(parser.get(), &PacketParser::OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), &PacketParser::OnEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  XML_Status status = XML_Parse(parser.get(), packet.data(), static_cast<int>(packet.size()), XML_TRUE);
  // Checked before the status: a stop from a callback also makes XML_Parse fail, but with a
  // general "aborted" message that would hide the reason.
  if (state.err) return utils::Unexpected(state.err);
  if (status != XML_STATUS_OK) {
    return utils::Unexpected(utils::Errorf("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                           XML_GetCurrentLineNumber(parser.get())));
  }
  return std::move(state.packet);
}

// The video is taken to run to the end of the file, so its start is the size less its length:
// 5,000,000 - 1,200,000 = 3,800,000. The first "MotionPhoto" item decides; if its length is not
// between 1 and the file size, later items are not tried.
utils::Result<MotionPhotoOffset> motionPhotoOffsetFromContainer(int64_t size,
                                                                const std::vector<motionPhotoContainerItem>& items) {
  for (const motionPhotoContainerItem& item : items) {
    if (item.semantic != "MotionPhoto") continue;
    if (item.length > 0 && item.length <= size) return MotionPhotoOffset{size - item.length, item.mime};
    return utils::Unexpected(
        utils::Errorf("invalid MotionPhoto item length {} for file size {}", item.length, size));
  }
  return MotionPhotoOffset{};
}

utils::Result<MotionPhotoOffset> extractMotionPhotoOffsetGoogleXmp(mp4ffseg::ReadSeeker& reader,
                                                                   std::string_view extension, int64_t size) {
  // The format is a property of the whole file: it is sniffed from the first
  // byte, wherever the caller left the reader.
  if (auto p = reader.Seek(0, mp4ffseg::Whence::kStart); !p) {
    return utils::Unexpected(utils::Errorf("failed to reset reader: {}", p.error()));
  }
  // These bytes serve both the format detection and the XMP walk, so they must outlive both.
  auto data = ReadAll(reader);
  if (!data) return utils::Unexpected(utils::Errorf("failed to detect format: {}", data.error()));
  std::ispanstream in(std::span<const char>(data->data(), data->size()));
  auto format = utils::DetectFormat(extension, in);
  if (!format) return utils::Unexpected(utils::Errorf("failed to detect format: {}", format.error()));
  if (auto p = reader.Seek(0, mp4ffseg::Whence::kStart); !p) {
    return utils::Unexpected(utils::Errorf("failed to reset reader: {}", p.error()));
  }
  auto meta_format = utils::MapImageFormatToImageMeta(*format);
  if (!meta_format) return utils::Unexpected(utils::Errorf("failed to map image format: {}", meta_format.error()));

  bool found = false;
  std::vector<motionPhotoContainerItem> items;
  utils::Error packet_err;
  photo::WalkOptions options{.exif = false, .iptc = false, .xmp = true};
  utils::Error err = photo::WalkMetadata(
      std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()), options, [](const photo::Entry&) {},
      [&](std::string_view packet) {
        if (packet_err) return;  // the first failure ends the walk's use
        auto parsed = parseMotionPhotoXMPPacket(packet);
        if (!parsed) {
          packet_err = parsed.error();
          return;
        }
        // Packets without the flag are ignored, items included. If several carry it, the last
        // one's items replace the earlier ones.
        if (parsed->flag) {
          found = true;
          items = std::move(parsed->items);
        }
      });
  if (!err) err = packet_err;
  if (err) return utils::Unexpected(utils::Errorf("failed to decode xmp: {}", err));
  // A flag without items counts as nothing found, not as an error, and so leads to the header
  // search.
  if (!found || items.empty()) return MotionPhotoOffset{};

  auto offset = motionPhotoOffsetFromContainer(size, items);
  if (!offset) {
    return utils::Unexpected(utils::Errorf("failed to extract motion photo offset from container: {}", offset.error()));
  }
  return offset;
}

utils::Result<MotionPhotoOffset> extractMotionPhotoOffsetMp4HeaderFallback(mp4ffseg::ReadSeeker& reader,
                                                                           int64_t size) {
  if (auto p = reader.Seek(0, mp4ffseg::Whence::kStart); !p) {
    return utils::Unexpected(utils::Errorf("failed to reset reader: {}", p.error()));
  }
  // Searched chunk by chunk, keeping the last bytes of each chunk so that a
  // header across a chunk boundary is still found.
  const size_t keep = kMp42Header.size() - 1;
  // Keeps 15 bytes, one less than the header: enough for the part of a split header that lies
  // before the boundary, too few to hold a whole one twice.
  std::string window;
  std::string buf(kReadChunk, '\0');
  // File offset of the window's first byte. After a full first chunk it is 1,048,576 - 15 =
  // 1,048,561, so a hit at index 5 of the next window lies at 1,048,566.
  int64_t window_start = 0;
  for (;;) {
    auto n = reader.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n) return utils::Unexpected(utils::Errorf("failed to read file for mp4 fallback scan: {}", n.error()));
    if (*n == 0) return MotionPhotoOffset{};
    window.append(buf.data(), *n);
    size_t hit = window.find(kMp42Header);
    if (hit != std::string::npos) {
      int64_t p = window_start + static_cast<int64_t>(hit);
      // A header at offset 0 means the file itself is an MP4, not a photo with a video inside. The
      // search ends at the first hit, valid or not.
      if (p > 0 && p < size) return MotionPhotoOffset{p, "video/mp4"};
      return utils::Unexpected(utils::Errorf("invalid mp4 offset {} for file size {}", p, size));
    }
    // Windows of up to 15 bytes stay whole, so very short reads still add up to a match.
    if (window.size() > keep) {
      window_start += static_cast<int64_t>(window.size() - keep);
      window.erase(0, window.size() - keep);
    }
  }
}

MotionPhotoOffset motionPhotoVideoOffset(mp4ffseg::ReadSeeker& reader, std::string_view extension, int64_t size) {
  auto position = mp4ffseg::Tell(reader);
  // The destructor puts the reader back on each way out. If the position could not be read at the
  // start, the reader stays where the search left it.
  struct Restore {
    mp4ffseg::ReadSeeker& r;
    utils::Result<int64_t>& pos;
    ~Restore() {
      if (pos) (void)r.Seek(*pos, mp4ffseg::Whence::kStart);
    }
  } restore{reader, position};

  // How much the reader really holds: the provider may pass a buffer of only
  // the first part of a large photo together with the full size.
  auto held = mp4ffseg::StreamSize(reader);
  auto whole = [&](const MotionPhotoOffset& found) {
    // With a size of 5,000,000 and a reader holding 1,000,000 bytes, even an offset of 600,000 is
    // dropped, because the rest of the video is missing. If the held size is unknown, the offset
    // is passed on unchecked.
    if (found.offset < 0 || !held || (*held >= size && found.offset < *held)) return found;
    WarnErr("motion photo video lies beyond the bytes read",
            utils::Errorf("video at offset {} of {} bytes, reader holds {}", found.offset, size, *held));
    return MotionPhotoOffset{};
  };

  MotionPhotoOffset found;
  if (auto xmp = extractMotionPhotoOffsetGoogleXmp(reader, extension, size); xmp) {
    found = *xmp;
  } else {
    WarnErr("failed to extract motion photo offset from xmp", xmp.error());
  }
  // Offset 0 counts as found; it arises when the stated length equals the file size.
  if (found.offset >= 0) return whole(found);

  auto scan = extractMotionPhotoOffsetMp4HeaderFallback(reader, size);
  if (!scan) {
    WarnErr("failed to extract motion photo offset from mp4 fallback scan", scan.error());
    return MotionPhotoOffset{};
  }
  return whole(*scan);
}

// Only H.264 video tagged "avc1" and no larger than the limit, which is itself included, is kept
// as it is. The audio codec plays no part.
TranscodingDecision needsTranscoding(mp4ffseg::ReadSeeker& reader, int64_t size) {
  mp4ffseg::DetectedCodecs codecs = mp4ffseg::DetectAVCodecsLoose(reader);
  // Unknown codecs choose transcoding and also carry the error, so the caller gets a decision
  // either way.
  if (codecs.err) return {true, utils::Errorf("failed to detect av codecs: {}", codecs.err)};
  if (codecs.video == "avc1" && size <= kMotionPhotoMaxUntranscodedSize) return {false, {}};
  return {true, {}};
}

}  // namespace vantorelm::platform
