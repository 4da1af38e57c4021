/*
 * Turns one medium into face rows: it decodes a picture, runs the recognizer, embeds the good
 * faces and inserts one row per detected face in a single bulk call. The picture travels with the
 * name of the representation it came from, and that name is stored in the rows and reused to find
 * the file for debug drawing. A failure before or during the insert ends the call with an error,
 * while debug drawing runs afterwards on its own thread and can only log.
 */
#include "core/pkg/search/face/face_indexer.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "core/pkg/media/imaging.h"
#include "core/pkg/platform/readers.h"

namespace vantorelm::face {

namespace {

// A picture too large to decode whole is resampled while it loads to about
// this many pixels; relative face boxes are the same on either.
std::pair<int, int> FitForDecoding(int width, int height) {
  // The product is taken in double because two large int sides could overflow. The scale is a
  // square root since it applies to both sides: a picture with four times the allowed pixels gets
  // a scale of 0.5. The floor of 1 keeps a very thin picture from losing a side.
  const double pixels = static_cast<double>(width) * height;
  if (pixels <= static_cast<double>(media::kMaxWholeDecodePixels)) return {width, height};
  const double scale = std::sqrt(static_cast<double>(media::kMaxWholeDecodePixels) / pixels);
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

// Decodes what the reader holds and releases it, whatever happens.
utils::Result<vips::VImage> DecodeAndRelease(media::ReadCloserWithSize& reader) {
  // The result is checked only after the release, so a failed decode gives the reader back too.
  auto decoded = media::DecodeImage(reader, media::DecodeHint{}, FitForDecoding);
  reader.Release();
  if (!decoded) return utils::Unexpected(decoded.error());
  return decoded->image;
}

db::FaceEmbedding Row(int64_t media_id, const RawFaceDetection& face, std::vector<float> embedding, int64_t model,
                      const std::string& representation) {
  db::FaceEmbedding row;
  row.MediaID = media_id;
  row.Embedding = std::move(embedding);
  row.Model = model;
  // Corners become a corner and a size, still in relative units: x from 0.3 to 0.42 is stored as
  // MinX 0.3 and Width 0.12.
  row.MinX = face.Rectangle.Min.X;
  row.MinY = face.Rectangle.Min.Y;
  row.Width = face.Rectangle.Max.X - face.Rectangle.Min.X;
  row.Height = face.Rectangle.Max.Y - face.Rectangle.Min.Y;
  row.Representation = representation;
  return row;
}

}  // namespace

FaceIndexer::FaceIndexer(db::Repo& repo, media_cache::ThumbnailProvider& thumbnail_provider,
                         platform::Platform& platform, FaceRecognizer& face_recognizer, FaceEmbedder& face_embedder,
                         platform::PlatformOriginalReader& provider, utils::Logger logger, DrawFaceDetectionsFunc draw)
    : repo_(repo),
      thumbnail_provider_(thumbnail_provider),
      platform_(platform),
      face_recognizer_(face_recognizer),
      face_embedder_(face_embedder),
      provider_(provider),
      logger_(std::move(logger)),
      draw_(std::move(draw)) {}

// Debug jobs use this object's logger, platform and draw function, so they must finish before the
// members are destroyed.
FaceIndexer::~FaceIndexer() { debug_threads_.JoinAll(); }

utils::Result<FaceIndexer::Picture> FaceIndexer::Decode(const utils::ContextPtr& ctx, const db::Medium& medium) {
  // The local original is tried for photos only, and a failure to open or decode it is just a
  // warning: control then falls through to the cached representation. Only a failure of that
  // second source fails the call.
  if (medium.LocalReference && medium.Type == platform::kTypePhoto) {
    logger_.Info("Using local reference");
    auto reader = provider_.GetOriginalReader(*medium.LocalReference);
    if (!reader) {
      logger_.Warn("Failed to get original reader", {{"err", reader.error()}});
    } else {
      auto image = DecodeAndRelease(**reader);
      if (image) return Picture{std::move(*image), kRepresentationOriginal};
      logger_.Warn("Error decoding original image", {{"err", image.error()}});
    }
  }
  logger_.Info("Using medium representation");
  auto path = thumbnail_provider_.GetThumbnailPath(ctx, medium.ID, kRepresentationLarge);
  if (!path) return utils::Unexpected(utils::NewError("could not get image path"));
  // A plain file of the cache, never an archive entry, whatever its path.
  auto reader = platform::NewFileReader(*path);
  if (!reader) return utils::Unexpected(utils::Errorf("could not open image: {}", reader.error()));
  auto image = DecodeAndRelease(**reader);
  if (!image) return utils::Unexpected(utils::Errorf("could not decode image: {}", image.error()));
  return Picture{std::move(*image), kRepresentationLarge};
}

utils::Result<std::vector<search::SearchLabel>> FaceIndexer::IndexMediaItem(const utils::ContextPtr& ctx,
                                                                            const db::Medium& medium,
                                                                            const i18n::Translations&) {
  auto picture = Decode(ctx, medium);
  if (!picture) return utils::Unexpected(picture.error());

  auto faces = face_recognizer_.RecognizeFace(ctx, picture->image);
  if (!faces) return utils::Unexpected(utils::Errorf("could not recognize face: {}", faces.error()));
  // A picture without faces is a success that writes no rows and never reaches the embedder.
  if (faces->empty()) return std::vector<search::SearchLabel>{};

  std::vector<RawFaceDetection> good;
  std::vector<RawFaceDetection> low;
  for (const RawFaceDetection& f : *faces) (f.LowQuality ? low : good).push_back(f);
  logger_.Info(fmt::format("Found {}/{} faces in {}", good.size(), faces->size(), medium.FileName));

  auto embeddings = face_embedder_.GenerateEmbeddings(ctx, picture->image, good, medium.ID);
  if (!embeddings) {
    return utils::Unexpected(utils::Errorf("could not generate face embeddings: {}", embeddings.error()));
  }
  // The loop below pairs faces and embeddings by index, so a different count would read out of
  // range or give a face another's vector.
  if (embeddings->size() != good.size()) {
    return utils::Unexpected(utils::NewError(fmt::format(
        "number of embeddings ({}) does not match number of recognitions ({})", embeddings->size(), good.size())));
  }

  const int64_t model = face_recognizer_.Model();
  std::vector<db::FaceEmbedding> rows;
  rows.reserve(faces->size());
  // A good face the embedder could not embed (nothing of it inside the
  // picture, or an answer without length) joins the low-quality ones: it
  // still marks a face there, but takes no part in clustering.
  std::vector<RawFaceDetection> unembedded;
  for (size_t i = 0; i < good.size(); ++i) {
    if ((*embeddings)[i].empty()) {
      unembedded.push_back(good[i]);
      continue;
    }
    rows.push_back(Row(medium.ID, good[i], std::move((*embeddings)[i]), model, picture->representation));
  }
  // These faces get a zero vector of the usual size and the negated model id, which sets them
  // apart from embedded ones as long as the id is not 0. With 5 faces, 2 of them low quality and 1
  // good one without an embedding, 2 rows carry the model id and 3 its negative.
  for (const auto* list : {&unembedded, &low}) {
    for (const RawFaceDetection& f : *list) {
      rows.push_back(Row(medium.ID, f, std::vector<float>(kEmbeddingSize, 0.0f), -model, picture->representation));
    }
  }
  // All of a medium's faces or none: a medium indexed again after a failure
  // must not keep a first, partial set beside the second.
  if (utils::Error err = repo_.InsertFaceEmbeddingsBulk(ctx, rows, /*dirty=*/true)) {
    return utils::Unexpected(utils::Errorf("could not insert face recognition: {}", err));
  }

  // The rows are stored by now, so the detections can be moved away, and nothing that happens
  // while drawing changes the result.
  if (face_recognizer_.IsDebugModeSet() && draw_) {
    DrawInBackground(std::move(*faces), medium.ID, picture->representation);
  }
  return std::vector<search::SearchLabel>{};
}

void FaceIndexer::DrawInBackground(std::vector<RawFaceDetection> detections, int64_t media_id,
                                   std::string representation) {
  // The job can outlive the call that started it, so it owns its detections and representation
  // name and captures no reference to the caller's data.
  debug_threads_.Go([this, detections = std::move(detections), media_id, representation = std::move(representation)] {
    // It returns nothing, so "return fail(...)" below logs the reason and ends the job in one
    // step.
    auto fail = [this](const utils::Error& err) {
      logger_.Warn("could not save debug image with face detections", {{"error", err}});
    };
    auto cache = platform_.CacheDirectory();
    if (!cache) return fail(utils::Errorf("could not get cache directory: {}", cache.error()));
    // A background context is used because the indexing call, and its context with it, may be over
    // when this runs.
    auto path = thumbnail_provider_.GetThumbnailPath(utils::Context::Background(), media_id, representation);
    if (!path) return fail(utils::NewError("could not get thumbnail path"));
    if (utils::Error err = draw_(detections, *path, (std::filesystem::path(*cache) / "face").string())) fail(err);
  });
}

}  // namespace vantorelm::face
