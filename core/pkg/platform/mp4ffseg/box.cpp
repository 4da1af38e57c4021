/*
 * Reads the box structure of an MP4 file into sample tables, and writes fragmented MP4. DecodeFile
 * walks the top-level boxes, loads just the moov box and passes it down through ParseMoov and
 * ParseTrak to SampleTable::Parse, whose closing Check validates the tables and builds the indexes
 * that the lookups search. The lookups take 1-based sample numbers. For output, InitSegment
 * describes tracks without samples, and MediaSegment collects samples per track and writes a
 * header, then the sample bytes in the order the header assumes.
 */
#include "core/pkg/platform/mp4ffseg/box.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "core/pkg/platform/mp4ffseg/bytes.h"

namespace vantorelm::mp4ffseg {
namespace {

using Span = std::span<const uint8_t>;

// Calls fn(type, payload) for every box inside `data`; a box running past its
// parent is an error.
utils::Error ForEachBoxWhole(Span data, uint64_t base_offset,
                             const std::function<utils::Error(const std::string&, Span, Span)>& fn) {
  // The callback gets the payload and the whole box including its header. base_offset serves only
  // the error texts. Each accepted size is at least the header's 8 or 16 bytes, so the loop always
  // advances.
  size_t pos = 0;
  while (pos < data.size()) {
    size_t left = data.size() - pos;
    if (left < 8) {
      return utils::NewError(fmt::format("truncated box header at byte {} of its parent", base_offset + pos));
    }
    uint64_t size = GetU32(data.data() + pos);
    std::string type(reinterpret_cast<const char*>(data.data() + pos + 4), 4);
    size_t header = 8;
    // Size 1 means that the real size follows the type as a 64-bit number, which makes the header
    // 16 bytes long. Size 0 means that the box reaches to the end of its parent.
    if (size == 1) {
      if (left < 16) return utils::NewError(fmt::format("truncated box header at byte {} of its parent", base_offset + pos));
      size = GetU64(data.data() + pos + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header) {
      return utils::NewError(
          fmt::format("box {:?} at byte {} of its parent declares size {} smaller than its header", type, base_offset + pos, size));
    }
    if (size > left) {
      return utils::NewError(fmt::format("box {:?} at byte {} of its parent declares size {} but only {} bytes remain", type,
                                         base_offset + pos, size, left));
    }
    if (auto err = fn(type, data.subspan(pos + header, size - header), data.subspan(pos, size))) return err;
    pos += size;
  }
  return {};
}

utils::Error ForEachBox(Span data, uint64_t base_offset,
                        const std::function<utils::Error(const std::string&, Span)>& fn) {
  return ForEachBoxWhole(data, base_offset, [&](const std::string& type, Span payload, Span) { return fn(type, payload); });
}

utils::Error TooShort(const char* box) { return utils::NewError(fmt::format("{} box too short", box)); }

// Checks that `count` entries of `entry_size` bytes fit behind `head` bytes.
utils::Error FitCount(const char* box, Span p, size_t head, uint64_t count, uint64_t entry_size) {
  // The head is checked first because the subtraction below is unsigned and would wrap. Dividing
  // the room by the entry size, instead of multiplying the count, keeps a huge count from
  // overflowing.
  if (p.size() < head) return TooShort(box);
  if (count > (p.size() - head) / entry_size) {
    return utils::NewError(fmt::format("{} box: {} entries do not fit in {} bytes", box, count, p.size()));
  }
  return {};
}

}  // namespace

// Packs three letters into five bits each, as their distance from 0x60. "und" gives 0x15, 0x0E and
// 0x04, together 0x55C4. The string must hold at least three characters; WriteTrak makes sure of
// that before calling.
uint16_t PackLanguage(const std::string& lang) {
  uint16_t v = 0;
  for (int i = 0; i < 3; ++i) v = static_cast<uint16_t>(v << 5 | ((lang[i] - 0x60) & 0x1F));
  return v;
}

// Reverses PackLanguage. Five bits also hold values that stand for no letter: 0 becomes the
// character 0x60 and 27 to 31 become characters behind "z", so the result isn't certain to be a
// language code.
std::string UnpackLanguage(uint16_t packed) {
  std::string s(3, ' ');
  for (int i = 0; i < 3; ++i) s[i] = static_cast<char>(((packed >> (10 - 5 * i)) & 0x1F) + 0x60);
  return s;
}

// ---- sample tables ---------------------------------------------------------

utils::Result<SampleTable> SampleTable::Parse(Span stbl, uint64_t file_size) {
  SampleTable t;
  bool has_stco = false;
  // The child boxes may come in any order, so each is only checked against its own length here;
  // comparisons between tables wait for Check. Unknown types are skipped.
  auto err = ForEachBox(stbl, 0, [&](const std::string& type, Span p) -> utils::Error {
    if (type == "stsd") {
      if (p.size() < 8) return TooShort("stsd");
      uint32_t count = GetU32(p.data() + 4);
      uint32_t seen = 0;
      return ForEachBoxWhole(p.subspan(8), 0, [&](const std::string& etype, Span, Span whole) -> utils::Error {
        // Boxes beyond the declared count are ignored. The entry is kept whole with its header,
        // since WriteTrak copies these bytes unchanged into a new stsd box.
        if (seen++ >= count) return {};
        t.sample_entries.push_back({etype, std::vector<uint8_t>(whole.begin(), whole.end())});
        return {};
      });
    }
    if (type == "stts") {
      if (p.size() < 8) return TooShort("stts");
      uint32_t n = GetU32(p.data() + 4);
      if (auto e = FitCount("stts", p, 8, n, 8)) return e;
      t.has_stts_ = true;
      // Running totals give each run its first sample (0-based) and its first decode time, so a
      // lookup can search the runs without adding them up again. Runs of 10 x 100 and 5 x 200
      // start at samples 0 and 10 and at times 0 and 1000.
      uint64_t sample = 0, time = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t count = GetU32(p.data() + 8 + 8 * i), delta = GetU32(p.data() + 12 + 8 * i);
        // An empty run would share its start with the next one and break the "count - 1" in
        // FirstSampleAtOrAfter.
        if (count == 0) continue;
        t.stts_count_.push_back(count);
        t.stts_delta_.push_back(delta);
        t.stts_first_sample_.push_back(sample);
        t.stts_first_time_.push_back(time);
        sample += count;
        time += static_cast<uint64_t>(count) * delta;
      }
      return {};
    }
    if (type == "ctts") {
      if (p.size() < 8) return TooShort("ctts");
      uint32_t n = GetU32(p.data() + 4);
      if (auto e = FitCount("ctts", p, 8, n, 8)) return e;
      t.has_ctts_ = true;
      uint64_t sample = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t count = GetU32(p.data() + 8 + 8 * i);
        if (count == 0) continue;
        t.ctts_count_.push_back(count);
        // Version 0 declares the offsets unsigned; writers put negative values
        // there too, so both versions are read as signed.
        t.ctts_offset_.push_back(static_cast<int32_t>(GetU32(p.data() + 12 + 8 * i)));
        t.ctts_first_sample_.push_back(sample);
        sample += count;
      }
      return {};
    }
    if (type == "stss") {
      if (p.size() < 8) return TooShort("stss");
      uint32_t n = GetU32(p.data() + 4);
      if (auto e = FitCount("stss", p, 8, n, 4)) return e;
      t.has_stss_ = true;
      t.stss_.resize(n);
      for (uint32_t i = 0; i < n; ++i) t.stss_[i] = GetU32(p.data() + 8 + 4 * i);
      return {};
    }
    if (type == "stsc") {
      if (p.size() < 8) return TooShort("stsc");
      uint32_t n = GetU32(p.data() + 4);
      if (auto e = FitCount("stsc", p, 8, n, 12)) return e;
      // Each entry is 12 bytes long, but only its first two numbers are kept: the first chunk of
      // the run and the samples per chunk. The third, the sample description index, is passed
      // over.
      for (uint32_t i = 0; i < n; ++i) {
        t.stsc_first_chunk_.push_back(GetU32(p.data() + 8 + 12 * i));
        t.stsc_per_chunk_.push_back(GetU32(p.data() + 12 + 12 * i));
      }
      return {};
    }
    if (type == "stsz") {
      if (p.size() < 12) return TooShort("stsz");
      t.has_stsz_ = true;
      t.constant_size_ = GetU32(p.data() + 4);
      t.sample_count_ = GetU32(p.data() + 8);
      // A size other than 0 applies to each sample and no list follows. The count is then bound by
      // nothing in this box, so Check compares it with the file size.
      if (t.constant_size_ == 0) {
        if (auto e = FitCount("stsz", p, 12, t.sample_count_, 4)) return e;
        t.sizes_.resize(t.sample_count_);
        for (uint32_t i = 0; i < t.sample_count_; ++i) t.sizes_[i] = GetU32(p.data() + 12 + 4 * i);
      }
      return {};
    }
    if (type == "stz2") {
      if (p.size() < 12) return TooShort("stz2");
      t.has_stsz_ = true;
      // The field width in bits is the last byte of the word behind version and flags.
      uint8_t field = p[7];
      t.sample_count_ = GetU32(p.data() + 8);
      if (field != 4 && field != 8 && field != 16) {
        return utils::NewError(fmt::format("stz2 box: invalid field size {}", field));
      }
      // Rounds up to whole bytes: three 4-bit sizes are 12 bits and need 2 bytes. The product is
      // formed in 64 bits so that a large count can't wrap.
      uint64_t bytes = (static_cast<uint64_t>(t.sample_count_) * field + 7) / 8;
      if (auto e = FitCount("stz2", p, 12, bytes, 1)) return e;
      t.sizes_.resize(t.sample_count_);
      const uint8_t* d = p.data() + 12;
      for (uint32_t i = 0; i < t.sample_count_; ++i) {
        // With 4-bit fields the even index takes the upper half of the byte and the odd index the
        // lower half.
        if (field == 4) t.sizes_[i] = (i % 2 == 0) ? d[i / 2] >> 4 : d[i / 2] & 0x0F;
        if (field == 8) t.sizes_[i] = d[i];
        if (field == 16) t.sizes_[i] = GetU16(d + 2 * i);
      }
      return {};
    }
    if (type == "stco" || type == "co64") {
      bool wide = type == "co64";
      if (has_stco && !wide) return {};
      if (p.size() < 8) return TooShort(wide ? "co64" : "stco");
      uint32_t n = GetU32(p.data() + 4);
      if (auto e = FitCount(wide ? "co64" : "stco", p, 8, n, wide ? 8 : 4)) return e;
      // The 32-bit table wins when a file carries both.
      if (has_stco) return {};
      // Only the 32-bit table sets this, so a co64 table read earlier is replaced when stco
      // follows, and one that comes later is checked for length but not used.
      has_stco = !wide;
      t.chunk_offsets_.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        t.chunk_offsets_[i] = wide ? GetU64(p.data() + 8 + 8 * i) : GetU32(p.data() + 8 + 4 * i);
      }
      return {};
    }
    if (type == "sdtp") {
      if (p.size() < 4) return TooShort("sdtp");
      // One byte per sample behind version and flags. The length isn't compared with the sample
      // count; DependencyByte answers with nothing for samples beyond the end.
      t.sdtp_.assign(p.begin() + 4, p.end());
      return {};
    }
    return {};
  });
  if (err) return utils::Unexpected(err);
  if (auto e = t.Check(file_size)) return utils::Unexpected(e);
  return t;
}

