// Where sample bytes lie in the source: files built box by box so that sample
// ranges can be placed exactly, overlapping or out of order, or so large that a
// segment outgrows what a track run can address. Hostile layouts must be refused
// before a single sample byte is read; odd but sound ones must come out as the
// plain in-memory build would write them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/platform/mp4ffseg/testutil.h"

namespace vantorelm::mp4ffseg {
namespace {

using testutil::Box;
using testutil::Bytes;
using testutil::Cat;
using testutil::Words;
using ::testing::HasSubstr;

struct SynthTrack {
  std::string handler = "vide";
  uint32_t timescale = 1000;
  uint32_t delta = 40;
  std::vector<uint32_t> sizes;
  // One chunk per sample, at these offsets counted from the start of the media
  // data payload.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sync;  // empty: no sync-sample box
};

Bytes Trak(const SynthTrack& t, uint32_t id, uint64_t payload_start) {
  bool video = t.handler == "vide";
  uint32_t n = static_cast<uint32_t>(t.sizes.size());
  Bytes tkhd = Words({7, 0, 0, id, 0, 0, 0, 0, 0, video ? 0u : 0x01000000u, 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0,
                      0x40000000, 0, 0});
  Bytes mdhd = Words({0, 0, 0, t.timescale, n * t.delta, 0x55C40000});  // "und"
  Bytes hdlr = Cat({Words({0, 0}), Bytes(t.handler.begin(), t.handler.end()), Bytes(13, 0)});
  Bytes entry = video ? Box("avc1", Bytes(78, 0)) : Box("mp4a", Bytes(28, 0));
  Bytes stsz = Words({0, 0, n}), stco = Words({0, n});
  for (uint32_t s : t.sizes) stsz = Cat({stsz, Words({s})});
  bool wide = payload_start + (t.offsets.empty() ? 0 : *std::max_element(t.offsets.begin(), t.offsets.end())) >
              std::numeric_limits<uint32_t>::max();
  for (uint64_t o : t.offsets) {
    uint64_t at = payload_start + o;
    stco = Cat({stco, wide ? Words({uint32_t(at >> 32), uint32_t(at)}) : Words({uint32_t(at)})});
  }
  Bytes stbl = Cat({Box("stsd", Cat({Words({0, 1}), entry})), Box("stts", Words({0, 1, n, t.delta})),
                    Box("stsc", Words({0, 1, 1, 1, 1})), Box("stsz", stsz), Box(wide ? "co64" : "stco", stco)});
  if (!t.sync.empty()) {
    Bytes stss = Words({0, static_cast<uint32_t>(t.sync.size())});
    for (uint32_t s : t.sync) stss = Cat({stss, Words({s})});
    stbl = Cat({stbl, Box("stss", stss)});
  }
  return Box("trak", Cat({Box("tkhd", tkhd),
                          Box("mdia", Cat({Box("mdhd", mdhd), Box("hdlr", hdlr), Box("minf", Box("stbl", stbl))}))}));
}

// "ftyp", "moov" and the header of an "mdat" whose payload of `payload_size`
// bytes the caller appends (or leaves as a hole of a sparse file).
Bytes Head(const std::vector<SynthTrack>& tracks, uint64_t payload_size, uint64_t* payload_start) {
  Bytes ftyp = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, Words({0x200}), Bytes{'i', 's', 'o', 'm'}}));
  bool wide_mdat = payload_size + 8 > std::numeric_limits<uint32_t>::max();
  auto build = [&](uint64_t start) {
    Bytes moov = Box("mvhd", Cat({Words({0, 0, 0, 1000, 0, 0x00010000, 0x01000000, 0, 0, 0x00010000, 0, 0, 0, 0x00010000,
                                         0, 0, 0, 0x40000000, 0, 0, 0, 0, 0, 0,
                                         static_cast<uint32_t>(tracks.size() + 1)})}));
    for (size_t i = 0; i < tracks.size(); ++i) moov = Cat({moov, Trak(tracks[i], static_cast<uint32_t>(i + 1), start)});
    Bytes mdat = wide_mdat ? Cat({Words({1}), Bytes{'m', 'd', 'a', 't'},
                                  Words({uint32_t((payload_size + 16) >> 32), uint32_t(payload_size + 16)})})
                           : Cat({Words({static_cast<uint32_t>(payload_size + 8)}), Bytes{'m', 'd', 'a', 't'}});
    return Cat({ftyp, Box("moov", moov), mdat});
  };
  // Chunk offsets are absolute: the first pass finds where the payload starts.
  *payload_start = build(0).size();
  return build(*payload_start);
}

// A reader that refuses to hand out any byte of the media data payload: a run
// that must decide before reading sample bytes fails loudly if it reads one.
class NoSampleBytesReader : public ReadSeeker {
 public:
  NoSampleBytesReader(ReadSeeker& inner, uint64_t payload_start) : inner_(inner), payload_start_(payload_start) {}
  utils::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto pos = Tell(inner_);
    if (!pos) return utils::Unexpected(pos.error());
    if (static_cast<uint64_t>(*pos) + buf.size() > payload_start_) {
      return utils::Unexpected(utils::NewError(fmt::format("test reader: sample bytes read at {}", *pos)));
    }
    return inner_.Read(buf);
  }
  utils::Result<int64_t> Seek(int64_t offset, Whence whence) override { return inner_.Seek(offset, whence); }

 private:
  ReadSeeker& inner_;
  uint64_t payload_start_;
};

std::vector<uint32_t> Repeat(size_t n, uint32_t v) { return std::vector<uint32_t>(n, v); }

std::vector<uint32_t> AllSamples(size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i + 1);
  return v;
}

