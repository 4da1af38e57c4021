/*
 * Runs the segmenter end to end on clips made with ffmpeg and checks the result from several
 * sides: returned records, log messages, box bytes at fixed offsets, packet hashes and error
 * texts. The fixture builds one source clip for the whole suite, and the tests only read it, so
 * they do not depend on each other's order. Runs go through a helper that opens a path or one that
 * takes bytes in memory, and the outputs land in named subdirectories of one temporary directory
 * that is removed at the end. Most expected numbers follow from that source: 900 frames at 30 per
 * second with a key frame every 60.
 */
#include "core/pkg/platform/mp4ffseg/segmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"
#include "core/pkg/platform/mp4ffseg/testutil.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::mp4ffseg {
namespace {

using testutil::Find;
using testutil::ReadFileBytes;
using testutil::RunTool;
using testutil::U32;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One 30 s H.264 + AAC source with a key frame every 2 s (and B-frames, so that
// composition offsets are exercised), shared by every test of the suite.
class SegmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testutil::MakeTempDir("mp4ffseg-test");
    src_ = dir_ + "/src.mp4";
    // The expected numbers below hang on these options. Equal -g and -keyint_min with scene cuts
    // off pin the key frames to every 60th frame, so they fall at 0, 2, 4, ... 28 s, 15 in all.
    // The audio rate of 8000 and the language "eng" are looked up again in the init segment.
    ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=30", "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=8000", "-t", "30", "-c:v", "libx264", "-preset",
                      "veryfast", "-bf", "2", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-c:a", "aac",
                      "-b:a", "32k", "-metadata:s:a:0", "language=eng", src_}));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Returns the start of file names, not a directory: Out("init") gives "<dir_>/init/seg", from
  // which "seg_0000.mp4" and "seg_0001.m4s" are formed. Calls with the same name share a
  // directory, so a later run overwrites files there and may leave longer runs' extra files in
  // place.
  static std::string Out(const std::string& name) {
    std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    return d + "/seg";
  }

  static utils::Result<std::vector<struct Segment>> Cut(const std::string& path, const std::string& prefix,
                                                     uint32_t target, utils::Logger logger = utils::Logger()) {
    auto r = FileReadSeeker::Open(path);
    // A source that cannot be opened comes back through the same result type as a failed run, so
    // callers check both in one place.
    if (!r) return utils::Unexpected(r.error());
    return RunWithLogger(**r, prefix, target, logger);
  }

  // Takes the bytes by value and moves them into the reader, so a caller can pass a damaged copy
  // without writing it to disk. The target is fixed at 5000 ms.
  static utils::Result<std::vector<struct Segment>> SegmentBytes(std::vector<uint8_t> bytes, const std::string& prefix) {
    MemoryReadSeeker r(std::move(bytes));
    return RunWithLogger(r, prefix, 5000, utils::Logger());
  }

  // The order of the records matters: the init segment must come first and the media segments
  // after it in sequence for the joined file to be readable as one fragmented MP4. Returns the
  // path so that the call can be nested in another.
  static std::string Concat(const std::vector<struct Segment>& segs, const std::string& path) {
    std::vector<uint8_t> all;
    for (const auto& s : segs) {
      auto b = ReadFileBytes(s.Path);
      all.insert(all.end(), b.begin(), b.end());
    }
    testutil::WriteFileBytes(path, all);
    return path;
  }

  // The size and hash columns of ffmpeg's per-packet checksums of one stream.
  static std::vector<std::string> PacketHashes(const std::string& path, const std::string& stream) {
    std::string out;
    // Stream copy makes ffmpeg hash the stored packets rather than decoded frames. The check is an
    // EXPECT because an ASSERT returns without a value, which does not compile in a function that
    // returns a vector.
    EXPECT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-c", "copy", "-f", "framemd5", "-"},
                     &out));
    std::vector<std::string> hashes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // stream, dts, pts, duration, size, hash[, side data]: timestamps differ
      // by the source's edit list, the bytes must not.
      std::vector<std::string> fields;
      std::istringstream cols(line);
      for (std::string f; std::getline(cols, f, ',');) fields.push_back(f);
      // A line "0, 0, 0, 1, 1234, abcd" splits into six fields and keeps " 1234 abcd"; the leading
      // spaces do no harm because both sides of a comparison have them. The list keeps packet
      // order, so swapped packets show up as a difference.
      if (fields.size() >= 6) hashes.push_back(fields[4] + fields[5]);
    }
    return hashes;
  }

  static std::string dir_, src_;
};
std::string SegmenterTest::dir_;
std::string SegmenterTest::src_;