// Compares the tables with each other and with the file size, and fills stsc_first_sample_ and
// stss_sorted_, which Chunk and IsListedSync depend on. It appends to the first of these, so it
// must run once per table, after the boxes have been read.
utils::Error SampleTable::Check(uint64_t file_size) {
  uint64_t n = sample_count_;
  // Both factors are 32-bit values, so their product fits in 64 bits.
  if (constant_size_ != 0 && n * constant_size_ > file_size) {
    return utils::NewError(
        fmt::format("sample size table: {} samples of {} bytes exceed the file's {} bytes", n, constant_size_, file_size));
  }
  // A track's samples are distinct ranges of the file, so together they fit in
  // it. Samples that overlap would have every segment copy the same bytes again
  // and again: output growing with the square of the input.
  uint64_t total = 0;
  for (uint32_t size : sizes_) {
    total += size;
    if (total > file_size) {
      return utils::NewError(fmt::format("sample size table: {} samples exceed the file's {} bytes", n, file_size));
    }
  }
  if (n > 0) {
    if (stts_count_.empty()) return utils::NewError("empty time-to-sample table");
    // The runs follow each other without gaps, so the start of the last one plus its count is the
    // number of samples covered. Covering more than needed is allowed.
    uint64_t covered = stts_first_sample_.back() + stts_count_.back();
    if (covered < n) {
      return utils::NewError(fmt::format("time-to-sample table covers {} of {} samples", covered, n));
    }
    if (has_ctts_) {
      uint64_t c = ctts_count_.empty() ? 0 : ctts_first_sample_.back() + ctts_count_.back();
      if (c < n) return utils::NewError(fmt::format("composition offset table covers {} of {} samples", c, n));
    }
    if (stsc_first_chunk_.empty()) return utils::NewError("empty sample-to-chunk table");
    uint64_t chunks = chunk_offsets_.size();
    uint64_t first = 0;
    for (size_t i = 0; i < stsc_first_chunk_.size(); ++i) {
      uint32_t fc = stsc_first_chunk_[i];
      // Chunk numbers are 1-based, must rise strictly and must exist. The strict rise keeps the
      // subtraction further down from wrapping.
      if (fc == 0 || (i > 0 && fc <= stsc_first_chunk_[i - 1]) || fc > chunks) {
        return utils::NewError(
            fmt::format("sample-to-chunk entry {}: chunk {} outside the chunk offset table of {} chunks", i + 1, fc, chunks));
      }
      if (stsc_per_chunk_[i] == 0) {
        return utils::NewError(fmt::format("sample-to-chunk entry {}: zero samples per chunk", i + 1));
      }
      // Adds the samples of the run before. Runs starting at chunks 1 and 3 with 2 and 5 samples
      // per chunk begin at samples 0 and (3 - 1) * 2 = 4, counted from 0.
      if (i > 0) first += static_cast<uint64_t>(fc - stsc_first_chunk_[i - 1]) * stsc_per_chunk_[i - 1];
      stsc_first_sample_.push_back(first);
    }
    // The last run has no successor to end it and reaches to the last chunk. With 4 chunks in the
    // example above it holds 2 chunks of 5 samples, so 14 samples are placed in all.
    uint64_t mapped = first + (chunks - stsc_first_chunk_.back() + 1) * stsc_per_chunk_.back();
    if (mapped < n) {
      return utils::NewError(fmt::format("sample-to-chunk table places {} of {} samples in chunks", mapped, n));
    }
  }
  for (size_t i = 0; i < stss_.size(); ++i) {
    if (stss_[i] == 0 || stss_[i] > n) {
      return utils::NewError(fmt::format("sync sample table entry {}: sample {} outside 1..{}", i + 1, stss_[i], n));
    }
  }
  // The search in IsListedSync needs sorted numbers, and the file's order isn't checked; stss_
  // itself keeps that order.
  stss_sorted_ = stss_;
  std::sort(stss_sorted_.begin(), stss_sorted_.end());
  return {};
}

