/*
 * Finds the type of the first video and first audio sample entry in an MP4 file by walking box
 * headers, without decoding the sample tables. DetectAVCodecsLoose scans the top level and sends
 * each "moov" down a chain of parsers, one per container level, until readStsd records the entry
 * types. The reader's position is the shared state: each step starts just after a header and
 * normally leaves the reader at the end of that box, where the next header is read.
 */
#include "core/pkg/platform/mp4ffseg/codecs.h"

#include <array>
#include <limits>

#include "core/pkg/platform/mp4ffseg/bytes.h"

namespace vantorelm::mp4ffseg {
namespace internal {

// On success the reader stands just past the header, and the size counts the header too, so
// callers subtract header_len to get the payload.
utils::Result<LooseBoxHeader> readBoxHeader(ReadSeeker& r) {
  std::array<uint8_t, 8> h{};
  if (auto err = ReadFull(r, h)) return utils::Unexpected(err);
  LooseBoxHeader out;
  out.type.assign(reinterpret_cast<const char*>(h.data() + 4), 4);
  uint32_t size32 = GetU32(h.data());
  if (size32 == 1) {
    std::array<uint8_t, 8> ext{};
    if (auto err = ReadFull(r, ext)) {
      // The header has begun, so running out here is never a clean end.
      return utils::Unexpected(utils::Is(err, kErrEOF) ? kErrUnexpectedEOF : err);
    }
    out.size = GetU64(ext.data());
    out.header_len = 16;
  } else if (size32 == 0) {
    // Size 0 means the box runs to the end of the file. The position is already past the 8 header
    // bytes, so they are added back: a box at 100 in a 500-byte file gives 500 - 108 + 8 = 400.
    auto here = Tell(r);
    if (!here) return utils::Unexpected(here.error());
    auto end = r.Seek(0, Whence::kEnd);
    if (!end) return utils::Unexpected(end.error());
    if (auto back = r.Seek(*here, Whence::kStart); !back) return utils::Unexpected(back.error());
    out.size = static_cast<uint64_t>(*end - *here) + 8;
  } else {
    out.size = size32;
  }
  return out;
}

}  // namespace internal

namespace {

using internal::LooseBoxHeader;

struct Walk {
  ReadSeeker& r;
  DetectedCodecs& codecs;
};

// A box that claims to be smaller than its own header would send the walk back
// over bytes it has already read, possibly forever.
utils::Error CheckHeader(const LooseBoxHeader& h) {
  if (h.size < h.header_len) {
    return utils::NewError(fmt::format("box {:?} declares size {} smaller than its header", h.type, h.size));
  }
  // SkipPayload casts the payload to a signed offset; a larger value would turn negative and seek
  // backwards.
  if (h.size - h.header_len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return utils::NewError(fmt::format("box {:?} declares an impossible size {}", h.type, h.size));
  }
  return {};
}

utils::Error SkipPayload(ReadSeeker& r, uint64_t payload) {
  auto p = r.Seek(static_cast<int64_t>(payload), Whence::kCurrent);
  return p ? utils::Error() : p.error();
}

// Runs `child` for every box inside a container's payload.
template <typename F>
utils::Error WalkChildren(ReadSeeker& r, uint64_t payload, F&& child) {
  auto start = Tell(r);
  if (!start) return start.error();
  // Cannot wrap: the start and a payload passed by CheckHeader each fit in 63 bits.
  uint64_t end = static_cast<uint64_t>(*start) + payload;
  for (;;) {
    auto pos = Tell(r);
    if (!pos) return pos.error();
    if (static_cast<uint64_t>(*pos) >= end) return {};
    auto h = internal::readBoxHeader(r);
    if (!h) return h.error();
    if (auto err = CheckHeader(*h)) return err;
    // The callback must consume or skip the whole body, because the loop doesn't seek to the
    // child's end itself.
    if (auto err = child(*h, h->size - h->header_len)) return err;
  }
}

utils::Error readHandlerType(ReadSeeker& r, uint64_t payload, std::string& handler) {
  if (payload < 24) return SkipPayload(r, payload);
  // The payload is read, not skipped, so a handler box reaching past the file
  // ends the walk with a read error; it is read in pieces so that a huge
  // declared size allocates nothing.
  std::array<uint8_t, 4096> buf{};
  uint64_t done = 0;
  while (done < payload) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), payload - done));
    if (auto err = ReadFull(r, std::span(buf.data(), n))) return err;
    // The type follows 4 bytes of version and flags and 4 more bytes. The first piece holds at
    // least 24 bytes, so bytes 8 to 11 are present.
    if (done == 0) handler.assign(reinterpret_cast<const char*>(buf.data() + 8), 4);
    done += n;
  }
  return {};
}