TEST_F(SegmenterTest, SegmentsStartAtTheFirstKeyFrameAfterEachTarget) {
  std::string prefix = Out("target5000");
  auto capture = std::make_shared<utils::testing::CaptureHandler>();
  auto segs = Cut(src_, prefix, 5000, utils::Logger(capture));
  ASSERT_TRUE(segs) << segs.error().message();
  // Six media segments and the init segment. This is an ASSERT because the code below takes the
  // front and indexes the records.
  ASSERT_EQ(segs->size(), 7u);
  const auto& init = segs->front();
  EXPECT_EQ(init.Path, prefix + "_0000.mp4");
  EXPECT_EQ(init.Index, 0);
  EXPECT_TRUE(init.IsInit);
  EXPECT_EQ(init.StartMs, 0u);
  EXPECT_EQ(init.DurationMs, 0u);
  std::vector<uint64_t> starts, durations;
  // Starts behind the init record, so k is at once the position in the list, the expected Index
  // and the number in the file name.
  for (size_t k = 1; k < segs->size(); ++k) {
    const auto& s = (*segs)[k];
    EXPECT_EQ(s.Path, fmt::format("{}_{:04d}.m4s", prefix, k));
    EXPECT_EQ(s.Index, static_cast<int64_t>(k));
    EXPECT_FALSE(s.IsInit);
    starts.push_back(s.StartMs);
    durations.push_back(s.DurationMs);
  }
  // The multiples of 5 s are 0, 5, 10, 15, 20 and 25. The first key frames at or after them lie at
  // 0, 6, 10, 16, 20 and 26 s, and the last segment runs to the end at 30 s, which gives the
  // alternating 6 s and 4 s below.
  EXPECT_THAT(starts, ElementsAre(0, 6000, 10000, 16000, 20000, 26000));
  EXPECT_THAT(durations, ElementsAre(6000, 4000, 6000, 4000, 6000, 4000));
  for (const auto& s : *segs) {
    EXPECT_EQ(s.Size, std::filesystem::file_size(s.Path)) << s.Path;
    EXPECT_GT(s.Size, 0u);
  }
  size_t m4s = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
    // Adds 1 for each matching file. Together with the init segment the count must equal the
    // records, so no media file is written without being reported. That holds only while no other
    // test uses this directory name.
    m4s += e.path().extension() == ".m4s";
  }
  EXPECT_EQ(m4s + 1, segs->size());

  std::vector<std::string> messages;
  for (const auto& rec : capture->Records()) {
    EXPECT_EQ(rec.level, utils::kLevelDebug);
    // Consecutive equal messages are folded into one, so the list below fixes the order of the
    // steps and not how many records a step logs in a row.
    if (messages.empty() || messages.back() != rec.message) messages.push_back(rec.message);
  }
  EXPECT_THAT(messages, ElementsAre("[mp4ffseg] DecodeFile", "[mp4ffseg] segmentation plan",
                                    "[mp4ffseg] init segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] samples read",
                                    "[mp4ffseg] segment written", "[mp4ffseg] all segments written",
                                    "[mp4ffseg] Run complete"));
  auto records = capture->Records();
  // Indexes the unfolded records, so exactly one record may precede the plan. The plan counts the
  // 6 media segments, while the closing record counts 7 because it includes the init segment.
  EXPECT_EQ(utils::testing::CaptureHandler::Attr(records[1], "segments"), "6");
  EXPECT_EQ(utils::testing::CaptureHandler::Attr(records.back(), "total_segments"), "7");
}