namespace {
// Index of the run that holds 0-based sample `i` (runs start at `first`).
size_t RunOf(const std::vector<uint64_t>& first, uint64_t i) {
  // Finds the first run that starts behind the sample and steps back one. The first run starts at
  // 0, so there is always one to step back to as long as the list isn't empty; the callers check
  // that.
  auto it = std::upper_bound(first.begin(), first.end(), i);
  return static_cast<size_t>(it - first.begin()) - 1;
}
}  // namespace

// Also answers for the number just past the last sample: with a single run of 10 samples of 100,
// sample 11 gives 1000, the end of the track. Higher numbers stay at that end because the distance
// is capped at the run's count.
uint64_t SampleTable::DecodeTime(uint32_t n) const {
  if (n <= 1 || stts_count_.empty()) return 0;
  uint64_t i = n - 1;
  size_t r = RunOf(stts_first_sample_, i);
  uint64_t within = std::min<uint64_t>(i - stts_first_sample_[r], stts_count_[r]);
  return stts_first_time_[r] + within * stts_delta_[r];
}

uint32_t SampleTable::Duration(uint32_t n) const {
  if (n == 0 || stts_count_.empty()) return 0;
  return stts_delta_[RunOf(stts_first_sample_, n - 1)];
}

// A track without a composition table has the offset 0 throughout, so its presentation times equal
// its decode times.
int32_t SampleTable::CompositionOffset(uint32_t n) const {
  if (!has_ctts_ || n == 0 || ctts_count_.empty()) return 0;
  return ctts_offset_[RunOf(ctts_first_sample_, n - 1)];
}

