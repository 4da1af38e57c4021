// Face embedding: a 128-value vector of unit length per good face, from the
// "facenet" model over a level-eyed square cut-out of the face.
//
// The face indexer hands the embedder a decoded picture and its good faces;
// the vectors it returns are stored with the faces and clustered into
// persons. The embedder holds no mutable state and is safe for concurrent
// use; its model runs are serialised by the platform's model runner.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <vector>

#include "core/pkg/platform/platform.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::face {

inline constexpr int kEmbeddingSize = 128;
inline constexpr int kEmbedderInputSize = 112;

// 128 floats of Euclidean length 1; empty for a face that cannot be embedded.
using Embedding = std::vector<float>;

class FaceEmbedder {
 public:
  // `platform` runs the model and gives the cache folder of debug files; it
  // must outlive the embedder. In debug mode every model input is also
  // written as a JPEG below the cache folder's "face/embedding_crops".
  FaceEmbedder(platform::Platform& platform, utils::Logger logger, bool debug_mode)
      : platform_(platform), logger_(std::move(logger)), debug_mode_(debug_mode) {}

  // One embedding per detection, in order. A face with nothing of it inside
  // the picture, or whose model answer has no length (all zeros, or not a
  // number), gets an empty embedding: it is a low-quality face, not a vector
  // of NaNs. The medium id only names debug files; the context is not
  // consulted. The first failure (cutting out, resizing, the model run, its
  // decoding, a model answer that is not one row of 128 values, a debug
  // write) ends the call.
  utils::Result<std::vector<Embedding>> GenerateEmbeddings(const utils::ContextPtr& ctx, const vips::VImage& picture,
                                                           const std::vector<RawFaceDetection>& faces,
                                                           int64_t media_id);
  bool IsDebugModeSet() const { return debug_mode_; }

 private:
  platform::Platform& platform_;
  utils::Logger logger_;
  bool debug_mode_;
};

// One cut-out per detection, in order: the square of side max(box) / 1.2
// around the box centre, turned so that the eyes lie level (corners the turn
// uncovers are transparent), clamped to the picture. A face with nothing of it
// inside the picture gives a null picture (`is_null()`). A picture without
// pixels fails with "invalid image size: width <w>, height <h>".
utils::Result<std::vector<vips::VImage>> CropRotatedFacesFromImage(const vips::VImage& picture,
                                                                   const std::vector<RawFaceDetection>& faces);

// The vector divided by its length (summed in 32-bit floats, in order); false
// when the length is 0 or not a number, leaving the vector as it was.
bool Normalize(std::vector<float>& v);

}  // namespace vantorelm::face
