/*
 * Assembles the face indexer from a detector, an embedder and the shared services, and returns it
 * as one pointer that keeps all of its parts alive. BuildIndexService calls it once a model runner
 * is attached to the desktop platform.
 */
#include <memory>

#include "core/pkg/di/di.h"
#include "core/pkg/search/face/debug_images.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/face/embedding.h"
#include "core/pkg/search/face/face_indexer.h"

namespace vantorelm::di {

namespace {

// The dependencies live in the deleter, so they are released after the component has been deleted.
template <typename T, typename... Deps>
std::shared_ptr<T> Keeping(std::unique_ptr<T> component, std::shared_ptr<Deps>... deps) {
  return std::shared_ptr<T>(component.release(), [deps...](T* p) { delete p; });
}

}  // namespace

utils::Result<search::IndexerPtr> DI::BuildFaceIndexer() {
  auto repo = Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  auto thumbs = ThumbnailProvider.Get();
  if (!thumbs) return utils::Unexpected(thumbs.error());
  auto provider = MediaProvider.Get();
  if (!provider) return utils::Unexpected(provider.error());
  const utils::Logger logger = **Logger.Get();
  // Read once: the detector and the embedder keep the mode for their life.
  const bool debug = (*repo)->IsFeatureEnabled(utils::Context::Background(), "face_debug");
  // The detector and embedder are made here and belong to no Lazy. The indexer receives them by
  // reference, so the Keeping call below is their only lasting owner.
  auto detector = std::make_shared<face::Yolov5FaceRecognizer>(*systemInterface, logger, debug);
  auto embedder = std::make_shared<face::FaceEmbedder>(*systemInterface, logger, debug);
  auto indexer = std::make_unique<face::FaceIndexer>(**repo, **thumbs, *systemInterface, *detector, *embedder,
                                                     **provider, logger, face::DrawFaceDetections);
  return search::IndexerPtr(
      Keeping(std::move(indexer), detector, embedder, *repo, *thumbs, *provider, systemInterface));
}

}  // namespace vantorelm::di