// A constant size is returned without looking at the number, even for one outside the table; with
// a size list such a number gives 0.
uint32_t SampleTable::Size(uint32_t n) const {
  if (constant_size_ != 0) return constant_size_;
  if (n == 0 || n > sizes_.size()) return 0;
  return sizes_[n - 1];
}

// Finds the run of equally filled chunks, then the chunk within it. With runs at chunks 1 and 3
// holding 2 and 5 samples per chunk, sample 4 has index 3, so it is in chunk 2, whose first sample
// is 3. The position is the chunk's start; the sample itself lies behind the earlier samples of
// that chunk.
ChunkPos SampleTable::Chunk(uint32_t n) const {
  if (n == 0 || stsc_first_sample_.empty()) return {};
  uint64_t i = n - 1;
  size_t r = RunOf(stsc_first_sample_, i);
  uint64_t chunk_in_run = (i - stsc_first_sample_[r]) / stsc_per_chunk_[r];
  uint64_t chunk = stsc_first_chunk_[r] + chunk_in_run;  // 1-based, checked to exist
  ChunkPos pos;
  pos.offset = chunk <= chunk_offsets_.size() ? chunk_offsets_[chunk - 1] : 0;
  pos.first_sample = static_cast<uint32_t>(stsc_first_sample_[r] + chunk_in_run * stsc_per_chunk_[r] + 1);
  return pos;
}

std::optional<uint32_t> SampleTable::FirstSampleAtOrAfter(uint64_t t) const {
  // Times never decrease, so the run whose last sample reaches t is found by
  // binary search over the runs' last decode times.
  size_t lo = 0, hi = stts_count_.size();
  // Narrows down to the first run whose last sample is at or after t. Counts are never 0 here
  // because Parse drops empty runs, so the "- 1" can't wrap.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    uint64_t last = stts_first_time_[mid] + static_cast<uint64_t>(stts_count_[mid] - 1) * stts_delta_[mid];
    if (last >= t) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == stts_count_.size()) return std::nullopt;
  uint64_t j = 0;
  if (stts_first_time_[lo] < t) {
    // Rounds up to the next sample start: with a delta of 100 and a run starting at 0, t = 250
    // gives j = 3, the sample at time 300. The divisor can't be 0, since this run begins before t
    // and still reaches it. When the run begins at or after t, its first sample is the answer and
    // j stays 0.
    uint64_t d = stts_delta_[lo];
    j = (t - stts_first_time_[lo] + d - 1) / d;
  }
  uint64_t sample = stts_first_sample_[lo] + j + 1;
  // The time table may cover more samples than the track has, so a match there can still lie past
  // the end.
  if (sample > sample_count_) return std::nullopt;
  return static_cast<uint32_t>(sample);
}