TEST_F(SegmenterTest, TargetBelowKeyFrameDistanceCutsAtEveryKeyFrame) {
  auto segs = Cut(src_, Out("target5"), 5);
  ASSERT_TRUE(segs) << segs.error().message();
  // The 15 key frames give 15 media segments plus the init segment. All multiples of 5 ms from 5
  // to 2000 lead to the same key frame at 2 s, which must start one segment and not hundreds.
  ASSERT_EQ(segs->size(), 16u);
  for (size_t k = 1; k < segs->size(); ++k) {
    EXPECT_EQ((*segs)[k].DurationMs, 2000u) << k;
    EXPECT_EQ((*segs)[k].StartMs, 2000u * (k - 1)) << k;
  }
  EXPECT_EQ((*segs)[3].StartMs, 4000u);
}

TEST_F(SegmenterTest, ConcatenatedSegmentsDecodeToTheSourcePackets) {
  auto segs = Cut(src_, Out("roundtrip"), 5000);
  ASSERT_TRUE(segs) << segs.error().message();
  std::string joined = Concat(*segs, dir_ + "/roundtrip.mp4");
  for (const char* stream : {"v", "a"}) {
    auto want = PacketHashes(src_, stream);
    // Without this, two empty lists would compare equal and the test would pass without having
    // seen a packet.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(PacketHashes(joined, stream), want) << stream;
  }
}

// The files hold exactly what reading every sample on its own and building each
// segment in memory gives, also where runs of samples outgrow the copy buffer.
TEST_F(SegmenterTest, SegmentFilesMatchTheInMemoryBuild) {
  std::string large = dir_ + "/large_samples.mp4";
  ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f",
                        "lavfi", "-i", "sine", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "30M",
                        "-g", "30", "-c:a", "aac", large}));
  struct Case {
    std::string path;
    uint32_t target;
  };
  // The two cases with target 5 share an output directory. That works because each case compares
  // its files before the next one runs, and because the loop follows the returned records instead
  // of listing the directory.
  for (const Case& c : std::vector<Case>{{src_, 5000}, {src_, 5}, {large, 5}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.target));
    auto r = FileReadSeeker::Open(c.path);
    ASSERT_TRUE(r);
    auto want = testutil::SegmentsBuiltInMemory(**r, c.target);
    ASSERT_TRUE(want) << want.error().message();
    auto segs = Cut(c.path, Out("inmemory" + std::to_string(c.target)), c.target);
    ASSERT_TRUE(segs) << segs.error().message();
    ASSERT_EQ(segs->size(), want->size());
    for (size_t k = 0; k < segs->size(); ++k) {
      // Compares inside EXPECT_TRUE so that a mismatch does not print two whole files. Index 0
      // covers the init segment as well.
      EXPECT_TRUE(ReadFileBytes((*segs)[k].Path) == (*want)[k]) << "segment " << k;
    }
  }
}

