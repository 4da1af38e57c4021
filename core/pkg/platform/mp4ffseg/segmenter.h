// The fragmented-MP4 segmenter: cuts a progressive MP4 into one init segment and
// numbered media segments for HTTP Live Streaming, every track muxed into each
// segment and the cuts placed on the sync samples of the first video track.
//
// The fragmenting front (`SplitMP4ToFMP4`) is the entry that the upload engine
// calls; `RunWithLogger` does the work. A run is single-threaded and owns its
// reader and output files; runs on different files may go in parallel. Sample
// bytes are never held: they are copied by ranges from the source into each
// segment file through one buffer, so memory follows the sample tables of the
// largest segment, never its bytes or the file. A segment whose samples add up to
// more than the file (overlapping samples) is refused before any is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/platform/mp4ffseg/box.h"
#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::mp4ffseg {

// One file written by a run.
struct Segment {
  std::string Path;      // prefix + "_0000.mp4", or prefix + "_%04d.m4s"
  int64_t Index = 0;     // 0 for the init segment, then 1, 2, ...
  bool IsInit = false;
  uint64_t StartMs = 0;     // sum of the durations of the earlier media segments
  uint64_t DurationMs = 0;  // from the reference (first video) track; 0 for init
  uint64_t Size = 0;        // bytes as written
};

struct syncPoint {
  uint32_t sampleNr = 0;    // 1-based
  uint64_t decodeTime = 0;  // video timescale
  uint64_t presTime = 0;    // decode time + composition offset
};

// Samples startNr..endNr, both inclusive; startNr > endNr is empty.
struct sampleInterval {
  uint32_t startNr = 0;
  uint32_t endNr = 0;
};

struct Track {
  std::string trackType;  // "audio" or "video"
  const Trak* inTrak = nullptr;
  uint32_t timeScale = 0;
  uint32_t trackID = 0;  // in the init segment
  std::string lang;
  std::vector<sampleInterval> segments;
};

class Segmenter {
 public:
  // Fails for an already fragmented file ("segmented input file not supported")
  // and for a video or audio track with a zero timescale.
  static utils::Result<Segmenter> New(const File& inFile);

  utils::Error SetTargetSegmentation(uint32_t videoTimescale, const std::vector<syncPoint>& syncPoints);
  utils::Result<InitSegment> MakeMuxedInitSegment();
  // Samples start..end of the track with their bytes read from `r`.
  utils::Result<std::vector<FullSample>> GetFullSamplesForInterval(const Track& tr, uint32_t start, uint32_t end,
                                                                   ReadSeeker& r) const;

  const File* inFile = nullptr;
  std::vector<Track> tracks;
  int64_t nrSegs = 0;
};

inline utils::Result<Segmenter> NewSegmenter(const File& inFile) { return Segmenter::New(inFile); }

// Cuts the MP4 behind `r` into "<prefix>_0000.mp4" and "<prefix>_NNNN.m4s" files
// (segments start at the first sync sample at or after each multiple of the
// target) and returns their records, init first. Files written before a failure
// stay on disk.
utils::Result<std::vector<Segment>> RunWithLogger(ReadSeeker& r, const std::string& prefix, uint32_t targetMs,
                                                  const utils::Logger& logger);

// Refuses files that do not start with "ftyp" or have no "moov" among the first
// 100 top-level boxes behind it. On success the reader stands at position 0.
utils::Error validateMP4Structure(ReadSeeker& r);

// The 32-bit sample flags of sample n as a track run carries them.
uint32_t TranslateSampleFlagsForFragment(const SampleTable& stbl, uint32_t sampleNr);

// Where segments start: the video timescale and one sync point per segment.
// Fails without a video track ("Cannot handle case with no video track yet").
utils::Result<std::pair<uint32_t, std::vector<syncPoint>>> getSegmentStartsFromVideo(const File& f, uint32_t targetMs);

// Which samples of `trak` belong to each segment.
utils::Result<std::vector<sampleInterval>> getSegmentIntervals(uint32_t videoTimescale,
                                                               const std::vector<syncPoint>& syncPoints,
                                                               const Trak& trak);

// The duration of each of the track's intervals in milliseconds.
std::vector<uint64_t> segmentDurationsMs(const Track& tr);

// Writes an encoded box structure to `path` (created or truncated, 0666) through
// a 256 KiB buffer.
utils::Error writeBoxToFile(const Encodable& box, const std::string& path);

}  // namespace vantorelm::mp4ffseg