// Answers false for each sample when the track has no sync table, so a caller must tell that case
// apart itself.
bool SampleTable::IsListedSync(uint32_t n) const {
  return std::binary_search(stss_sorted_.begin(), stss_sorted_.end(), n);
}

std::optional<uint8_t> SampleTable::DependencyByte(uint32_t n) const {
  if (n == 0 || n > sdtp_.size()) return std::nullopt;
  return sdtp_[n - 1];
}

// ---- whole-file decoding -----------------------------------------------------

namespace {

// Fills the track from the boxes below trak: the ID from tkhd, and time scale, languages, handler
// and samples from mdia. A track without a sample table is accepted and keeps its default one.
utils::Error ParseTrak(Span trak, uint64_t file_size, Trak& out) {
  bool have_stbl = false;
  auto err = ForEachBox(trak, 0, [&](const std::string& type, Span p) -> utils::Error {
    if (type == "tkhd") {
      if (p.size() < 4) return TooShort("tkhd");
      // Version 1 stores the creation and modification times in 8 bytes each instead of 4, which
      // moves the ID from byte 12 to byte 20. The mdhd and mvhd boxes shift their fields for the
      // same reason, and their durations grow to 8 bytes too.
      size_t at = p[0] == 1 ? 20 : 12;
      if (p.size() < at + 4) return TooShort("tkhd");
      out.track_id = GetU32(p.data() + at);
      return {};
    }
    if (type != "mdia") return {};
    return ForEachBox(p, 0, [&](const std::string& mtype, Span mp) -> utils::Error {
      if (mtype == "mdhd") {
        if (mp.size() < 4) return TooShort("mdhd");
        bool v1 = mp[0] == 1;
        if (mp.size() < (v1 ? 34u : 22u)) return TooShort("mdhd");
        out.timescale = GetU32(mp.data() + (v1 ? 20 : 12));
        out.language = UnpackLanguage(GetU16(mp.data() + (v1 ? 32 : 20)));
        return {};
      }
      if (mtype == "elng") {
        if (mp.size() < 4) return TooShort("elng");
        std::string lang(reinterpret_cast<const char*>(mp.data() + 4), mp.size() - 4);
        // The tag ends at its first zero byte; without one the whole rest of the box counts.
        if (auto z = lang.find('\0'); z != std::string::npos) lang.resize(z);
        out.extended_language = lang;
        return {};
      }
      if (mtype == "hdlr") {
        if (mp.size() < 12) return TooShort("hdlr");
        // The four-character handler type follows version, flags and one unused word.
        out.handler.assign(reinterpret_cast<const char*>(mp.data() + 8), 4);
        return {};
      }
      if (mtype != "minf") return {};
      return ForEachBox(mp, 0, [&](const std::string& itype, Span ip) -> utils::Error {
        // Only the first sample table of a track is used; later ones are skipped without being
        // parsed.
        if (itype != "stbl" || have_stbl) return {};
        auto st = SampleTable::Parse(ip, file_size);
        if (!st) return st.error();
        out.stbl = std::move(*st);
        have_stbl = true;
        return {};
      });
    });
  });
  // The ID named here is the one read so far, so it is still the default if the error comes before
  // tkhd.
  if (err) return utils::Errorf("track {}: {}", out.track_id, err);
  return {};
}

// One bad track fails the whole movie: the error ends the walk, and DecodeFile returns it instead
// of a file with the remaining tracks.
utils::Error ParseMoov(Span moov, uint64_t file_size, File& f) {
  return ForEachBox(moov, 0, [&](const std::string& type, Span p) -> utils::Error {
    if (type == "mvhd") {
      if (p.size() < 4) return TooShort("mvhd");
      bool v1 = p[0] == 1;
      if (p.size() < (v1 ? 32u : 20u)) return TooShort("mvhd");
      f.movie_timescale = GetU32(p.data() + (v1 ? 20 : 12));
      f.movie_duration = v1 ? GetU64(p.data() + 24) : GetU32(p.data() + 16);
      return {};
    }
    if (type == "mvex") {
      // The presence of mvex is enough to mark the file as fragmented; its contents aren't read.
      f.fragmented = true;
      return {};
    }
    if (type == "trak") {
      Trak t;
      if (auto err = ParseTrak(p, file_size, t)) return err;
      f.traks.push_back(std::move(t));
    }
    return {};
  });
}

}  // namespace

