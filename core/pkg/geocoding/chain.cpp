/*
 * Builds the retrievers from the bottom up into one shared GeocodingChain, then makes the tagger
 * and the indexer that use its top layer. A failure to build the file cache or the name retriever
 * ends the build, and the partly filled chain is dropped. The tagger and indexer work on objects
 * owned by the chain, so their shared pointers carry the owners along in the deleter.
 */
#include "core/pkg/geocoding/chain.h"

#include "core/pkg/geocoding/fetch.h"

namespace vantorelm::geocoding {

utils::Result<std::shared_ptr<GeocodingChain>> NewGeocodingChain(const std::filesystem::path& cache_dir,
                                                                 const std::string& base_url,
                                                                 std::shared_ptr<utils::HttpClient> client,
                                                                 const std::string& lang, utils::Logger logger,
                                                                 std::shared_ptr<RandomSource> random) {
  if (!client) client = NewGeodataHttpClient();
  auto chain = std::make_shared<GeocodingChain>();
  auto files = NewCacheRetriever(cache_dir, base_url, client, LocationCodec{}, logger);
  if (!files) return utils::Unexpected(files.error());
  chain->fileCache = std::move(*files);
  auto names = NewNameRetrieverService(cache_dir, base_url, client, NameCodec{}, MultiLangCodec{}, logger);
  if (!names) return utils::Unexpected(names.error());
  chain->names = std::move(*names);
  // The upper layers refer to the objects behind the unique_ptrs, so the lower ones must be built
  // first. GeocodingChain declares its members in the same dependency order, and members are
  // destroyed in reverse, so each layer goes before those it uses.
  chain->memoryCache = std::make_unique<MemoryCacheRetriever>(*chain->fileCache);
  chain->retriever = std::make_unique<PrivacyEnhancingGeoHashRetriever>(*chain->memoryCache, *chain->names, logger,
                                                                        lang, std::move(random));
  return chain;
}

std::shared_ptr<GeoTaggerService> NewGeoTaggerService(std::shared_ptr<GeocodingChain> chain, utils::Logger logger) {
  auto* tagger = new GeoTaggerService(std::make_unique<GeoResolver>(std::move(logger), *chain->retriever));
  // The tagger is deleted in the body, while the captured chain still holds the retriever it uses.
  return std::shared_ptr<GeoTaggerService>(tagger, [chain](GeoTaggerService* p) { delete p; });
}

std::shared_ptr<LocationIndexer> NewLocationIndexer(std::shared_ptr<GeoTaggerService> tagger,
                                                    std::shared_ptr<GeocodingChain> chain, utils::Logger logger) {
  // The indexer uses both the tagger and the chain's retriever, so its deleter holds both until
  // the indexer is gone.
  auto* indexer = new LocationIndexer(*tagger, *chain->retriever, std::move(logger));
  return std::shared_ptr<LocationIndexer>(indexer, [tagger, chain](LocationIndexer* p) { delete p; });
}

}  // namespace vantorelm::geocoding
