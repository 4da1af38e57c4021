// The ISO base media file format (MP4) box layer of the segmenter: a strict,
// bounded decoder of whole progressive files and the encoders of fragmented
// init and media segments.
//
// `DecodeFile` reads every box header and the movie box tree into memory and
// leaves the media data in the file; sample bytes are read later by ranges.
// Every size, count and index read from the file is checked against the box that
// holds it and against the file size, so malformed input gives an error and no
// allocation grows beyond the file. Decoded files and segment objects are plain
// values: one thread at a time per object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::mp4ffseg {

// A sample entry of a sample-description box, kept whole (header and children).
struct SampleEntry {
  std::string type;  // "avc1", "mp4a", ...
  std::vector<uint8_t> bytes;
};

// Where a sample's chunk lies.
struct ChunkPos {
  uint64_t offset = 0;         // file offset of the chunk
  uint32_t first_sample = 0;   // 1-based number of the chunk's first sample
};

// The decoded sample tables of one track (stts, ctts, stss, stsc, stsz/stz2,
// stco/co64, sdtp), checked for consistency when decoded: every sample 1..count
// has a duration, a chunk and a size; composition offsets cover every sample
// when present; every sync sample number lies in 1..count.
class SampleTable {
 public:
  uint32_t SampleCount() const { return sample_count_; }

  // Sum of the durations of samples 1..n-1 (n may be SampleCount()+1).
  uint64_t DecodeTime(uint32_t n) const;
  uint32_t Duration(uint32_t n) const;
  // 0 without a composition-offset table.
  int32_t CompositionOffset(uint32_t n) const;
  uint32_t Size(uint32_t n) const;
  ChunkPos Chunk(uint32_t n) const;

  // The first sample whose decode time is at or after t; none past the end.
  std::optional<uint32_t> FirstSampleAtOrAfter(uint64_t t) const;

  bool HasSyncTable() const { return has_stss_; }
  // The sync-sample numbers in table order (empty without a table).
  const std::vector<uint32_t>& SyncSamples() const { return stss_; }
  bool IsListedSync(uint32_t n) const;
  // The sample-dependency byte of sample n, when the table has one for it.
  std::optional<uint8_t> DependencyByte(uint32_t n) const;

  // Parses the children of an "stbl" payload; `file_size` bounds sample sizes.
  static utils::Result<SampleTable> Parse(std::span<const uint8_t> stbl, uint64_t file_size);

  std::vector<SampleEntry> sample_entries;

 private:
  utils::Error Check(uint64_t file_size);

  uint32_t sample_count_ = 0;
  // stts as runs with the number and time of their first sample (0-based).
  std::vector<uint32_t> stts_count_, stts_delta_;
  std::vector<uint64_t> stts_first_sample_, stts_first_time_;
  bool has_ctts_ = false;
  std::vector<uint32_t> ctts_count_;
  std::vector<int32_t> ctts_offset_;
  std::vector<uint64_t> ctts_first_sample_;
  bool has_stss_ = false;
  std::vector<uint32_t> stss_, stss_sorted_;
  std::vector<uint32_t> stsc_first_chunk_, stsc_per_chunk_;
  std::vector<uint64_t> stsc_first_sample_;
  std::vector<uint64_t> chunk_offsets_;
  uint32_t constant_size_ = 0;
  std::vector<uint32_t> sizes_;
  std::vector<uint8_t> sdtp_;
  bool has_stts_ = false, has_stsz_ = false;
};

// One track box of the movie.
struct Trak {
  uint32_t track_id = 0;
  std::string handler;       // "vide", "soun", ... (empty without a handler box)
  uint32_t timescale = 0;    // media header
  std::string language;      // media-header language, e.g. "eng", "und"
  std::optional<std::string> extended_language;  // "elng", e.g. "en-US"
  SampleTable stbl;
};

// A whole decoded file; the media data stays in the file.
struct File {
  uint64_t size = 0;
  bool fragmented = false;  // a movie-extends box or a movie fragment is present
  uint32_t movie_timescale = 0;
  uint64_t movie_duration = 0;
  std::vector<Trak> traks;
};

// Decodes box headers, the movie box tree and the sample tables.
utils::Result<File> DecodeFile(ReadSeeker& r);

// The sink that encoded segments are written to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual utils::Error Write(std::span<const uint8_t> bytes) = 0;
};

// Something that encodes itself as boxes.
class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual utils::Error EncodeTo(ByteSink& sink) const = 0;
};

// A fragmented init segment: "ftyp" (cmfc; dash, iso6) and "moov" with "mvhd"
// (timescale 90000), "mvex" ("mehd", one "trex" per track) and one empty track
// per added track.
class InitSegment : public Encodable {
 public:
  struct Track {
    uint32_t track_id = 0;
    std::string handler;  // "vide" or "soun"
    uint32_t timescale = 0;
    std::string language;
    std::optional<SampleEntry> sample_entry;
  };
  // Adds an empty track and returns its ID (1, 2, ...).
  uint32_t AddEmptyTrack(uint32_t timescale, const std::string& handler, const std::string& language,
                         std::optional<SampleEntry> entry);
  void SetFragmentDuration(uint64_t duration_90k) { fragment_duration_ = duration_90k; }
  const std::vector<Track>& tracks() const { return tracks_; }

  std::vector<uint8_t> Encode() const;
  utils::Error EncodeTo(ByteSink& sink) const override;

 private:
  std::vector<Track> tracks_;
  uint64_t fragment_duration_ = 0;
};

// One sample of a fragment with its bytes. A segment that is written by copying
// the bytes from the source (the segmenter's way) holds its samples without them.
struct FullSample {
  uint32_t flags = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  int32_t composition_time_offset = 0;
  uint64_t decode_time = 0;
  std::vector<uint8_t> data;
};

// A media segment: "styp" (cmfs; dash, msdh), one "moof" with a track fragment
// per track, and the "mdat" with every sample, track after track.
class MediaSegment : public Encodable {
 public:
  MediaSegment(uint32_t sequence_number, const std::vector<uint32_t>& track_ids);
  // Appends a sample to the fragment of the track with this ID.
  utils::Error AddFullSample(uint32_t track_id, FullSample sample);
  size_t SampleCount() const;
  // The declared sizes of all samples: the payload of the "mdat".
  uint64_t PayloadSize() const;
  // Fails for a sample whose bytes are missing or differ from its size.
  utils::Error EncodeTo(ByteSink& sink) const override;
  // The "styp" + "moof" + "mdat" header bytes (everything but the sample bytes).
  std::vector<uint8_t> EncodeHeader() const;
  // The header, refused when the segment is too large for the signed 32-bit
  // data offsets of its track runs to reach every sample.
  utils::Result<std::vector<uint8_t>> EncodeCheckedHeader() const;

 private:
  struct Frag {
    uint32_t track_id;
    std::vector<FullSample> samples;
  };
  uint32_t sequence_number_;
  std::vector<Frag> frags_;
};

// The three-letter language packed into a media header (15 bits).
uint16_t PackLanguage(const std::string& lang);
std::string UnpackLanguage(uint16_t packed);

}  // namespace vantorelm::mp4ffseg