utils::Error readStsd(ReadSeeker& r, uint64_t payload, const std::string& handler, DetectedCodecs& codecs) {
  auto start = Tell(r);
  if (!start) return start.error();
  if (payload < 8) return SkipPayload(r, payload);
  std::array<uint8_t, 8> head{};
  if (auto err = ReadFull(r, head)) return err;
  uint32_t count = GetU32(head.data() + 4);
  int64_t remaining = static_cast<int64_t>(payload) - 8;
  for (uint32_t i = 0; i < count && remaining > 8; ++i) {
    auto h = internal::readBoxHeader(r);
    if (!h) return h.error();
    // The first entry found wins across all tracks. It is stored before the size checks, so a name
    // can be set even when an error is returned.
    if (handler == "soun" && codecs.audio.empty()) codecs.audio = h->type;
    if (handler == "vide" && codecs.video.empty()) codecs.video = h->type;
    if (h->size == 0) return {};
    if (h->size < h->header_len) return utils::NewError("invalid sample entry size");
    if (auto err = CheckHeader(*h)) return err;
    if (auto err = SkipPayload(r, h->size - h->header_len)) return err;
    // The clamp keeps the cast from going negative, since a size may exceed the signed maximum by
    // its header length.
    remaining -= static_cast<int64_t>(std::min<uint64_t>(h->size, std::numeric_limits<int64_t>::max()));
    if (remaining <= 0) break;
  }
  auto pos = Tell(r);
  if (!pos) return pos.error();
  uint64_t end = static_cast<uint64_t>(*start) + payload;
  // The loop can stop early, on the entry count or on a short tail. With payload 100, count 1 and
  // an 80-byte entry the reader is at start + 88, and the parent walk needs it at start + 100.
  if (static_cast<uint64_t>(*pos) < end) {
    if (auto p = r.Seek(static_cast<int64_t>(end), Whence::kStart); !p) return p.error();
  }
  return {};
}

utils::Error parseStbl(ReadSeeker& r, uint64_t payload, DetectedCodecs& codecs, const std::string& handler) {
  return WalkChildren(r, payload, [&](const LooseBoxHeader& h, uint64_t body) {
    if (h.type == "stsd") return readStsd(r, body, handler, codecs);
    return SkipPayload(r, body);
  });
}

utils::Error parseMinf(ReadSeeker& r, uint64_t payload, DetectedCodecs& codecs, const std::string& handler) {
  return WalkChildren(r, payload, [&](const LooseBoxHeader& h, uint64_t body) {
    if (h.type == "stbl") return parseStbl(r, body, codecs, handler);
    return SkipPayload(r, body);
  });
}

// The handler is filled by "hdlr" and read further down under "minf", so it takes effect only when
// "hdlr" comes first.
utils::Error parseMdia(ReadSeeker& r, uint64_t payload, DetectedCodecs& codecs, std::string& handler) {
  return WalkChildren(r, payload, [&](const LooseBoxHeader& h, uint64_t body) {
    if (h.type == "hdlr") return readHandlerType(r, body, handler);
    if (h.type == "minf") return parseMinf(r, body, codecs, handler);
    return SkipPayload(r, body);
  });
}

utils::Error parseTrak(ReadSeeker& r, uint64_t payload, DetectedCodecs& codecs) {
  // Declared per track, so one track's handler can't label the entries of the next.
  std::string handler;
  return WalkChildren(r, payload, [&](const LooseBoxHeader& h, uint64_t body) {
    if (h.type == "mdia") return parseMdia(r, body, codecs, handler);
    return SkipPayload(r, body);
  });
}

utils::Error parseMoov(ReadSeeker& r, uint64_t payload, DetectedCodecs& codecs) {
  return WalkChildren(r, payload, [&](const LooseBoxHeader& h, uint64_t body) {
    if (h.type == "trak") return parseTrak(r, body, codecs);
    return SkipPayload(r, body);
  });
}

}  // namespace

DetectedCodecs DetectAVCodecsLoose(ReadSeeker& r) {
  DetectedCodecs codecs;
  if (auto p = r.Seek(0, Whence::kStart); !p) {
    codecs.err = utils::Errorf("seek: {}", p.error());
    return codecs;
  }
  for (;;) {
    auto h = internal::readBoxHeader(r);
    if (!h) {
      // End of file counts as a normal finish only here, between top-level boxes; the same error
      // from inside "moov" is reported through err below.
      if (utils::Is(h.error(), kErrEOF)) break;
      codecs.err = h.error();
      return codecs;
    }
    if (auto err = CheckHeader(*h)) {
      codecs.err = err;
      return codecs;
    }
    uint64_t body = h->size - h->header_len;
    utils::Error err = h->type == "moov" ? parseMoov(r, body, codecs) : SkipPayload(r, body);
    if (err) {
      codecs.err = err;
      return codecs;
    }
  }
  // One kind is enough: a file with only audio succeeds and leaves video empty.
  if (codecs.video.empty() && codecs.audio.empty()) codecs.err = utils::NewError("no av codecs found");
  return codecs;
}

}  // namespace vantorelm::mp4ffseg