// Visits each top-level box by its header and seeks over the contents, so media data is never
// loaded. The walk goes on to the end of the file even after moov, which means that a damaged box
// behind it fails the call too. The reader's position is not restored.
utils::Result<File> DecodeFile(ReadSeeker& r) {
  File f;
  auto size = StreamSize(r);
  if (!size) return utils::Unexpected(size.error());
  f.size = static_cast<uint64_t>(*size);
  uint64_t pos = 0;
  bool have_moov = false;
  while (pos < f.size) {
    if (f.size - pos < 8) return utils::Unexpected(utils::NewError(fmt::format("truncated box header at offset {}", pos)));
    if (auto p = r.Seek(static_cast<int64_t>(pos), Whence::kStart); !p) return utils::Unexpected(p.error());
    std::array<uint8_t, 16> h{};
    if (auto err = ReadFull(r, std::span(h.data(), 8))) return utils::Unexpected(err);
    uint64_t box_size = GetU32(h.data());
    std::string type(reinterpret_cast<const char*>(h.data() + 4), 4);
    uint64_t header = 8;
    if (box_size == 1) {
      if (auto err = ReadFull(r, std::span(h.data() + 8, 8))) {
        return utils::Unexpected(utils::Errorf("box {:?} at offset {}: {}", type, pos, err));
      }
      box_size = GetU64(h.data() + 8);
      header = 16;
    } else if (box_size == 0) {
      box_size = f.size - pos;
    }
    if (box_size < header) {
      return utils::Unexpected(utils::NewError(
          fmt::format("box {:?} at offset {} declares size {} smaller than its header", type, pos, box_size)));
    }
    if (box_size > f.size - pos) {
      return utils::Unexpected(utils::NewError(fmt::format(
          "box {:?} at offset {} declares size {} beyond the end of the file ({} bytes)", type, pos, box_size, f.size)));
    }
    // Fragments can appear behind a moov box that doesn't announce them, so this is a second way
    // to detect them.
    if (type == "moof") f.fragmented = true;
    if (type == "moov" && !have_moov) {
      // Bounded by the file size, checked above.
      std::vector<uint8_t> payload(box_size - header);
      // No seek is needed: the header reads above took exactly 8 or 16 bytes, so the reader stands
      // at the first byte of the payload.
      if (auto err = ReadFull(r, payload)) return utils::Unexpected(utils::Errorf("read moov: {}", err));
      if (auto err = ParseMoov(payload, f.size, f)) return utils::Unexpected(utils::Errorf("moov: {}", err));
      have_moov = true;
    }
    pos += box_size;
  }
  if (!have_moov) return utils::Unexpected(utils::NewError("no moov box"));
  return f;
}

// ---- encoding ----------------------------------------------------------------

namespace {

// The unit matrix in fixed point. The first two diagonal entries have 16 fraction bits and the
// last one has 30, which is why 1.0 is written in two ways.
constexpr std::array<uint32_t, 9> kIdentityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// A file-type or segment-type box: major brand, minor version 0, compatible brands.
void WriteBrands(ByteWriter& w, std::string_view type, std::string_view major,
                 std::initializer_list<std::string_view> compatible) {
  size_t box = w.Begin(type);
  w.FourCC(major);
  w.U32(0);
  for (std::string_view c : compatible) w.FourCC(c);
  w.End(box);
}

void WriteMatrix(ByteWriter& w) {
  for (uint32_t v : kIdentityMatrix) w.U32(v);
}

// Writes a track that describes its format but lists no samples, as those come in the media
// segments. A handler other than "vide" is written as sound.
void WriteTrak(ByteWriter& w, const InitSegment::Track& t) {
  bool video = t.handler == "vide";
  size_t trak = w.Begin("trak");
  // The flags 7 mark the track as enabled and as used in the movie and in its preview.
  size_t tkhd = w.BeginFull("tkhd", 0, 7);
  w.U32(0);  // creation time
  w.U32(0);  // modification time
  w.U32(t.track_id);
  w.U32(0);  // reserved
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);  // layer
  w.U16(0);  // alternate group
  // Volume in fixed point with 8 fraction bits: 1.0 for sound, 0 for video.
  w.U16(video ? 0 : 0x0100);
  w.U16(0);
  WriteMatrix(w);
  w.U32(0);  // width
  w.U32(0);  // height
  w.End(tkhd);

