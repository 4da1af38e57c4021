// The geocoding chain as the dependency container builds it: the file cache
// and the name retriever over the cache folder, the memory cache over the
// file cache, and the privacy-masking retriever over both, which the
// geo-tagger and the place indexer share. One object owns the parts so that
// references between them stay valid for its whole life.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/pkg/geocoding/location_indexer.h"
#include "core/pkg/geocoding/name_retriever.h"
#include "core/pkg/geocoding/resolver.h"
#include "core/pkg/geocoding/retriever.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::geocoding {

struct GeocodingChain {
  std::unique_ptr<FileCacheRetriever> fileCache;
  std::unique_ptr<NameRetrieverService> names;
  std::unique_ptr<MemoryCacheRetriever> memoryCache;
  std::unique_ptr<PrivacyEnhancingGeoHashRetriever> retriever;
};

// Builds the retrievers over `cache_dir` (created 0700) and `base_url` with
// `client` (NewGeodataHttpClient when null); `lang` is the user's language
// code. Fails when the folder can't be created or the country table can't
// be read. A null `random` uses the secure source.
utils::Result<std::shared_ptr<GeocodingChain>> NewGeocodingChain(const std::filesystem::path& cache_dir,
                                                                 const std::string& base_url,
                                                                 std::shared_ptr<utils::HttpClient> client,
                                                                 const std::string& lang, utils::Logger logger,
                                                                 std::shared_ptr<RandomSource> random = nullptr);

// A geo-tagger over the chain's retriever; it keeps the chain alive.
std::shared_ptr<GeoTaggerService> NewGeoTaggerService(std::shared_ptr<GeocodingChain> chain, utils::Logger logger);

// The place indexer over the tagger and the chain's retriever; it keeps both
// alive.
std::shared_ptr<LocationIndexer> NewLocationIndexer(std::shared_ptr<GeoTaggerService> tagger,
                                                    std::shared_ptr<GeocodingChain> chain, utils::Logger logger);

}  // namespace vantorelm::geocoding
