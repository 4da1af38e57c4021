// The platform's entry for cutting a progressive MP4 into a fragmented-MP4
// presentation: runs the segmenter, then copies the display matrix (rotation,
// mirroring, scaling) of the source's video track header into the init segment,
// whose track header the segmenter writes with the identity matrix.
//
// The upload engine calls `SplitMP4ToFMP4` for each H.264 rendition it uploads.
// No shared state: calls on different sources and prefixes may run in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::mp4ffseg {

// Creates the folder named by `prefix` (0755, with parents; the segment files lie
// beside it, named by appending to the prefix), segments the source and patches
// the init segment's video matrix. A failed patch fails the call; the segment
// files already written stay.
utils::Result<std::vector<Segment>> SplitMP4ToFMP4(ReadSeeker& r, const std::string& prefix, uint32_t targetMs);

// Copies the 36 matrix bytes of the source's first video track header into the
// init segment file at `initPath`, changing nothing else of it.
utils::Error PatchInitVideoMatrixFromSource(ReadSeeker& src, const std::string& initPath);

// The absolute file offset of the first video track header's matrix.
utils::Result<int64_t> findVideoTkhdMatrixOffset(ReadSeeker& r);

}  // namespace vantorelm::mp4ffseg
