/*
 * Checks the matrix patch on tiny MP4 sources built box by box in memory against init segments
 * encoded by `InitSegment` and written to a temporary folder. `Tkhd` output goes into `Trak`,
 * whose output goes into `Movie`, so each case varies one layer of the box tree. The success test
 * compares the patched file byte by byte with its earlier content; the failure test matches the
 * error text.
 */
#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pkg/platform/mp4ffseg/testutil.h"

namespace vantorelm::mp4ffseg {
namespace {

using testutil::Box;
using testutil::Bytes;
using testutil::Cat;

// In 16.16 fixed point the first two words are 1.0 and -1.0; the last is 1.0 in 2.30. The result
// differs from both the identity matrix and an all-zero one, so a missed or misdirected copy
// shows.
const Bytes kRotate90 = [] {
  Bytes m(36, 0);
  testutil::PutU32(m, 4, 0x00010000);
  testutil::PutU32(m, 12, 0xFFFF0000);
  testutil::PutU32(m, 32, 0x40000000);
  return m;
}();

// `cut` bytes shorter than a whole header (the last 8 are width and height).
Bytes Tkhd(uint8_t version, const Bytes& matrix, size_t cut = 0) {
  // Version 1 widens two times and the duration to 64 bits, which moves the matrix by 12 bytes: 40
  // + 36 + 8 = 84, and 52 + 36 + 8 = 96.
  Bytes p(version == 1 ? 96 : 84, 0);
  p[0] = version;
  std::copy(matrix.begin(), matrix.end(), p.begin() + (version == 1 ? 52 : 40));
  p.resize(p.size() - cut);
  return Box("tkhd", p);
}

Bytes Trak(const std::string& handler, const Bytes& tkhd) {
  Bytes hdlr(24, 0);
  std::copy(handler.begin(), handler.end(), hdlr.begin() + 8);
  return Box("trak", Cat({tkhd, Box("mdia", Box("hdlr", hdlr))}));
}

// `ftyp` takes 16 bytes and the empty `free` 8, so `moov` starts at 24; the offset patched in
// `Failures` depends on this layout.
Bytes Movie(const Bytes& traks) { return Cat({Box("ftyp", Bytes(8, 0)), Box("free", {}), Box("moov", traks)}); }

TEST(MatrixPatch, CopiesTheFirstVideoTracksMatrix) {
  testutil::TempDir tmp("mp4ffseg-matrix");
  const std::string& dir = tmp.path;
  // The init segment: audio first, then video, both with the identity matrix.
  InitSegment init;
  init.AddEmptyTrack(48000, "soun", "und", std::nullopt);
  init.AddEmptyTrack(90000, "vide", "und", std::nullopt);
  const Bytes before = init.Encode();

  struct Case {
    std::string name;
    Bytes source;
  };
  std::vector<Case> cases = {
      {"version 0", Movie(Cat({Trak("soun", Tkhd(0, Bytes(36, 0))), Trak("vide", Tkhd(0, kRotate90))}))},
      {"version 1", Movie(Cat({Trak("soun", Tkhd(0, Bytes(36, 0))), Trak("vide", Tkhd(1, kRotate90))}))},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/init.mp4";
    // Restored for each case, so that a patch left by the previous one cannot make this one pass.
    testutil::WriteFileBytes(path, before);
    MemoryReadSeeker src(c.source);
    ASSERT_FALSE(PatchInitVideoMatrixFromSource(src, path)) << c.name;
    Bytes after = testutil::ReadFileBytes(path);
    ASSERT_EQ(after.size(), before.size()) << c.name;
    MemoryReadSeeker init_reader(after);
    auto off = findVideoTkhdMatrixOffset(init_reader);
    ASSERT_TRUE(off);
    for (size_t i = 0; i < after.size(); ++i) {
      // Wraps around for bytes before the matrix; the `i >=` test below keeps such a `k` from
      // being used as an index.
      size_t k = i - static_cast<size_t>(*off);
      uint8_t want = (i >= static_cast<size_t>(*off) && k < 36) ? kRotate90[k] : before[i];
      ASSERT_EQ(after[i], want) << c.name << " byte " << i;
    }
  }
}

TEST(MatrixPatch, Failures) {
  testutil::TempDir tmp("mp4ffseg-matrix");
  const std::string& dir = tmp.path;
  std::string init = dir + "/init.mp4";
  InitSegment seg;
  seg.AddEmptyTrack(90000, "vide", "und", std::nullopt);
  testutil::WriteFileBytes(init, seg.Encode());
  Bytes good = Movie(Trak("vide", Tkhd(0, kRotate90)));
  Bytes backwards = Movie(Trak("vide", Tkhd(0, kRotate90)));
  testutil::PutU32(backwards, 24 + 8 + 8, 3);  // ftyp, free, moov and trak headers; the tkhd claims 3 bytes
  struct Case {
    std::string name;
    Bytes source;
    std::string init_path;
    std::string want;
  };
  // The prefix of the expected text tells which side failed. Cutting 16 bytes leaves 68, short of
  // the matrix's end at 76.
  std::vector<Case> cases = {
      {"tkhd too small", Movie(Trak("vide", Tkhd(0, kRotate90, 16))), init, "source: tkhd too small for matrix"},
      {"no moov", Cat({Box("ftyp", Bytes(8, 0)), Box("mdat", Bytes(4, 0))}), init, "source: no moov found"},
      {"no video", Movie(Trak("soun", Tkhd(0, kRotate90))), init, "source: no video trak in moov"},
      {"video without tkhd", Movie(Box("trak", Box("mdia", Box("hdlr", Bytes(24, 0))))), init,
       "source: no video trak in moov"},
      {"box smaller than its header", backwards, init, "smaller than its header"},
      {"missing init", good, dir + "/absent.mp4", "open init: "},
      {"init without video", good, dir + "/audio.mp4", "init: no video trak in moov"},
  };
  InitSegment audio;
  audio.AddEmptyTrack(48000, "soun", "und", std::nullopt);
  testutil::WriteFileBytes(dir + "/audio.mp4", audio.Encode());
  for (const auto& c : cases) {
    MemoryReadSeeker src(c.source);
    auto err = PatchInitVideoMatrixFromSource(src, c.init_path);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.message(), ::testing::HasSubstr(c.want)) << c.name;
  }
  // A failed open must not create the init file.
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent.mp4"));
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
