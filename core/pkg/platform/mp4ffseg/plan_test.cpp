// Where segments start and which samples they hold, on sample tables built by
// hand so that unusual key-frame patterns can be set exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/platform/mp4ffseg/testutil.h"

namespace vantorelm::mp4ffseg {
namespace {

using testutil::Box;
using testutil::Bytes;
using testutil::Cat;
using testutil::Words;
using ::testing::ElementsAre;

// A missing `sync` leaves out the sync-sample box altogether, while an empty list would write a
// box with no entries. `sdtp` holds one raw dependency byte per sample, and when it is empty no
// such box is written.
struct TableSpec {
  uint32_t samples = 0;
  uint32_t delta = 0;
  std::optional<std::vector<uint32_t>> sync;
  Bytes sdtp;
};

// One chunk at offset 0 holding every sample, one byte each.
SampleTable MakeTable(const TableSpec& s) {
  // One stts run gives every sample the same delta, one stsc run puts them all in the single
  // chunk, and a non-zero default size in stsz means that no per-sample size list follows.
  Bytes stbl = Cat({Box("stts", Words({0, 1, s.samples, s.delta})), Box("stsc", Words({0, 1, 1, s.samples, 1})),
                    Box("stsz", Words({0, 1, s.samples})), Box("stco", Words({0, 1, 0}))});
  if (s.sync) {
    // The payload is the version-and-flags word, the entry count, then the sync sample numbers,
    // which count from 1.
    Bytes stss = Words({0, static_cast<uint32_t>(s.sync->size())});
    for (uint32_t n : *s.sync) stss = Cat({stss, Words({n})});
    stbl = Cat({stbl, Box("stss", stss)});
  }
  // The four zero bytes are version and flags; the box carries no count, so a table shorter than
  // the track is possible.
  if (!s.sdtp.empty()) stbl = Cat({stbl, Box("sdtp", Cat({Bytes(4, 0), s.sdtp}))});
  auto t = SampleTable::Parse(stbl, 1 << 20);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is recorded
  // here and an empty table is handed back.
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : SampleTable();
}

Trak MakeTrak(const std::string& handler, uint32_t timescale, const TableSpec& s) {
  Trak t;
  t.handler = handler;
  t.timescale = timescale;
  t.language = "und";
  t.stbl = MakeTable(s);
  return t;
}

std::vector<uint32_t> Starts(const std::vector<syncPoint>& points) {
  std::vector<uint32_t> out;
  for (const auto& p : points) out.push_back(p.sampleNr);
  return out;
}

TEST(SegmentPlan, SeveralKeyFramesAfterAGapEachStartASegment) {
  File f;
  // 17 one-second samples; key frames at 0, 2, 12, 13, 14 and 16 s.
  f.traks.push_back(MakeTrak("vide", 1000, {17, 1000, std::vector<uint32_t>{1, 3, 13, 14, 15, 17}, {}}));
  // The step is 5000 ticks. Sample 1 at 0 raises the threshold to 5000, so sample 3 at 2000 is
  // passed over. Sample 13 at 12000 raises it to 10000 and sample 14 at 13000 to 15000. Sample 15
  // at 14000 is too early, and sample 17 at 16000 starts the last segment.
  auto plan = getSegmentStartsFromVideo(f, 5000);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first, 1000u);
  EXPECT_THAT(Starts(plan->second), ElementsAre(1, 13, 14, 17));
  EXPECT_EQ(plan->second[1].decodeTime, 12000u);

  // Audio at another timescale that ends (at 15 s) before the video does.
  Trak audio = MakeTrak("soun", 100, {30, 50, std::nullopt, {}});
  // Each audio sample lasts half a second. The cut at 12 s becomes tick 1200, where sample 25
  // starts, and 13 s becomes tick 1300, sample 27. Nothing starts at or after tick 1600, so the
  // third interval takes the remaining samples and the fourth is empty, written as 30..29.
  auto iv = getSegmentIntervals(plan->first, plan->second, audio);
  ASSERT_TRUE(iv);
  ASSERT_EQ(iv->size(), 4u);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const auto& i : *iv) got.emplace_back(i.startNr, i.endNr);
  EXPECT_THAT(got, ElementsAre(std::pair(1u, 24u), std::pair(25u, 26u), std::pair(27u, 30u), std::pair(30u, 29u)));

  auto video_iv = getSegmentIntervals(plan->first, plan->second, f.traks[0]);
  ASSERT_TRUE(video_iv);
  EXPECT_EQ((*video_iv)[1].startNr, 13u);
  EXPECT_EQ((*video_iv)[1].endNr, 13u);
  EXPECT_EQ((*video_iv)[3].endNr, 17u);

  Track tr{"video", &f.traks[0], 1000, 1, "und", *video_iv};
  // The third segment holds samples 14 to 16, from 13 s to 16 s, hence 3000 ms. The last one
  // reaches to the end of sample 17.
  EXPECT_THAT(segmentDurationsMs(tr), ElementsAre(12000, 1000, 3000, 1000));

