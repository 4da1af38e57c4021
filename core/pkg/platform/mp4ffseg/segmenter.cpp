/*
 * Cuts an unfragmented MP4 into an init segment and numbered media segments, with the cuts taken
 * from the first video track. RunWithLogger checks and decodes the source, selects the audio and
 * video tracks, plans a sample interval per track and segment, writes the files and reports their
 * times and sizes. The plan must be set before media segments are written, and the init segment
 * must be built first because that assigns the track IDs. Segmenter and Track point into the
 * decoded File, which must outlive them. Sample bytes stay in the source until their segment is
 * written, then pass through one shared buffer.
 */
#include "core/pkg/platform/mp4ffseg/segmenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "core/pkg/platform/mp4ffseg/bytes.h"

namespace vantorelm::mp4ffseg {
namespace {

using Clock = std::chrono::steady_clock;

utils::Duration Since(Clock::time_point t) {
  return std::chrono::duration_cast<utils::Duration>(Clock::now() - t);
}

// Computes a * b / c, rounded down, with a 128-bit product so that large tick counts cannot
// overflow midway; a quotient beyond 64 bits is capped at the maximum. `c` must not be zero, which
// callers check first. For example, 12000 ticks at 1000 per second become 12000 * 100 / 1000 =
// 1200 at 100 per second.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 v = static_cast<unsigned __int128>(a) * b / c;
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// Covers both an end right at a read and one in the middle of it; the box search treats either as
// having no more boxes.
bool IsEOF(const utils::Error& err) { return utils::Is(err, kErrEOF) || utils::Is(err, kErrUnexpectedEOF); }

// A file sink with one 256 KiB buffer that serves every file of a run; larger
// writes bypass it. Sample bytes are read from the source straight into the
// buffer, so copying a segment costs no allocation and no fresh page per sample.
class BufferedFileSink : public ByteSink {
 public:
  static constexpr size_t kBufferSize = 262144;
  // The buffer starts uninitialised, which is fine because only the first `used_` bytes are ever
  // written out.
  BufferedFileSink() : buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}
  // The sink owns an open descriptor, and a copy would close it a second time.
  BufferedFileSink(const BufferedFileSink&) = delete;
  BufferedFileSink& operator=(const BufferedFileSink&) = delete;
  ~BufferedFileSink() override { CloseFile(); }

  // Creates or truncates `path` (0666), lets `fill` write into the sink, then
  // flushes and closes. A failed file stays on disk as far as it was written; an
  // error on close is ignored.
  template <typename Fill>
  utils::Error WriteFile(const std::string& path, Fill&& fill) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return utils::NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
    path_ = path;
    // A fill that failed can leave bytes of the previous file in the buffer; without this reset
    // they would open the next file.
    used_ = 0;
    utils::Error err = fill();
    if (!err) err = Flush();
    CloseFile();
    return err;
  }

  // Keeps bytes in order by flushing before anything that does not fit. With 200,000 bytes
  // buffered, a write of 100,000 exceeds 262,144, so the buffer goes out first and the new bytes
  // are then buffered.
  utils::Error Write(std::span<const uint8_t> bytes) override {
    if (used_ + bytes.size() > kBufferSize) {
      if (auto err = Flush()) return err;
    }
    // The buffer is empty at this point: any buffered byte plus a write of this size exceeds the
    // capacity and has just forced a flush.
    if (bytes.size() >= kBufferSize) return WriteAll(bytes);
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }

