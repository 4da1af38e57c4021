// Codec detection over the box structure of an MP4 (ISO base media) file.
//
// `DetectAVCodecsLoose` names the codecs of a file by the four-character codes of
// its first video and first audio sample entries, reading box headers itself
// (no whole-file decode); the motion-photo code uses the video code to decide
// whether an extracted video needs transcoding. Stateless; safe for concurrent use
// on different readers.
#pragma once

#include <string>

#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::mp4ffseg {

struct DetectedCodecs {
  std::string video;  // e.g. "avc1", "hvc1"; empty when none was found
  std::string audio;  // e.g. "mp4a"; empty when none was found
  utils::Error err;   // the codes found so far stay set beside an error
};

// The first sample entry of the first video ("vide") and audio ("soun") track.
// A track's codes count only when its handler box comes before its media
// information box. Neither code found: "no av codecs found".
DetectedCodecs DetectAVCodecsLoose(ReadSeeker& r);

namespace internal {

struct LooseBoxHeader {
  uint64_t size = 0;
  std::string type;
  uint64_t header_len = 8;
};

// One box header at the current position; a size field of 0 means "to the end
// of the file" and is turned into that size.
utils::Result<LooseBoxHeader> readBoxHeader(ReadSeeker& r);

}  // namespace internal
}  // namespace vantorelm::mp4ffseg