TEST_F(SegmenterTest, RotationOfTheSourceIsKept) {
  std::string rot = dir_ + "/rot.mp4";
  ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-i", src_, "-c", "copy", "-metadata:s:v:0", "rotate=90", rot}));
  auto probe = [](const std::string& path) {
    std::string out;
    RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream_side_data=rotation", "-of",
         "csv=p=0", path},
        &out);
    return out;
  };
  std::string want = probe(rot);
  // Makes sure that the source really reports a rotation; otherwise two empty probe results would
  // count as a match. The substring also accepts -90.
  ASSERT_THAT(want, HasSubstr("90"));

  // None of these directories exists yet, so the call has to create the whole chain itself.
  std::string prefix = dir_ + "/rotated/a/b/seg";
  auto r = FileReadSeeker::Open(rot);
  ASSERT_TRUE(r);
  auto segs = SplitMP4ToFMP4(**r, prefix, 5000);
  ASSERT_TRUE(segs) << segs.error().message();
  // The prefix itself becomes a directory, yet it stays empty: file names are the prefix plus
  // "_0000.mp4" and so on, so the files lie beside it.
  EXPECT_TRUE(std::filesystem::is_directory(prefix));
  EXPECT_TRUE(std::filesystem::is_empty(prefix));
  EXPECT_EQ(probe(Concat(*segs, dir_ + "/rotated.mp4")), want);

  // Only the 36 matrix bytes differ from an unpatched init segment.
  auto plain = Cut(rot, Out("unpatched"), 5000);
  ASSERT_TRUE(plain);
  auto a = ReadFileBytes(plain->front().Path), b = ReadFileBytes(segs->front().Path);
  // The loop below indexes both files with one counter, and equal sizes also show that the matrix
  // is replaced in place without shifting other boxes.
  ASSERT_EQ(a.size(), b.size());
  auto tkhd = Find(b, {"moov", "trak", "tkhd"});
  ASSERT_TRUE(tkhd);
  // The payload starts at the version and flags word. In a version 0 box, 24 bytes run up to the
  // end of the duration, followed by 8 reserved bytes and 8 bytes of layer, group, volume and
  // padding, so the matrix starts at 40. A version 1 box has three wider fields and would put it
  // at 52.
  size_t matrix = tkhd->payload + 40;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= matrix && i < matrix + 36) continue;
    ASSERT_EQ(a[i], b[i]) << "byte " << i;
  }
  auto src = ReadFileBytes(rot);
  auto src_tkhd = Find(src, {"moov", "trak", "tkhd"});
  ASSERT_TRUE(src_tkhd);
  // Compares with the source's raw bytes, so the matrix must be carried over exactly and not
  // merely describe the same angle.
  EXPECT_TRUE(std::equal(b.begin() + matrix, b.begin() + matrix + 36, src.begin() + src_tkhd->payload + 40));
}

TEST_F(SegmenterTest, InitSegmentBoxes) {
  auto segs = Cut(src_, Out("init"), 5000);
  ASSERT_TRUE(segs);
  auto b = ReadFileBytes(segs->front().Path);
  const std::vector<uint8_t> ftyp = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'c', 'm', 'f', 'c', 0, 0,
                                     0, 0, 'd', 'a', 's', 'h', 'i', 's', 'o', '6'};
  ASSERT_GE(b.size(), ftyp.size());
  EXPECT_TRUE(std::equal(ftyp.begin(), ftyp.end(), b.begin()));
  auto mvhd = Find(b, {"moov", "mvhd"});
  ASSERT_TRUE(mvhd);
  // Offsets are those of a version 0 box: timescale at 12, duration at 16, next track ID in the
  // last four bytes at 96. The duration is 0 because the movie box itself holds no samples; the
  // length is given in mehd instead.
  EXPECT_EQ(U32(b, mvhd->payload + 12), 90000u);
  EXPECT_EQ(U32(b, mvhd->payload + 16), 0u);
  EXPECT_EQ(U32(b, mvhd->payload + 96), 3u);  // next track ID
  // mehd first in mvex, holding the source duration at 90 kHz.
  auto mvex = Find(b, {"moov", "mvex"});
  ASSERT_TRUE(mvex);
  // A box begins with its 4-byte size, so the type of the first child is found 4 bytes into the
  // container's payload.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[mvex->payload + 4]), 4), "mehd");
  auto mehd = Find(b, {"moov", "mvex", "mehd"});
  // 30 s at 90 kHz is 2700000. The tolerance of 9000 ticks is 0.1 s, since AAC frames have a fixed
  // length and need not end exactly at 30 s.
  EXPECT_NEAR(U32(b, mehd->payload + 4), 30 * 90000, 90000 / 10);
  for (uint32_t id : {1u, 2u}) {
    auto trex = Find(b, {"moov", "mvex", "trex"}, id - 1);
    ASSERT_TRUE(trex);
    // 8 header bytes, 4 of version and flags, and five 4-byte fields make 32.
    EXPECT_EQ(trex->size, 32u);
    EXPECT_EQ(U32(b, trex->payload), 0u);
    EXPECT_EQ(U32(b, trex->payload + 4), id);
    EXPECT_EQ(U32(b, trex->payload + 8), 1u);
    // Offsets 12, 16 and 20 are the default duration, size and flags. With all three at zero, each
    // track run has to state these values for every sample, which is what the media segment test
    // checks.
    for (size_t f = 12; f < 24; f += 4) EXPECT_EQ(U32(b, trex->payload + f), 0u);
  }
  auto vid_tkhd = Find(b, {"moov", "trak", "tkhd"});
  EXPECT_EQ(U32(b, vid_tkhd->payload), 7u);  // version 0, flags 7
  auto stsd = Find(b, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
  ASSERT_TRUE(stsd);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[stsd->payload + 4]), 4), "avc1");
  // The audio track keeps its language and sample entry.
  auto moov = Find(b, {"moov"});
  auto audio = testutil::Children(b, moov->payload, moov->start + moov->size, "trak").at(1);
  // The extra arguments limit the search to the second trak box, so the path starts at its
  // children. A search from the top of the file would find the video track first.
  auto mdhd = Find(b, {"mdia", "mdhd"}, 0, audio.payload, audio.start + audio.size);
  ASSERT_TRUE(mdhd);
  // The packed language is a 16-bit field at offset 20. Reading 32 bits there puts it in the upper
  // half, hence the shift.
  EXPECT_EQ(UnpackLanguage(static_cast<uint16_t>(U32(b, mdhd->payload + 20) >> 16)), "eng");
  EXPECT_EQ(U32(b, mdhd->payload + 12), 8000u);
  auto astsd = Find(b, {"mdia", "minf", "stbl", "stsd"}, 0, audio.payload, audio.start + audio.size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[astsd->payload + 4]), 4), "mp4a");
}

