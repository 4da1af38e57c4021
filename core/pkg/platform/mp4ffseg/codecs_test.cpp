/*
 * Checks codec detection and the top-level structure check against files encoded by ffmpeg and
 * against boxes put together by hand. The small builders nest into each other, from a sample entry
 * up to a whole trak, so a case can vary just the order, type or size that matters to it.
 * Hand-made input is read through a `MemoryReadSeeker`, generated files through a
 * `FileReadSeeker`.
 */
#include "core/pkg/platform/mp4ffseg/codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/platform/mp4ffseg/testutil.h"

namespace vantorelm::mp4ffseg {
namespace {

using Bytes = std::vector<uint8_t>;
using testutil::RunTool;

using testutil::Box;
using testutil::Box64;
using testutil::Cat;

// The handler type stands at payload offset 8, behind version, flags and a four-byte field that
// stay zero here.
Bytes Hdlr(const std::string& handler) {
  Bytes p(24, 0);
  std::copy(handler.begin(), handler.end(), p.begin() + 8);
  return Box("hdlr", p);
}

Bytes Stsd(const std::string& entry) {
  // Four bytes of version and flags, then the entry count 1.
  Bytes p = {0, 0, 0, 0, 0, 0, 0, 1};
  return Box("stsd", Cat({p, Box(entry, Bytes(16, 0))}));
}

Bytes Minf(const std::string& entry) { return Box("minf", Box("stbl", Stsd(entry))); }

// With `handler_first` false, a front-to-back walk meets the sample entry before it knows the kind
// of the track.
Bytes Trak(const std::string& handler, const std::string& entry, bool handler_first = true) {
  Bytes mdia = handler_first ? Cat({Hdlr(handler), Minf(entry)}) : Cat({Minf(entry), Hdlr(handler)});
  return Box("trak", Box("mdia", mdia));
}

Bytes Ftyp() { return Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'}); }

DetectedCodecs Detect(Bytes b) {
  MemoryReadSeeker r(std::move(b));
  return DetectAVCodecsLoose(r);
}

// Needs an `ffmpeg` with the libx264 and libx265 encoders, since the table covers files from a
// real muxer.
TEST(DetectAVCodecsLoose, GeneratedFiles) {
  testutil::TempDir tmp("mp4ffseg-codecs");
  const std::string& dir = tmp.path;
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string video, audio;
  };
  const std::string tone = "sine=duration=1";
  const std::string picture = "testsrc=size=64x48:rate=10:duration=1";
  // Without `-tag:v hvc1` ffmpeg would mark HEVC in MP4 as hev1 and the expected code would not
  // match.
  std::vector<Case> cases = {
      {"h264.mp4", {"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-c:a", "aac"},
       "avc1", "mp4a"},
      {"hevc.mp4", {"-f", "lavfi", "-i", picture, "-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v",
                    "hvc1"}, "hvc1", ""},
      {"audio.m4a", {"-f", "lavfi", "-i", tone, "-c:a", "aac"}, "", "mp4a"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // ffmpeg applies options to the file named after them, so the output path has to come last.
    args.push_back(dir + "/" + c.file);
    ASSERT_EQ(0, RunTool(args)) << c.file;
    auto r = FileReadSeeker::Open(dir + "/" + c.file);
    ASSERT_TRUE(r);
    auto got = DetectAVCodecsLoose(**r);
    EXPECT_FALSE(got.err) << c.file << ": " << got.err.message();
    EXPECT_EQ(got.video, c.video) << c.file;
    EXPECT_EQ(got.audio, c.audio) << c.file;
  }
}

TEST(DetectAVCodecsLoose, BoxStructures) {
  // The moov is complete, so its code has to survive the error that the three stray bytes cause.
  Bytes truncated = Cat({Ftyp(), Box("moov", Trak("vide", "avc1"))});
  truncated.insert(truncated.end(), {0, 0, 0});  // a top-level header cut short
  // The mdat of size 0 runs to the end of the file, ten bytes in all, and the walk has to end
  // there without an error.
  Bytes zero_sized_last = Cat({Ftyp(), Box("moov", Trak("soun", "mp4a")), Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2}});
  Bytes backwards = Cat({Ftyp(), Box("moov", Trak("vide", "avc1"))});
  Bytes tiny = Box64("free", {});
  // An empty 64-bit box has size 16, held big-endian in bytes 8 to 15, so clearing the four bytes
  // at 12 leaves 0.
  testutil::PutU32(tiny, 12, 0);  // 64-bit size 0: smaller than its header
  backwards.insert(backwards.end(), tiny.begin(), tiny.end());
  // The entry declares 4 bytes, less than its own 8-byte header. The case still expects `avc1`, so
  // the code must be stored before the size is refused.
  Bytes bad_entry = Cat({Ftyp(), Box("moov", Box("trak", Box("mdia", Cat({Hdlr("vide"),
      Box("minf", Box("stbl", Box("stsd", Cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, Bytes{0, 0, 0, 4, 'a', 'v', 'c', '1',
                                                                                0, 0, 0, 0}}))))}))))});
  struct Case {
    std::string name;
    Bytes file;
    std::string video, audio, err;
  };
  // In the last case the moov, trak and mdia sizes nest correctly (60, 52, 44), but the file ends
  // 36 bytes after the start of the moov. That leaves the hdlr 4 payload bytes, so the handler
  // type at offset 8 cannot be read.
  std::vector<Case> cases = {
      {"video and audio", Cat({Ftyp(), Box("moov", Cat({Trak("vide", "avc1"), Trak("soun", "mp4a")}))}), "avc1",
       "mp4a", ""},
      {"first track of each kind wins",
       Cat({Ftyp(), Box("moov", Cat({Trak("soun", "ac-3"), Trak("vide", "hev1"), Trak("vide", "avc1"),
                                     Trak("soun", "mp4a")}))}),
       "hev1", "ac-3", ""},
      {"handler after media information", Cat({Ftyp(), Box("moov", Cat({Trak("vide", "avc1", false),
                                                                        Trak("soun", "mp4a")}))}),
       "", "mp4a", ""},
      {"no moov", Cat({Ftyp(), Box("free", Bytes(10, 0))}), "", "", "no av codecs found"},
      {"64-bit sized boxes", Cat({Box64("ftyp", Bytes(8, 0)), Box64("moov", Trak("vide", "avc1"))}), "avc1", "", ""},
      {"size 0 at the end", zero_sized_last, "", "mp4a", ""},
      {"truncated top-level header", truncated, "avc1", "", "unexpected EOF"},
      {"box smaller than its header", backwards, "avc1", "", "smaller than its header"},
      {"invalid sample entry size", bad_entry, "avc1", "", "invalid sample entry size"},
      {"handler past the end of the file", Cat({Ftyp(), Bytes{0, 0, 0, 60, 'm', 'o', 'o', 'v', 0, 0, 0, 52, 't', 'r',
                                                              'a', 'k', 0, 0, 0, 44, 'm', 'd', 'i', 'a', 0, 0, 0,
                                                              0x7F, 'h', 'd', 'l', 'r', 0, 0, 0, 0}}),
       "", "", "EOF"},
  };
  for (const auto& c : cases) {
    auto got = Detect(c.file);
    EXPECT_EQ(got.video, c.video) << c.name;
    EXPECT_EQ(got.audio, c.audio) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.message();
    } else {
      // The text "EOF" matches both end-of-input sentinels, so that case does not fix which one is
      // reported.
      EXPECT_THAT(got.err.message(), ::testing::HasSubstr(c.err)) << c.name;
    }
  }
}