TEST(SampleRanges, OverlappingOrOversizedSamplesAreRefusedBeforeAnyIsRead) {
  testutil::TempDir dir("mp4ffseg-ranges");
  constexpr uint32_t kPayload = 160 * 1024;
  constexpr size_t kSamples = 20000;
  struct Case {
    std::string name;
    std::vector<SynthTrack> tracks;
    uint64_t payload;
    std::string want;
  };
  // 20,000 samples at the same offset, each as long as the media data: one
  // segment would hold 3 GB, or 20,000 segments the same bytes again.
  SynthTrack same_bytes{"vide", 1000, 40, Repeat(kSamples, kPayload), std::vector<uint64_t>(kSamples, 0), {1}};
  SynthTrack same_bytes_all_sync = same_bytes;
  same_bytes_all_sync.sync = AllSamples(kSamples);
  // Two tracks each within the file, but sharing their bytes: the segment holding
  // both needs more than the file.
  uint32_t most = kPayload / 10 * 6;
  SynthTrack video{"vide", 1000, 40, {most}, {0}, {1}};
  SynthTrack audio{"soun", 1000, 40, {most}, {0}, {}};
  // Distinct samples in a sparse 3 GiB file: 2.4 GiB in one segment is beyond
  // a track run's signed 32-bit data offset.
  uint32_t big = 1288490188;
  SynthTrack huge{"vide", 1000, 40, {big, big}, {0, big}, {1}};
  std::vector<Case> cases = {
      {"one segment of overlapping samples", {same_bytes}, kPayload, "sample size table: 20000 samples exceed"},
      {"a segment per overlapping sample", {same_bytes_all_sync}, kPayload, "sample size table: 20000 samples exceed"},
      {"tracks sharing their bytes", {video, audio}, kPayload,
       fmt::format("segment 1: {} bytes of samples, more than the file's", 2 * uint64_t(most))},
      {"beyond the track run's data offset", {huge}, 3ull << 30,
       "segment 1 too large for a track run's data offset: 2576980376 bytes of samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t payload_start = 0;
    Bytes head = Head(c.tracks, c.payload, &payload_start);
    std::string path = dir.path + "/src.mp4";
    testutil::WriteFileBytes(path, head);
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(head.size() + c.payload)));
    std::string out = dir.path + "/out";
    std::filesystem::create_directories(out);
    auto file = FileReadSeeker::Open(path);
    ASSERT_TRUE(file);
    NoSampleBytesReader r(**file, payload_start);
    auto got = RunWithLogger(r, out + "/seg", 5000, utils::Logger());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    // Nothing of a media segment was written.
    EXPECT_FALSE(std::filesystem::exists(out + "/seg_0001.m4s"));
    std::filesystem::remove_all(out);
    std::filesystem::remove(path);
  }
}

// Layouts the copy of sample bytes must handle: a header larger than the write
// buffer, empty samples, samples stored in reverse order, and samples and chunks
// larger than the buffer.
TEST(SampleRanges, SegmentFilesMatchTheInMemoryBuild) {
  testutil::TempDir dir("mp4ffseg-ranges");
  struct Case {
    std::string name;
    std::vector<SynthTrack> tracks;
  };
  constexpr size_t kMany = 20000;
  std::vector<uint32_t> sizes(kMany, 1);
  std::vector<uint64_t> offsets(kMany);
  for (size_t i = 0; i < kMany; ++i) {
    if (i % 7 == 3) sizes[i] = 0;
    offsets[i] = i == 0 ? 0 : offsets[i - 1] + sizes[i - 1];
  }
  SynthTrack many{"vide", 1000, 1, sizes, offsets, {1}};

  uint32_t large = 300 * 1024;
  std::vector<uint64_t> reversed;
  for (uint64_t i = 0; i < 5; ++i) reversed.push_back((4 - i) * large);
  SynthTrack backwards{"vide", 1000, 40, Repeat(5, large), reversed, {1, 4}};
  // Audio interleaved between the video samples, each track's samples adjacent
  // to the ones before them only now and then.
  SynthTrack video{"vide", 1000, 40, {large, 1000, large, 7}, {0, large, 2 * large + 1000 + 10, 3 * large + 1010 + 20},
                   {1, 3}};
  SynthTrack audio{"soun", 1000, 80, {10, 20}, {2 * large + 1000, 3 * large + 1010}, {}};
  std::vector<Case> cases = {
      {"20,000 samples in one segment", {many}},
      {"samples stored in reverse order", {backwards}},
      {"interleaved tracks", {video, audio}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t payload_size = 0;
    for (const SynthTrack& t : c.tracks) {
      for (size_t i = 0; i < t.sizes.size(); ++i) payload_size = std::max(payload_size, t.offsets[i] + t.sizes[i]);
    }
    uint64_t payload_start = 0;
    Bytes file = Head(c.tracks, payload_size, &payload_start);
    for (uint64_t i = 0; i < payload_size; ++i) file.push_back(static_cast<uint8_t>(i * 31 + i / 251));
    std::string path = dir.path + "/src.mp4";
    testutil::WriteFileBytes(path, file);

    MemoryReadSeeker mem(file);
    auto want = testutil::SegmentsBuiltInMemory(mem, 5);
    ASSERT_TRUE(want) << want.error().message();
    std::string out = dir.path + "/out";
    std::filesystem::create_directories(out);
    auto r = FileReadSeeker::Open(path);
    ASSERT_TRUE(r);
    auto segs = RunWithLogger(**r, out + "/seg", 5, utils::Logger());
    ASSERT_TRUE(segs) << segs.error().message();
    ASSERT_EQ(segs->size(), want->size());
    for (size_t k = 0; k < segs->size(); ++k) {
      EXPECT_TRUE(testutil::ReadFileBytes((*segs)[k].Path) == (*want)[k]) << "segment " << k;
    }
    std::filesystem::remove_all(out);
  }
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