TEST_F(SegmenterTest, MediaSegmentBoxes) {
  auto segs = Cut(src_, Out("media"), 5000);
  ASSERT_TRUE(segs);
  uint64_t video_base = 0;
  for (size_t k = 1; k < segs->size(); ++k) {
    auto b = ReadFileBytes((*segs)[k].Path);
    const std::vector<uint8_t> styp = {0, 0, 0, 24, 's', 't', 'y', 'p', 'c', 'm', 'f', 's', 0, 0,
                                       0, 0, 'd', 'a', 's', 'h', 'm', 's', 'd', 'h'};
    ASSERT_TRUE(std::equal(styp.begin(), styp.end(), b.begin())) << k;
    auto moof = Find(b, {"moof"});
    auto mdat = Find(b, {"mdat"});
    ASSERT_TRUE(moof && mdat);
    // The three checks together leave no room for another box: styp fills the first 24 bytes, moof
    // follows, and mdat reaches from its end to the end of the file.
    EXPECT_EQ(moof->start, 24u);
    EXPECT_EQ(mdat->start, moof->start + moof->size);
    EXPECT_EQ(mdat->start + mdat->size, b.size());
    EXPECT_EQ(U32(b, Find(b, {"moof", "mfhd"})->payload + 4), k);
    // Data offsets count from the first byte of moof. The first track's samples start at the mdat
    // payload, and the value is carried on through both tracks.
    size_t expect_offset = mdat->payload - moof->start;
    for (uint32_t t = 0; t < 2; ++t) {
      auto traf = testutil::Children(b, moof->payload, moof->start + moof->size, "traf").at(t);
      auto tfhd = Find(b, {"tfhd"}, 0, traf.payload, traf.start + traf.size);
      // This flag makes moof the base of the data offsets. Since it is the only one set, tfhd
      // holds no optional fields and the track ID is all that follows.
      EXPECT_EQ(U32(b, tfhd->payload), 0x020000u);
      EXPECT_EQ(U32(b, tfhd->payload + 4), t + 1);
      auto tfdt = Find(b, {"tfdt"}, 0, traf.payload, traf.start + traf.size);
      auto trun = Find(b, {"trun"}, 0, traf.payload, traf.start + traf.size);
      ASSERT_TRUE(tfdt && trun);
      // Version 1 allows negative composition offsets. Flag 0x1 announces the data offset, and
      // 0xF00 gives each sample its own duration, size, flags and composition offset, four fields
      // of 4 bytes.
      EXPECT_EQ(U32(b, trun->payload), 0x01000F01u);
      uint32_t count = U32(b, trun->payload + 4);
      EXPECT_EQ(U32(b, trun->payload + 8), expect_offset);
      // 8 header bytes, 12 for version and flags, count and data offset, then 16 per sample. A 6 s
      // video segment with 180 samples gives 20 + 2880 = 2900.
      EXPECT_EQ(trun->size, 8 + 12 + 16u * count);
      uint64_t duration = 0;
      for (uint32_t i = 0; i < count; ++i) {
        size_t e = trun->payload + 12 + 16 * i;
        duration += U32(b, e);
        // After the last sample of a track the sum stands where the next track's data must begin,
        // and the next pass compares its data offset with it.
        expect_offset += U32(b, e + 4);
        uint32_t flags = U32(b, e + 8);
        if (t == 0) {
          // Video: a key frame every 60 samples, the rest depend on others.
          EXPECT_EQ(flags, i % 60 == 0 ? 0x02000000u : 0x00010000u) << "seg " << k << " sample " << i;
        }
      }
      if (t == 0) {
        // Each segment must begin at the sum of all earlier video durations, so decode times run
        // on without gap or overlap across files.
        EXPECT_EQ(U32(b, tfdt->payload + 4), video_base);
        video_base += duration;
      }
    }
    // With both tracks added up, the offset has to land on the end of the file: mdat holds the
    // sample bytes and nothing else.
    EXPECT_EQ(expect_offset, b.size() - moof->start);
  }
}