  // The video timescale is the divisor when cut times are converted, so zero must give an error.
  EXPECT_FALSE(getSegmentIntervals(0, plan->second, audio));
}

TEST(SegmentPlan, WithoutSyncTableEverySampleIsACandidate) {
  File f;
  f.traks.push_back(MakeTrak("soun", 100, {5, 10, std::nullopt, {}}));
  // An audio track alone gives no cut points, even though its samples could all serve as starts.
  EXPECT_EQ(getSegmentStartsFromVideo(f, 5000).error().message(), "Cannot handle case with no video track yet");
  f.traks.push_back(MakeTrak("vide", 10, {5, 10, std::nullopt, {}}));
  auto plan = getSegmentStartsFromVideo(f, 0);  // a zero target still advances one tick
  ASSERT_TRUE(plan);
  EXPECT_THAT(Starts(plan->second), ElementsAre(1, 2, 3, 4, 5));
  // Without a sync table no sample is marked as non-sync, and without a dependency byte the other
  // fields stay zero too.
  for (uint32_t n = 1; n <= 5; ++n) EXPECT_EQ(TranslateSampleFlagsForFragment(f.traks[1].stbl, n), 0u);
}

TEST(SampleFlags, SyncTableAndDependencyTable) {
  // Sample 1: sdtp 01 10 01 00; sample 2 listed as sync but sdtp says 0;
  // sample 3 non-sync without an sdtp entry.
  SampleTable t = MakeTable({3, 1, std::vector<uint32_t>{1, 2}, Bytes{0b01100100, 0}});
  EXPECT_EQ(TranslateSampleFlagsForFragment(t, 1), (1u << 26) | (2u << 24) | (1u << 22));
  // Being listed as sync would set the depends-on field to 2, but the zero dependency byte
  // replaces it.
  EXPECT_EQ(TranslateSampleFlagsForFragment(t, 2), 0u);
  EXPECT_EQ(TranslateSampleFlagsForFragment(t, 3), 0x00010000u);
  SampleTable plain = MakeTable({2, 1, std::vector<uint32_t>{1}, {}});
  EXPECT_EQ(TranslateSampleFlagsForFragment(plain, 1), 0x02000000u);
  EXPECT_EQ(TranslateSampleFlagsForFragment(plain, 2), 0x00010000u);
}

TEST(InitLanguage, ThreeLetterCodesArePackedOthersGoToAnExtendedLanguageBox) {
  File f;
  f.traks.push_back(MakeTrak("vide", 1000, {1, 1000, std::nullopt, {}}));
  f.traks.push_back(MakeTrak("soun", 48000, {1, 1024, std::nullopt, {}}));
  f.traks[0].language = "eng";
  f.traks[1].language = "eng";
  f.traks[1].extended_language = "en-US";
  f.traks.push_back(MakeTrak("text", 1000, {1, 1000, std::nullopt, {}}));
  // The segmenter keeps pointers into `f`, so `f` has to stay alive and its track list unchanged
  // while `seg` is in use.
  auto seg = NewSegmenter(f);
  ASSERT_TRUE(seg);
  ASSERT_EQ(seg->tracks.size(), 2u);  // the text track is left out
  EXPECT_EQ(seg->tracks[1].lang, "en-US");
  auto init = seg->MakeMuxedInitSegment();
  ASSERT_TRUE(init);
  auto b = init->Encode();
  auto moov = testutil::Find(b, {"moov"});
  auto traks = testutil::Children(b, moov->payload, moov->start + moov->size, "trak");
  ASSERT_EQ(traks.size(), 2u);
  auto lang = [&](const testutil::FoundBox& trak) {
    auto mdhd = testutil::Find(b, {"mdia", "mdhd"}, 0, trak.payload, trak.start + trak.size);
    // In a version 0 mdhd the packed language follows five 32-bit words, so it is the upper half
    // of the word at byte 20.
    return UnpackLanguage(static_cast<uint16_t>(testutil::U32(b, mdhd->payload + 20) >> 16));
  };
  EXPECT_EQ(lang(traks[0]), "eng");
  EXPECT_FALSE(testutil::Find(b, {"mdia", "elng"}, 0, traks[0].payload, traks[0].start + traks[0].size));
  EXPECT_EQ(lang(traks[1]), "und");
  auto elng = testutil::Find(b, {"mdia", "elng"}, 0, traks[1].payload, traks[1].start + traks[1].size);
  ASSERT_TRUE(elng);
  // The text starts behind four bytes of version and flags and is read as a zero-terminated
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[elng->payload + 4])), "en-US");
  // No known sample entry: an empty sample-description box.
  auto stsd = testutil::Find(b, {"mdia", "minf", "stbl", "stsd"}, 0, traks[0].payload, traks[0].start + traks[0].size);
  ASSERT_TRUE(stsd);
  // Eight bytes of box header, four of version and flags and four of entry count, with no entry
  // behind them.
  EXPECT_EQ(stsd->size, 16u);

  f.fragmented = true;
  EXPECT_EQ(NewSegmenter(f).error().message(), "segmented input file not supported");
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