  // Appends `size` bytes of `r` from `offset`.
  utils::Error CopyFrom(ReadSeeker& r, uint64_t offset, uint64_t size) {
    // One seek serves the whole range, since the reads below continue from where the last one
    // stopped. The offset must fit a signed 64-bit value.
    if (auto p = r.Seek(static_cast<int64_t>(offset), Whence::kStart); !p) {
      return utils::Errorf("seek to sample offset {}: {}", offset, p.error());
    }
    while (size > 0) {
      if (used_ == kBufferSize) {
        if (auto err = Flush()) return err;
      }
      // Takes what the free space allows. With 1,000 bytes buffered, a range of 307,200 bytes is
      // read as 261,144, then, after a flush, as 46,056. The flush above keeps `n` above zero, so
      // the loop always advances.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, kBufferSize - used_));
      if (auto err = ReadFull(r, std::span(buf_.get() + used_, n))) {
        return utils::Errorf("read sample data at offset {}: {}", offset, err);
      }
      used_ += n;
      // Moving the offset along makes a read error name the piece that failed instead of the start
      // of the range.
      offset += n;
      size -= n;
    }
    return {};
  }

 private:
  utils::Error Flush() {
    utils::Error err = WriteAll(std::span(buf_.get(), used_));
    // The buffer is emptied even when the write failed, because WriteFile gives up on the file
    // after the first error.
    used_ = 0;
    return err;
  }
  utils::Error WriteAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes, so the loop continues from what was accepted and
      // repeats a call interrupted by a signal.
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return utils::NewError(fmt::format("write {}: {}", path_, std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the sink as closed, so that the destructor does not close a descriptor number that may
    // since belong to another file.
    fd_ = -1;
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  int fd_ = -1;
  std::string path_;
};

// Where the bytes of a run of samples lie in the source.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A sample without its bytes, and where they lie in the source.
struct LocatedSample {
  FullSample sample;
  uint64_t offset = 0;
};

// Samples start..end of the track, each checked to lie inside the file.
utils::Result<std::vector<LocatedSample>> LocateSamples(const Segmenter& seg, const Track& tr, uint32_t start,
                                                        uint32_t end) {
  std::vector<LocatedSample> out;
  // An interval with start past end is how the plan marks a segment for which this track has no
  // samples left.
  if (start > end) return out;
  const SampleTable& st = tr.inTrak->stbl;
  if (start == 0 || end > st.SampleCount()) {
    return utils::Unexpected(utils::NewError(
        fmt::format("samples {}..{} outside the track's {} samples", start, end, st.SampleCount())));
  }
  // Without a decoded file there is no size to check against, so the largest value stands in and
  // only the arithmetic limit remains.
  uint64_t file_size = seg.inFile != nullptr ? seg.inFile->size : std::numeric_limits<uint64_t>::max();
  // Reserve no more than a modest amount up front: the count comes from the file.
  out.reserve(std::min<size_t>(end - start + 1, 4096));
  // Walks the chunks alongside the samples, so each offset costs one addition.
  ChunkPos chunk{};
  uint64_t offset = 0;
  uint32_t prev = 0;
  // The counter is 64 bits wide because a 32-bit one would wrap to 0 and never end if `end` were
  // the largest 32-bit value.
  for (uint64_t n64 = start; n64 <= end; ++n64) {
    uint32_t n = static_cast<uint32_t>(n64);
    ChunkPos c = st.Chunk(n);
    // Within a chunk samples lie back to back, so this one starts where the previous one ended.
    if (prev != 0 && c.first_sample == chunk.first_sample && c.offset == chunk.offset) {
      offset += st.Size(prev);
    } else {
      chunk = c;
      offset = c.offset;
      // Needed when the interval begins inside a chunk. For a chunk at offset 1000 whose first
      // sample is 5, with samples of 10 bytes, sample 7 lies at 1000 + 10 + 10 = 1020.
      for (uint32_t m = c.first_sample; m < n; ++m) offset += st.Size(m);
    }
    prev = n;
    FullSample s;
    s.size = st.Size(n);
    s.duration = st.Duration(n);
    s.decode_time = st.DecodeTime(n);
    s.composition_time_offset = st.CompositionOffset(n);
    s.flags = TranslateSampleFlagsForFragment(st, n);
    // Compares with the space left instead of adding offset and size, a sum that could overflow.
    // In a file of 1000 bytes, a sample of 20 bytes at 990 is refused because only 10 remain.
    if (offset > file_size || s.size > file_size - offset) {
      return utils::Unexpected(utils::NewError(fmt::format(
          "sample {} at offset {} with size {} lies beyond the end of the file ({} bytes)", n, offset, s.size, file_size)));
    }
    out.push_back({std::move(s), offset});
  }
  return out;
}

// Adds a sample's bytes to the ranges to copy, merged with the previous range
// when they follow it in the file (the samples of one chunk).
void AppendRange(std::vector<ByteRange>& ranges, uint64_t offset, uint64_t size) {
  // Samples at 100 with 10 bytes and at 110 with 5 become one range of 15 bytes at 100. Ranges are
  // not sorted, and a sample stored elsewhere opens a new one, because their order is the order of
  // the segment's payload.
  if (!ranges.empty() && ranges.back().offset + ranges.back().size == offset) {
    ranges.back().size += size;
  } else {
    ranges.push_back({offset, size});
  }
}

// The samples of a segment are distinct ranges of the source, so together they
// fit in it. Checked before any byte is read, so that samples which overlap
// cannot make one segment hold the file many times over.
utils::Error CheckSamplesFitFile(uint64_t sample_bytes, const File* f) {
  // Takes the total of all tracks in the segment, since tracks that each fit could still share
  // bytes. A null file skips the check.
  if (f != nullptr && sample_bytes > f->size) {
    return utils::NewError(
        fmt::format("{} bytes of samples, more than the file's {} bytes: samples overlap", sample_bytes, f->size));
  }
  return {};
}

// The sample entry that the init segment copies for a track.
std::optional<SampleEntry> PickSampleEntry(const Trak& trak, const std::string& type) {
  // The order of the groups is the order of preference, and codes inside one group rank equally. A
  // track listing ac-3 before mp4a therefore still yields mp4a, while between avc1 and avc3 the
  // entry listed first wins.
  const std::vector<std::vector<std::string>> audio = {{"mp4a"}, {"ac-3"}, {"ec-3"}};
  const std::vector<std::vector<std::string>> video = {{"avc1", "avc3"}, {"hvc1", "hev1"}};
  for (const auto& group : type == "audio" ? audio : video) {
    for (const SampleEntry& e : trak.stbl.sample_entries) {
      for (const std::string& code : group) {
        if (e.type == code) return e;
      }
    }
  }
  // With no known entry, the init segment gets an empty sample-description box for the track.
  return std::nullopt;
}

utils::Result<File> safeDecodeFile(ReadSeeker& r) {
  // Rejects files without the basic box layout before the full decode, and on success leaves the
  // reader back at the start.
  if (auto err = validateMP4Structure(r)) return utils::Unexpected(utils::Errorf("MP4 validation failed: {}", err));
  try {
    return DecodeFile(r);
  } catch (const std::exception& e) {
    // The decoder reports faults as values; this only catches the unforeseen
    // (an allocation failure), so that it never ends the process.
    auto inner = utils::NewError(fmt::format("panic during MP4 decode: {}", e.what()));
    return utils::Unexpected(
        utils::Errorf("MP4 decode panic (file structure validation passed but decode failed): {}", inner));
  }
}

// Writes the init segment, then one file per planned segment holding the samples of all selected
// tracks. It stops at the first error, and files already written stay on disk.
// SetTargetSegmentation must have run, because `nrSegs` and each track's `segments` come from it.
utils::Error makeSingleTrackSegments(const utils::Logger& logger, Segmenter& seg, const File& f, ReadSeeker& r,
                                     const std::string& prefix) {
  auto t0 = Clock::now();
  // Has to come before the IDs are collected below, as this call fills in each track's `trackID`.
  auto init = seg.MakeMuxedInitSegment();
  if (!init) return init.error();
  BufferedFileSink sink;
  if (auto err = sink.WriteFile(prefix + "_0000.mp4", [&] { return init->EncodeTo(sink); })) return err;
  logger.Debug("[mp4ffseg] init segment written", {{"duration", Since(t0)}});

  std::vector<uint32_t> ids;
  for (const Track& t : seg.tracks) ids.push_back(t.trackID);
  std::vector<ByteRange> ranges;
  for (int64_t k = 1; k <= seg.nrSegs; ++k) {
    auto seg_start = Clock::now();
    MediaSegment media(static_cast<uint32_t>(k), ids);
    // Clearing keeps the allocated capacity for the next segment.
    ranges.clear();
    for (const Track& t : seg.tracks) {
      // The samples are located here; their bytes are copied from the source
      // into the segment file when it is written.
      auto read_start = Clock::now();
      // Segment numbers start at 1, as 0 is the init segment, while the intervals are indexed from
      // 0.
      const sampleInterval& iv = t.segments[static_cast<size_t>(k - 1)];
      auto samples = LocateSamples(seg, t, iv.startNr, iv.endNr);
      if (!samples) return samples.error();
      logger.Debug("[mp4ffseg] samples read", {{"seg", k},
                                               {"track", t.trackType},
                                               {"samples", samples->size()},
                                               {"duration", Since(read_start)}});
      for (LocatedSample& s : *samples) {
        // Ranges are added in the same order as the samples, track by track, because the payload
        // copied later must match what the header describes. The size is read before the sample is
        // moved away on the next line.
        AppendRange(ranges, s.offset, s.sample.size);
        if (auto err = media.AddFullSample(t.trackID, std::move(s.sample))) return err;
      }
    }
    if (auto err = CheckSamplesFitFile(media.PayloadSize(), &f)) return utils::Errorf("segment {}: {}", k, err);
    // Built before the output file is opened, so a segment that cannot be encoded leaves no file
    // behind.
    auto header = media.EncodeCheckedHeader();
    if (!header) return header.error();
    auto write_start = Clock::now();
    // The number is padded to at least four digits: 7 gives `_0007.m4s` and 12345 gives
    // `_12345.m4s`. RunWithLogger builds the same names again for its result, so the two formats
    // must agree.
    auto err = sink.WriteFile(fmt::format("{}_{:04d}.m4s", prefix, k), [&]() -> utils::Error {
      if (auto e = sink.Write(*header)) return e;
      for (const ByteRange& b : ranges) {
        if (auto e = sink.CopyFrom(r, b.offset, b.size)) return e;
      }
      return {};
    });
    if (err) return err;
    logger.Debug("[mp4ffseg] segment written", {{"seg", k},
                                                {"samples", media.SampleCount()},
                                                {"write_duration", Since(write_start)},
                                                {"total_duration", Since(seg_start)}});
  }
  return {};
}

}  // namespace

// Reads only top-level box headers: an ftyp box must come first and a moov box must follow within
// the search limit. The reader is back at the start on success, but may stand anywhere after an
// error.
utils::Error validateMP4Structure(ReadSeeker& r) {
  if (auto p = r.Seek(0, Whence::kStart); !p) return utils::Errorf("seek start: {}", p.error());
  std::array<uint8_t, 8> h{};
  if (auto err = ReadFull(r, h)) return utils::Errorf("cannot read file header: {}", err);
  std::string type(reinterpret_cast<const char*>(h.data() + 4), 4);
  if (type != "ftyp") return utils::NewError(fmt::format("invalid MP4 file: missing ftyp box, found {:?} instead", type));
  // Expects `h` to hold the header just read and the reader to stand right behind it, since a size
  // field of 1 means that the real 64-bit size comes next.
  auto box_size = [&](uint64_t& size) -> utils::Error {
    size = GetU32(h.data());
    if (size == 1) {
      std::array<uint8_t, 8> ext{};
      if (auto err = ReadFull(r, ext)) return utils::Errorf("cannot read extended box size: {}", err);
      size = GetU64(ext.data());
    }
    return {};
  };
  uint64_t ftyp_size = 0;
  if (auto err = box_size(ftyp_size)) return err;
  // Seek takes a signed offset, so a larger size would turn negative in the cast.
  if (ftyp_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return utils::NewError("cannot seek past ftyp: box size out of range");
  }
  if (auto p = r.Seek(static_cast<int64_t>(ftyp_size), Whence::kStart); !p) {
    return utils::Errorf("cannot seek past ftyp: {}", p.error());
  }
  // The position behind ftyp is saved, because finding the file size moves the reader to the end.
  auto here = Tell(r);
  if (!here) return utils::Errorf("cannot seek past ftyp: {}", here.error());
  auto end = r.Seek(0, Whence::kEnd);
  if (!end) return utils::Errorf("cannot seek to end: {}", end.error());
  if (auto p = r.Seek(*here, Whence::kStart); !p) return utils::Errorf("cannot seek back: {}", p.error());
  int64_t file_size = *end;

  bool found = false;
  int64_t p = *here;
  // A movie box may follow up to 100 other boxes behind the file-type box.
  for (int passed = 0; passed <= 100; ++passed) {
    // Signed arithmetic lets this also end the search for a file shorter than a box header, where
    // the right side is negative.
    if (p >= file_size - 8) break;
    if (auto s = r.Seek(p, Whence::kStart); !s) return utils::Errorf("cannot skip box: {}", s.error());
    if (auto err = ReadFull(r, h)) {
      // Running out of bytes ends the search and leads to the missing-moov error; other read
      // failures are reported as they are.
      if (IsEOF(err)) break;
      return utils::Errorf("cannot read box header at pos {}: {}", p, err);
    }
    if (std::memcmp(h.data() + 4, "moov", 4) == 0) {
      found = true;
      break;
    }
    uint64_t size = 0;
    if (auto err = box_size(size)) return err;
    // An empty box (8 bytes, like the "free" box ffmpeg writes behind "ftyp")
    // is skipped like any other; only sizes below a header, including "to the
    // end of the file", stop the search.
    if (size < 8 || size > static_cast<uint64_t>(file_size - p)) break;
    // The size is at least 8 and no more than what is left, so `p` moves forward each round and
    // never passes the end of the file.
    p += static_cast<int64_t>(size);
    if (auto s = r.Seek(p, Whence::kStart); !s) return utils::Errorf("cannot skip box: {}", s.error());
  }
  if (!found) return utils::NewError("invalid MP4 file: missing moov box (required for valid MP4)");
  if (auto s = r.Seek(0, Whence::kStart); !s) return utils::Errorf("cannot reset file: {}", s.error());
  return {};
}

// Builds the 32-bit sample flags of a fragment. Without a dependency byte, a listed sync sample
// gives 2 << 24 = 0x02000000 and an unlisted one 1 << 16 = 0x00010000. Without a sync table
// neither is set.
uint32_t TranslateSampleFlagsForFragment(const SampleTable& stbl, uint32_t sampleNr) {
  uint32_t leading = 0, depends_on = 0, depended_on = 0, redundancy = 0, non_sync = 0;
  if (stbl.HasSyncTable()) {
    if (stbl.IsListedSync(sampleNr)) {
      depends_on = 2;
    } else {
      non_sync = 1;
    }
  }
  // The dependency byte replaces all four fields, including the 2 set above for a sync sample, but
  // leaves the non-sync bit alone. Byte 0x18 on a non-sync sample splits into 0, 1, 2, 0 and gives
  // 0x01810000.
  if (auto b = stbl.DependencyByte(sampleNr)) {
    leading = (*b >> 6) & 3;
    depends_on = (*b >> 4) & 3;
    depended_on = (*b >> 2) & 3;
    redundancy = *b & 3;
  }
  return leading << 26 | depends_on << 24 | depended_on << 22 | redundancy << 20 | non_sync << 16;
}

// Keeps pointers to `f` and to its tracks, so `f` must outlive the result and its track list must
// not be changed. Track IDs and intervals are still unset here.
utils::Result<Segmenter> Segmenter::New(const File& f) {
  if (f.fragmented) return utils::Unexpected(utils::NewError("segmented input file not supported"));
  Segmenter s;
  s.inFile = &f;
  for (const Trak& trak : f.traks) {
    std::string type;
    if (trak.handler == "soun") type = "audio";
    if (trak.handler == "vide") type = "video";
    if (type.empty()) continue;
    // The timescale later divides tick counts, so zero is refused here; tracks of other kinds were
    // skipped before this check.
    if (trak.timescale == 0) {
      return utils::Unexpected(utils::NewError(fmt::format("{} track {} has timescale 0", type, trak.track_id)));
    }
    Track t;
    t.trackType = type;
    t.inTrak = &trak;
    t.timeScale = trak.timescale;
    // The extended tag wins when present, for example "en-US" over the packed "eng".
    t.lang = trak.extended_language.value_or(trak.language);
    s.tracks.push_back(std::move(t));
  }
  return s;
}

utils::Result<std::pair<uint32_t, std::vector<syncPoint>>> getSegmentStartsFromVideo(const File& f, uint32_t targetMs) {
  const Trak* video = nullptr;
  for (const Trak& t : f.traks) {
    if (t.handler == "vide") {
      video = &t;
      break;
    }
  }
  if (video == nullptr) return utils::Unexpected(utils::NewError("Cannot handle case with no video track yet"));
  const SampleTable& st = video->stbl;
  // Converts the target to video ticks: 5000 ms at 90,000 per second gives 450,000. The minimum of
  // one tick keeps the threshold moving when the target is zero or rounds down to it.
  uint64_t step = std::max<uint64_t>(1, static_cast<uint64_t>(targetMs) * video->timescale / 1000);
  // 64 bits, so that a long recording at a fine timescale never wraps the
  // threshold back to the start and cuts at every later key frame.
  uint64_t threshold = 0;
  std::vector<syncPoint> points;
  auto consider = [&](uint32_t n) {
    uint64_t decode = st.DecodeTime(n);
    // The threshold is compared with presentation time, which may lie before or after decode time;
    // samples shown before time zero cannot start a segment.
    int64_t pres = static_cast<int64_t>(decode) + st.CompositionOffset(n);
    if (pres >= 0 && static_cast<uint64_t>(pres) >= threshold) {
      points.push_back({n, decode, static_cast<uint64_t>(pres)});
      // The threshold advances by a fixed step and not from the chosen sample, so late key frames
      // do not shift later targets. After a long gap, several key frames in a row may each start a
      // segment until the threshold catches up.
      threshold += step;
    }
  };
  // An empty list makes every sample a candidate start.
  if (!st.SyncSamples().empty()) {
    for (uint32_t n : st.SyncSamples()) consider(n);
  } else {
    for (uint32_t n = 1; n <= st.SampleCount(); ++n) consider(n);
  }
  return std::make_pair(video->timescale, std::move(points));
}

// Splits a track into one interval per cut point, each starting right after the previous one ends.
// Cut points come in video ticks and are converted to the track's own timescale, so audio is cut
// at the sample nearest behind each video cut.
utils::Result<std::vector<sampleInterval>> getSegmentIntervals(uint32_t videoTimescale,
                                                               const std::vector<syncPoint>& syncPoints,
                                                               const Trak& trak) {
  if (videoTimescale == 0) return utils::Unexpected(utils::NewError("video timescale is 0"));
  const SampleTable& st = trak.stbl;
  uint32_t total = st.SampleCount();
  size_t n = syncPoints.size();
  std::vector<sampleInterval> out(n);
  if (n == 0) return out;
  // The first interval begins at sample 1 even if the first cut point lies later, so leading
  // samples are kept.
  out[0].startNr = 1;
  for (size_t i = 0; i + 1 < n; ++i) {
    uint64_t t = MulDiv(syncPoints[i + 1].decodeTime, trak.timescale, videoTimescale);
    auto s = st.FirstSampleAtOrAfter(t);
    if (!s) {
      out[i].endNr = total;
      // The track ends before this cut, so the current interval takes the rest and later ones are
      // empty, with the start one above the end. They are still listed, to keep the index equal
      // for all tracks.
      for (size_t j = i + 1; j < n; ++j) out[j] = {total, total - 1};
      return out;
    }
    // Gives the interval at least one sample when two cuts fall on the same one: with a start of
    // 25 and a match at 25, the interval becomes 25..25 and the next starts at 26.
    uint32_t next = *s > out[i].startNr ? *s : out[i].startNr + 1;
    out[i].endNr = next - 1;
    out[i + 1].startNr = next;
  }
  out[n - 1].endNr = total;
  return out;
}

std::vector<uint64_t> segmentDurationsMs(const Track& tr) {
  std::vector<uint64_t> out;
  for (const sampleInterval& iv : tr.segments) {
    // Empty intervals count as 0 ms and must be caught before the subtraction below.
    if (tr.timeScale == 0 || iv.startNr > iv.endNr) {
      out.push_back(0);
      continue;
    }
    const SampleTable& st = tr.inTrak->stbl;
    // The end is the decode time of the sample after the interval, which for the last sample means
    // the end of the track. Samples 14 to 16 of one second each give 16000 - 13000 = 3000 ticks.
    uint64_t ticks = st.DecodeTime(iv.endNr + 1) - st.DecodeTime(iv.startNr);
    out.push_back(MulDiv(ticks, 1000, tr.timeScale));
  }
  return out;
}

// Gives every track the same number of intervals, which the writer relies on when it indexes them
// by segment. After an error, tracks handled earlier already have their new intervals while
// `nrSegs` keeps its old value.
utils::Error Segmenter::SetTargetSegmentation(uint32_t videoTimescale, const std::vector<syncPoint>& syncPoints) {
  for (Track& t : tracks) {
    auto iv = getSegmentIntervals(videoTimescale, syncPoints, *t.inTrak);
    if (!iv) return iv.error();
    t.segments = std::move(*iv);
  }
  nrSegs = static_cast<int64_t>(syncPoints.size());
  return {};
}

utils::Result<InitSegment> Segmenter::MakeMuxedInitSegment() {
  InitSegment init;
  // The source's movie duration, brought from its own timescale to the init
  // segment's 90 kHz.
  if (inFile != nullptr && inFile->movie_timescale != 0) {
    init.SetFragmentDuration(MulDiv(inFile->movie_duration, 90000, inFile->movie_timescale));
  }
  // Iterates by reference because the ID assigned by the init segment is stored in the track for
  // the media segments to use.
  for (Track& t : tracks) {
    std::string handler;
    if (t.trackType == "video") handler = "vide";
    if (t.trackType == "audio") handler = "soun";
    if (handler.empty()) return utils::Unexpected(utils::NewError(fmt::format("unsupported tracktype: {}", t.trackType)));
    t.trackID = init.AddEmptyTrack(t.timeScale, handler, t.lang, PickSampleEntry(*t.inTrak, t.trackType));
  }
  return init;
}

// Loads the interval's samples with their bytes into memory, while segment files are written by
// copying ranges directly. Any failed seek or short read fails the whole call.
utils::Result<std::vector<FullSample>> Segmenter::GetFullSamplesForInterval(const Track& tr, uint32_t start,
                                                                            uint32_t end, ReadSeeker& r) const {
  auto located = LocateSamples(*this, tr, start, end);
  if (!located) return utils::Unexpected(located.error());
  uint64_t total = 0;
  for (const LocatedSample& s : *located) total += s.sample.size;
  // Must precede the loop below, which allocates a buffer of each sample's stated size.
  if (auto err = CheckSamplesFitFile(total, inFile)) return utils::Unexpected(err);
  std::vector<FullSample> out;
  out.reserve(located->size());
  for (LocatedSample& s : *located) {
    if (auto p = r.Seek(static_cast<int64_t>(s.offset), Whence::kStart); !p) {
      return utils::Unexpected(utils::Errorf("seek to sample offset {}: {}", s.offset, p.error()));
    }
    s.sample.data.resize(s.sample.size);
    if (auto err = ReadFull(r, s.sample.data)) {
      return utils::Unexpected(utils::Errorf("read sample data at offset {}: {}", s.offset, err));
    }
    out.push_back(std::move(s.sample));
  }
  return out;
}

// Allocates a sink of its own per call, so writing many files is cheaper through one shared
// BufferedFileSink.
utils::Error writeBoxToFile(const Encodable& box, const std::string& path) {
  BufferedFileSink sink;
  return sink.WriteFile(path, [&] { return box.EncodeTo(sink); });
}

utils::Result<std::vector<Segment>> RunWithLogger(ReadSeeker& r, const std::string& prefix, uint32_t targetMs,
                                                  const utils::Logger& logger) {
  auto t0 = Clock::now();
  if (auto p = r.Seek(0, Whence::kStart); !p) return utils::Unexpected(utils::Errorf("seek start: {}", p.error()));
  auto file = safeDecodeFile(r);
  if (!file) return utils::Unexpected(utils::Errorf("error decoding file: {}", file.error()));
  logger.Debug("[mp4ffseg] DecodeFile", {{"duration", Since(t0)}});

  // `seg` points into `*file`, so both must stay in scope until the segments and durations are
  // done.
  auto seg = NewSegmenter(*file);
  if (!seg) return utils::Unexpected(utils::Errorf("error creating segmenter: {}", seg.error()));

  auto plan_start = Clock::now();
  auto starts = getSegmentStartsFromVideo(*file, targetMs);
  if (!starts) return utils::Unexpected(starts.error());
  if (auto err = seg->SetTargetSegmentation(starts->first, starts->second)) {
    return utils::Unexpected(utils::Errorf("error setting target segmentation: {}", err));
  }
  logger.Debug("[mp4ffseg] segmentation plan", {{"segments", starts->second.size()}, {"duration", Since(plan_start)}});

  // Picks the first video track, the same one that supplied the cut points, so reported durations
  // follow the cuts.
  const Track* ref = nullptr;
  for (const Track& t : seg->tracks) {
    if (t.trackType == "video") {
      ref = &t;
      break;
    }
  }

  if (ref == nullptr) return utils::Unexpected(utils::NewError("Cannot handle case with no video track yet"));

  auto write_start = Clock::now();
  if (auto err = makeSingleTrackSegments(logger, *seg, *file, r, prefix)) return utils::Unexpected(err);
  logger.Debug("[mp4ffseg] all segments written", {{"duration", Since(write_start)}});

  std::vector<Segment> out;
  // The init segment comes first, with number 0 and no duration; the sizes are filled in at the
  // end.
  out.push_back({prefix + "_0000.mp4", 0, true, 0, 0, 0});
  uint64_t start_ms = 0;
  int64_t k = 1;
  for (uint64_t d : segmentDurationsMs(*ref)) {
    out.push_back({fmt::format("{}_{:04d}.m4s", prefix, k), k, false, start_ms, d, 0});
    // Start times add up durations already rounded down to milliseconds, so each segment starts
    // exactly where the reported previous one ends, though the sum may fall slightly behind the
    // real time.
    start_ms += d;
    ++k;
  }
  // Sizes come from the closed files, when everything buffered has been written; a file that
  // cannot be examined fails the run.
  for (Segment& s : out) {
    struct stat st {};
    if (::stat(s.Path.c_str(), &st) != 0) {
      return utils::Unexpected(utils::NewError(fmt::format("could not open {}: {}", s.Path, std::strerror(errno))));
    }
    s.Size = static_cast<uint64_t>(st.st_size);
  }
  logger.Debug("[mp4ffseg] Run complete", {{"total_segments", out.size()}, {"total_duration", Since(t0)}});
  return out;
}

}  // namespace vantorelm::mp4ffseg
