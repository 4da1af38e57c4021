// The indexers that read what a medium already says about itself: its capture
// time (date labels in the user's language), its camera, the keyword tags of
// a local photo, and the text a host recogniser finds in its picture.
//
// The index service runs them on its worker pool; none holds mutable state, so
// each is safe for concurrent use. The keyword indexer reads the original
// through the media provider; the text indexer is only registered where the
// host has a recogniser (the command line has none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/search/indexer.h"

namespace vantorelm::search {

// The most of an archive entry that is buffered for its tags.
inline constexpr int64_t kMaxZipTagBytes = int64_t{10} << 20;

// Six labels of the capture time, read at the offset the time carries: month,
// year, weekday, month and year, the localised date, and day.month.year. No
// capture time: no labels.
class DateIndexer : public Indexer {
 public:
  int64_t ID() const override { return kLabelTypeDate; }
  utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         const i18n::Translations& translations) override;
  std::string Name() const override { return "time"; }
  bool UsesAI() const override { return false; }
  bool UsesMediaKey() const override { return false; }
};

// The device's maker and model from the stored metadata (hidden, every
// language); undecodable metadata is a failure.
class CameraIndexer : public Indexer {
 public:
  int64_t ID() const override { return kLabelTypeCamera; }
  utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         const i18n::Translations& translations) override;
  std::string Name() const override { return "camera"; }
  bool UsesAI() const override { return false; }
  bool UsesMediaKey() const override { return false; }
};

// The "Subject" and "Keywords" tags of a local photo. An original that can't
// be opened is a failure; tags that can't be read give no labels. A zip entry
// is read from a buffer of at most kMaxZipTagBytes; a plain file is mapped, so
// only the pages that hold its metadata are loaded.
class MetadataKeywordIndexer : public Indexer {
 public:
  // `provider` must outlive the indexer.
  explicit MetadataKeywordIndexer(platform::PlatformOriginalReader& provider) : provider_(provider) {}
  int64_t ID() const override { return kLabelTypeKeyword; }
  utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         const i18n::Translations& translations) override;
  std::string Name() const override { return "keyword"; }
  bool UsesAI() const override { return false; }
  bool UsesMediaKey() const override { return false; }

 private:
  platform::PlatformOriginalReader& provider_;
};

// The file extension of a local reference: after the last ".", lower case,
// empty when a separator follows that "." or there is none.
std::string ReferenceExtension(std::string_view reference);

// The platform's recogniser as the text indexer's runner. `platform` must
// outlive it.
class PlatformOcrRunner : public platform::OcrRunner {
 public:
  explicit PlatformOcrRunner(platform::Platform& platform) : platform_(platform) {}
  utils::Result<platform::AsyncTaskPtr> RunOcr(const std::string& path) override { return platform_.RunOcr(path); }

 private:
  platform::Platform& platform_;
};

// Sentences of recognised text: the "orig" representation of a local photo
// first, the "1920le" one otherwise or when that fails.
class OCRIndexer : public Indexer {
 public:
  // Both must outlive the indexer.
  OCRIndexer(platform::OcrRunner& recogniser, media_cache::ThumbnailProvider& thumb_provider, utils::Logger logger)
      : recogniser_(recogniser), thumb_provider_(thumb_provider), log_(std::move(logger)) {}
  int64_t ID() const override { return kLabelTypeText; }
  utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         const i18n::Translations& translations) override;
  std::string Name() const override { return "ocr"; }
  bool UsesAI() const override { return true; }

 private:
  utils::Result<std::string> Recognise(const utils::ContextPtr& ctx, const std::string& path);

  platform::OcrRunner& recogniser_;
  media_cache::ThumbnailProvider& thumb_provider_;
  utils::Logger log_;
};

// The kept sentences of a recogniser's text: blocks split at "|||", pieces
// split at runs of ".", "!" and "?", trimmed, with three letters in a row.
std::vector<std::string> TextSentences(std::string_view text);

}  // namespace vantorelm::search