TEST_F(SegmenterTest, RefusedInputsGiveTheirTexts) {
  std::string frag = dir_ + "/frag.mp4", audio = dir_ + "/audio.m4a";
  ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-i", src_, "-t", "4", "-c", "copy", "-movflags",
                    "frag_keyframe+empty_moov", frag}));
  ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-i", src_, "-t", "2", "-vn", "-c", "copy", audio}));
  auto src = ReadFileBytes(src_);
  auto moov = Find(src, {"moov"});
  // The movie box alone, cut out of a good file, so the missing ftyp at the front is the only
  // reason for this refusal.
  std::vector<uint8_t> moov_first(src.begin() + moov->start, src.begin() + moov->start + moov->size);

  struct Case {
    std::string name;
    utils::Result<std::vector<struct Segment>> got;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"fragmented", Cut(frag, Out("frag"), 5000),
                   "error creating segmenter: segmented input file not supported"});
  cases.push_back({"audio only", Cut(audio, Out("audio"), 5000), "Cannot handle case with no video track yet"});
  cases.push_back({"moov first", SegmentBytes(moov_first, Out("moovfirst")),
                   "error decoding file: MP4 validation failed: invalid MP4 file: missing ftyp box, found \"moov\" "
                   "instead"});
  cases.push_back({"missing file", Cut(dir_ + "/nope.mp4", Out("nope"), 5000), ""});
  for (const auto& c : cases) {
    // Must come before the text is compared, because a successful result has no error to read.
    ASSERT_FALSE(c.got) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.got.error().message(), c.want) << c.name;
    }
  }
}

