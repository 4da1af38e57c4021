// The face indexer: the indexer of label type 4. For one medium it decodes a
// picture (the local original of a photo, else the "1920le" representation),
// detects the faces, embeds the good ones and stores every face, good or not,
// as a row of the library's face table. It returns no labels; the index
// service's placeholder label then marks the medium as indexed for faces.
//
// Called from the index service's worker threads, several media at once; the
// indexer holds no mutable state beyond its debug threads, which it joins
// when it goes away.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/pkg/db/repo.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/face/embedding.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/owned_threads.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::face {

inline constexpr const char* kRepresentationOriginal = "orig";
inline constexpr const char* kRepresentationLarge = "1920le";

// Draws the detections over the picture at `picture_path` into `folder`
// (the debug images of the face pipeline).
using DrawFaceDetectionsFunc = std::function<utils::Error(const std::vector<RawFaceDetection>& detections,
                                                          const std::string& picture_path,
                                                          const std::string& folder)>;

class FaceIndexer : public search::Indexer {
 public:
  // Everything must outlive the indexer. `draw` is used in the detector's
  // debug mode only; without it no debug image is drawn.
  FaceIndexer(db::Repo& repo, media_cache::ThumbnailProvider& thumbnail_provider, platform::Platform& platform,
              FaceRecognizer& face_recognizer, FaceEmbedder& face_embedder,
              platform::PlatformOriginalReader& provider, utils::Logger logger, DrawFaceDetectionsFunc draw = {});
  ~FaceIndexer() override;

  int64_t ID() const override { return search::kLabelTypeFace; }
  std::string Name() const override { return "face"; }
  bool UsesAI() const override { return true; }
  // Always no labels on success. A medium's faces are stored together in one
  // transaction: a failure stores none of them, and the medium stays in the
  // backlog to be indexed again.
  utils::Result<std::vector<search::SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx,
                                                                 const db::Medium& medium,
                                                                 const i18n::Translations& translations) override;

 private:
  struct Picture {
    vips::VImage image;
    std::string representation;
  };
  utils::Result<Picture> Decode(const utils::ContextPtr& ctx, const db::Medium& medium);
  void DrawInBackground(std::vector<RawFaceDetection> detections, int64_t media_id, std::string representation);

  db::Repo& repo_;
  media_cache::ThumbnailProvider& thumbnail_provider_;
  platform::Platform& platform_;
  FaceRecognizer& face_recognizer_;
  FaceEmbedder& face_embedder_;
  platform::PlatformOriginalReader& provider_;
  utils::Logger logger_;
  DrawFaceDetectionsFunc draw_;
  utils::OwnedThreads debug_threads_;
};

}  // namespace vantorelm::face