  size_t mdia = w.Begin("mdia");
  size_t mdhd = w.BeginFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.timescale);
  w.U32(0);
  // The mdhd field can only hold three lowercase letters. For any other tag, such as "en-US", it
  // gets "und", and the full text goes into an elng box further down.
  bool three = t.language.size() == 3 &&
               std::all_of(t.language.begin(), t.language.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  w.U16(PackLanguage(three ? t.language : "und"));
  w.U16(0);
  w.End(mdhd);
  size_t hdlr = w.BeginFull("hdlr", 0, 0);
  w.U32(0);
  w.FourCC(t.handler);
  w.Zeros(12);
  std::string_view name = video ? "VideoHandler" : "SoundHandler";
  w.Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  w.U8(0);
  w.End(hdlr);
  if (!three) {
    size_t elng = w.BeginFull("elng", 0, 0);
    w.Bytes(reinterpret_cast<const uint8_t*>(t.language.data()), t.language.size());
    w.U8(0);
    w.End(elng);
  }
  size_t minf = w.Begin("minf");
  if (video) {
    // The format requires the flag value 1 for this box. The zero bytes are the default graphics
    // mode and color.
    size_t vmhd = w.BeginFull("vmhd", 0, 1);
    w.Zeros(8);
    w.End(vmhd);
  } else {
    size_t smhd = w.BeginFull("smhd", 0, 0);
    w.Zeros(4);
    w.End(smhd);
  }
  size_t dinf = w.Begin("dinf");
  size_t dref = w.BeginFull("dref", 0, 0);
  w.U32(1);
  // The flag 1 says that the media data is in the same file, so the box carries no address.
  size_t url = w.BeginFull("url ", 0, 1);
  w.End(url);
  w.End(dref);
  w.End(dinf);
  size_t stbl = w.Begin("stbl");
  size_t stsd = w.BeginFull("stsd", 0, 0);
  // Without a sample entry the count must be 0 too, or a reader would look for an entry that isn't
  // there.
  w.U32(t.sample_entry ? 1 : 0);
  if (t.sample_entry) w.Bytes(t.sample_entry->bytes.data(), t.sample_entry->bytes.size());
  w.End(stsd);
  // These tables are mandatory even when the samples are in fragments, so they are written with an
  // entry count of 0. The stsz box is written apart from them because it has a size field in front
  // of its count.
  for (const char* empty : {"stts", "stsc", "stco"}) {
    size_t b = w.BeginFull(empty, 0, 0);
    w.U32(0);
    w.End(b);
  }
  size_t stsz = w.BeginFull("stsz", 0, 0);
  w.U32(0);
  w.U32(0);
  w.End(stsz);
  w.End(stbl);
  w.End(minf);
  w.End(mdia);
  w.End(trak);
}

}  // namespace

// IDs run from 1 in the order of the calls. Encode relies on this when it writes the number of
// tracks plus one as the next free ID.
uint32_t InitSegment::AddEmptyTrack(uint32_t timescale, const std::string& handler, const std::string& language,
                                    std::optional<SampleEntry> entry) {
  Track t;
  t.track_id = static_cast<uint32_t>(tracks_.size() + 1);
  t.handler = handler;
  t.timescale = timescale;
  t.language = language;
  t.sample_entry = std::move(entry);
  tracks_.push_back(std::move(t));
  return tracks_.back().track_id;
}

std::vector<uint8_t> InitSegment::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  WriteBrands(w, "ftyp", "cmfc", {"dash", "iso6"});

  size_t moov = w.Begin("moov");
  size_t mvhd = w.BeginFull("mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  // The movie time scale, in units per second. The fragment duration in mehd is read in this unit,
  // so 900000 there means ten seconds.
  w.U32(90000);
  w.U32(0);
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(10);
  WriteMatrix(w);
  w.Zeros(24);
  w.U32(static_cast<uint32_t>(tracks_.size() + 1));
  w.End(mvhd);

  size_t mvex = w.Begin("mvex");
  // A duration that doesn't fit in 32 bits needs version 1 of the box with its 64-bit field;
  // version and field width have to change together.
  bool wide = fragment_duration_ > std::numeric_limits<uint32_t>::max();
  size_t mehd = w.BeginFull("mehd", wide ? 1 : 0, 0);
  if (wide) {
    w.U64(fragment_duration_);
  } else {
    w.U32(static_cast<uint32_t>(fragment_duration_));
  }
  w.End(mehd);
  for (const Track& t : tracks_) {
    size_t trex = w.BeginFull("trex", 0, 0);
    w.U32(t.track_id);
    w.U32(1);  // default sample description index
    // Default duration, size and flags stay 0 because EncodeHeader writes all three for each
    // sample.
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.End(trex);
  }
  w.End(mvex);
  for (const Track& t : tracks_) WriteTrak(w, t);
  w.End(moov);
  return out;
}

utils::Error InitSegment::EncodeTo(ByteSink& sink) const { return sink.Write(Encode()); }

// Creates one empty fragment per track. The order of the IDs fixes the order of the fragments in
// the header and of the sample bytes behind it.
MediaSegment::MediaSegment(uint32_t sequence_number, const std::vector<uint32_t>& track_ids)
    : sequence_number_(sequence_number) {
  for (uint32_t id : track_ids) frags_.push_back({id, {}});
}

// Samples keep the order in which they are added. That should be decode order: the header stores
// only the first sample's decode time, and a reader adds up the durations from there.
utils::Error MediaSegment::AddFullSample(uint32_t track_id, FullSample sample) {
  for (Frag& f : frags_) {
    if (f.track_id == track_id) {
      f.samples.push_back(std::move(sample));
      return {};
    }
  }
  return utils::NewError(fmt::format("no track fragment with track ID {}", track_id));
}

size_t MediaSegment::SampleCount() const {
  size_t n = 0;
  for (const Frag& f : frags_) n += f.samples.size();
  return n;
}

// Counts the declared sizes, not the bytes held, so the header can be computed without the sample
// data. EncodeTo checks that the two agree.
uint64_t MediaSegment::PayloadSize() const {
  uint64_t payload = 0;
  for (const Frag& f : frags_) {
    for (const FullSample& s : f.samples) payload += s.size;
  }
  return payload;
}