// Each case damages one table of the source; the run must end with an error,
// never crash or read out of bounds.
TEST_F(SegmenterTest, MalformedTablesGiveErrors) {
  const auto src = ReadFileBytes(src_);
  using Patch = std::function<void(std::vector<uint8_t>&)>;
  // Looks boxes up in the undamaged source, never in the copy being patched, so offsets stay right
  // whatever a patch does. The first trak box is the one found, which is the video track.
  auto at = [&](std::vector<std::string> path) { return Find(src, path).value(); };
  auto stbl = std::vector<std::string>{"moov", "trak", "mdia", "minf", "stbl"};
  auto in_stbl = [&](const std::string& box) {
    auto p = stbl;
    p.push_back(box);
    return at(p);
  };
  struct Case {
    std::string name;
    Patch patch;
    std::string want;
  };
  // Patches overwrite single big-endian words. In tables that begin with an entry count, the count
  // is at payload + 4 and the first entry at + 8; stsz instead has the constant sample size at + 4
  // and the sample count at + 8. The short time-to-sample case, for example, lowers the first
  // entry to 10 samples where the track has 900. Patching a box's start changes its declared size.
  std::vector<Case> cases = {
      {"sync sample 0", [&](auto& b) { testutil::PutU32(b, in_stbl("stss").payload + 8, 0); }, "sync sample"},
      {"sync sample past the end",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stss").payload + 8, 1000000); }, "sync sample"},
      {"empty time-to-sample table", [&](auto& b) { testutil::PutU32(b, in_stbl("stts").payload + 4, 0); },
       "empty time-to-sample table"},
      {"short time-to-sample table",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stts").payload + 8, 10); }, "time-to-sample table covers"},
      {"zero timescale",
       [&](auto& b) { testutil::PutU32(b, at({"moov", "trak", "mdia", "mdhd"}).payload + 12, 0); }, "timescale 0"},
      {"chunk outside the table",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stsc").payload + 8, 0x7FFFFFFF); }, "sample-to-chunk"},
      {"samples per chunk 0", [&](auto& b) { testutil::PutU32(b, in_stbl("stsc").payload + 12, 0); },
       "zero samples per chunk"},
      {"sample count beyond the size table",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stsz").payload + 8, 0xFFFFFFF0); }, "do not fit"},
      {"huge constant sample size",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stsz").payload + 4, 0xFFFFFFF0); }, "exceed the file"},
      {"chunk offset beyond the file",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stco").payload + 8, 0xFFFFFF00); }, "beyond the end of the file"},
      {"stsd entry count beyond its entries",
       [&](auto& b) { testutil::PutU32(b, in_stbl("stss").payload + 4, 0x40000000); }, "do not fit"},
      {"track box beyond the movie box",
       [&](auto& b) { testutil::PutU32(b, at({"moov", "trak"}).start, 0x7FFFFFF0); }, "declares size"},
      {"movie box beyond the file", [&](auto& b) { testutil::PutU32(b, at({"moov"}).start, 0x7FFFFFF0); },
       "beyond the end of the file"},
      {"box smaller than its header",
       [&](auto& b) { testutil::PutU32(b, at({"moov", "trak", "mdia"}).start, 4); }, "smaller than its header"},
      {"truncated file", [&](auto& b) { b.resize(b.size() - 1000); }, "beyond the end of the file"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up and each error belongs to one
    // patch.
    auto bytes = src;
    c.patch(bytes);
    auto got = SegmentBytes(bytes, Out("bad"));
    ASSERT_FALSE(got) << c.name;
    // Only a part of the text is compared, which leaves room for context around it, but still
    // shows that the intended check refused the file and not some other one.
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST_F(SegmenterTest, AudioEndingBeforeVideoLeavesEmptyTrackFragments) {
  std::string path = dir_ + "/shortaudio.mp4";
  ASSERT_EQ(0, RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=6", "-f",
                    "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a",
                    "aac", path}));
  auto segs = Cut(path, Out("shortaudio"), 5);
  ASSERT_TRUE(segs) << segs.error().message();
  // Six seconds with a key frame every 60 frames start segments at 0, 2 and 4 s; with the init
  // segment that makes four files.
  ASSERT_EQ(segs->size(), 4u);
  auto last = ReadFileBytes(segs->back().Path);
  auto moof = Find(last, {"moof"});
  auto traf = testutil::Children(last, moof->payload, moof->start + moof->size, "traf").at(1);
  // The last segment covers 4 to 6 s, long after the one second of audio has ended. The audio
  // track keeps its traf box, but without a trun because there are no samples to list, and the
  // decode time checked below is 0.
  EXPECT_FALSE(Find(last, {"trun"}, 0, traf.payload, traf.start + traf.size));
  auto tfdt = Find(last, {"tfdt"}, 0, traf.payload, traf.start + traf.size);
  ASSERT_TRUE(tfdt);
  EXPECT_EQ(U32(last, tfdt->payload + 4), 0u);
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
