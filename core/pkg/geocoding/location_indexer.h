// The place indexer: gives a geotagged medium searchable labels for its city,
// city district, region and country, in the user's language, the place's
// native languages and the default names, resolved offline by the geo-tagger
// and named by the name service (both behind the privacy-masking retriever).
// Holds no state of its own; safe for concurrent use by the index workers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/geocoding/name_retriever.h"
#include "core/pkg/geocoding/resolver.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::geocoding {

class LocationIndexer : public search::Indexer {
 public:
  // `geoService` and `nameService` must outlive the indexer.
  LocationIndexer(GeoTagger& geoService, NameRetriever& nameService, utils::Logger log)
      : geoService_(geoService), nameService_(nameService), log_(std::move(log)) {}

  int64_t ID() const override { return search::kLabelTypePlace; }
  // No metadata or no position: no labels. A cell that can't be had fails,
  // so the medium stays in the place backlog; names that can't be had only
  // leave their place without labels.
  utils::Result<std::vector<search::SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx,
                                                                 const db::Medium& medium,
                                                                 const i18n::Translations& translations) override;
  std::string Name() const override { return "geo"; }
  bool UsesAI() const override { return false; }

 private:
  GeoTagger& geoService_;
  NameRetriever& nameService_;
  utils::Logger log_;
};

}  // namespace vantorelm::geocoding