// Builds everything in front of the sample bytes: the segment type, the moof box and the mdat
// header. The data offsets depend on the final size of moof, so they are first written as 0 and
// patched once that box is closed.
std::vector<uint8_t> MediaSegment::EncodeHeader() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  WriteBrands(w, "styp", "cmfs", {"dash", "msdh"});

  size_t moof = w.Begin("moof");
  size_t mfhd = w.BeginFull("mfhd", 0, 0);
  w.U32(sequence_number_);
  w.End(mfhd);
  uint64_t payload = PayloadSize();
  // The mdat size includes its 8-byte header. If the sum exceeds 32 bits, the 16-byte header with
  // a 64-bit size is used, which also moves the first sample by 8 bytes.
  bool wide_mdat = payload + 8 > std::numeric_limits<uint32_t>::max();
  std::vector<size_t> offset_fields;
  for (const Frag& f : frags_) {
    size_t traf = w.Begin("traf");
    // This flag makes data offsets count from the start of moof, so the segment works wherever it
    // is placed in a stream.
    size_t tfhd = w.BeginFull("tfhd", 0, 0x020000);
    w.U32(f.track_id);
    w.End(tfhd);
    // A track without samples gets the base time 0 and no trun box, so it also has no offset to
    // patch.
    uint64_t base = f.samples.empty() ? 0 : f.samples.front().decode_time;
    bool v1 = base > std::numeric_limits<uint32_t>::max();
    size_t tfdt = w.BeginFull("tfdt", v1 ? 1 : 0, 0);
    if (v1) {
      w.U64(base);
    } else {
      w.U32(static_cast<uint32_t>(base));
    }
    w.End(tfdt);
    if (!f.samples.empty()) {
      // The flags announce a data offset for the run, and duration, size, flags and composition
      // offset for each sample; they must match the fields written below. Version 1 makes the
      // composition offsets signed.
      size_t trun = w.BeginFull("trun", 1, 0x000F01);
      w.U32(static_cast<uint32_t>(f.samples.size()));
      offset_fields.push_back(w.Size());
      w.U32(0);  // data offset, filled in below
      for (const FullSample& s : f.samples) {
        w.U32(s.duration);
        w.U32(s.size);
        w.U32(s.flags);
        w.U32(static_cast<uint32_t>(s.composition_time_offset));
      }
      w.End(trun);
    }
    w.End(traf);
  }
  w.End(moof);
  size_t moof_size = w.Size() - moof;
  // Data offsets count from the start of the moof box to each track's first byte
  // inside the mdat payload.
  uint64_t at = moof_size + (wide_mdat ? 16 : 8);
  size_t k = 0;
  for (const Frag& f : frags_) {
    // Skips the same tracks as the loop above, which keeps k in step with offset_fields. With a
    // moof of 200 bytes and tracks of 1000 and 500 bytes, the offsets are 208 and 1208.
    if (f.samples.empty()) continue;
    w.PutU32(offset_fields[k++], static_cast<uint32_t>(at));
    for (const FullSample& s : f.samples) at += s.size;
  }
  if (wide_mdat) {
    // Size 1 announces the 64-bit size behind the type, and that size includes the 16 header
    // bytes.
    w.U32(1);
    w.FourCC("mdat");
    w.U64(payload + 16);
  } else {
    w.U32(static_cast<uint32_t>(payload + 8));
    w.FourCC("mdat");
  }
  return out;
}

// Refuses a segment whose offsets could leave the signed 32-bit range. The sum also counts the
// styp box in front of moof, so the limit is reached slightly early, never late. EncodeHeader cuts
// offsets to 32 bits, but a header where that matters is discarded here.
utils::Result<std::vector<uint8_t>> MediaSegment::EncodeCheckedHeader() const {
  uint64_t payload = PayloadSize();
  std::vector<uint8_t> header = EncodeHeader();
  // Track runs address their data with signed 32-bit offsets from the moof.
  if (header.size() + payload > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return utils::Unexpected(utils::NewError(fmt::format(
        "segment {} too large for a track run's data offset: {} bytes of samples", sequence_number_, payload)));
  }
  return header;
}

utils::Error MediaSegment::EncodeTo(ByteSink& sink) const {
  // Checked for all samples before the first write, because a wrong size would shift each sample
  // behind it. A failure here or in the header check leaves the sink untouched.
  for (const Frag& f : frags_) {
    for (const FullSample& s : f.samples) {
      if (s.data.size() != s.size) {
        return utils::NewError(fmt::format("segment {}: a sample of track {} declares {} bytes but holds {}",
                                           sequence_number_, f.track_id, s.size, s.data.size()));
      }
    }
  }
  auto header = EncodeCheckedHeader();
  if (!header) return header.error();
  if (auto err = sink.Write(*header)) return err;
  // The same order of tracks and samples as in EncodeHeader, which the offsets there depend on. If
  // a write fails here, the sink already holds part of the segment.
  for (const Frag& f : frags_) {
    for (const FullSample& s : f.samples) {
      if (auto err = sink.Write(s.data)) return err;
    }
  }
  return {};
}

}  // namespace vantorelm::mp4ffseg