TEST(ValidateMP4Structure, Cases) {
  auto frees = [](int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
      auto f = Box("free", {});
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  // Eight payload bytes matter here: the table expects a moov of only a header at the end of the
  // file to count as missing.
  Bytes moov = Box("moov", Bytes(8, 0));
  struct Case {
    std::string name;
    Bytes file;
    std::string err;  // empty: valid
  };
  const std::string no_moov = "invalid MP4 file: missing moov box (required for valid MP4)";
  // The limit of 100 does not count the ftyp. The mdat of size 0 takes in the moov behind it, and
  // the mdat of 256 bytes starts at 20 in a 44-byte file, so neither moov can be reached.
  std::vector<Case> cases = {
      {"ftyp then moov", Cat({Ftyp(), moov}), ""},
      {"100 boxes before moov", Cat({Ftyp(), frees(100), moov}), ""},
      {"101 boxes before moov", Cat({Ftyp(), frees(101), moov}), no_moov},
      {"moov first", Cat({moov, Ftyp()}), "invalid MP4 file: missing ftyp box, found \"moov\" instead"},
      {"odd first type", Cat({Box("a\"\x01z", {}), moov}), "invalid MP4 file: missing ftyp box, found \"a\\\"\\x01z\" instead"},
      {"8-byte moov at the end", Cat({Ftyp(), Box("moov", {})}), no_moov},
      {"no moov", Cat({Ftyp(), Box("mdat", Bytes(20, 0))}), no_moov},
      {"box running to the end", Cat({Ftyp(), Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'}, moov}), no_moov},
      {"box beyond the file", Cat({Ftyp(), Bytes{0, 0, 1, 0, 'm', 'd', 'a', 't'}, moov}), no_moov},
      {"64-bit ftyp", Cat({Box64("ftyp", Bytes(8, 0)), moov}), ""},
      {"empty input", {}, "cannot read file header: EOF"},
      {"short input", {0, 0, 0}, "cannot read file header: unexpected EOF"},
  };
  for (const auto& c : cases) {
    // The reader is moved to 5 first, so the check passes only if it goes back to the start by
    // itself.
    MemoryReadSeeker r(c.file);
    (void)r.Seek(5, Whence::kStart);
    auto err = validateMP4Structure(r);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      // After success the position has to be 0 again, ready for the next reader of the stream.
      EXPECT_EQ(*Tell(r), 0) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
