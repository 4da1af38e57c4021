// The retriever chain of geodata cells, bottom up: a file cache that
// downloads a cell's "location.pb" from the geodata storage and keeps it in
// the cache folder, a memory cache above it, and the privacy-masking
// retriever that the resolver and the place indexer talk to. A request for a
// cell reveals roughly where a photo was taken, so the first request for a
// cell not yet cached is hidden among 18 requests: a block of neighbouring
// cells and a block around a random cell of the world, sent in random order.
//
// All three are safe for concurrent use: the memory map has a
// readers-writer lock held only around map accesses, and concurrent misses of
// one cell are merged into one download; the file cache writes
// each file under a temporary name and renames it, so concurrent downloads of
// one cell never mix; the random source is shared. Concurrent first requests
// for one cell share one masking round: rounds of their own, each centred on
// another neighbour, would together outline the real cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/geocoding/geodata.h"
#include "core/pkg/geocoding/name_retriever.h"
#include "core/pkg/utils/single_flight.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::geocoding {

// Cells are shared, never copied: one may hold megabytes of outlines.
using GeoHashDataPtr = std::shared_ptr<const GeoHashData>;

// The storage has no file for the cell (status 404); the failure's text is
// "invalid status code: 404".
extern const utils::Error kErrGeoHashNotFound;

class GeoHashDataRetriever {
 public:
  virtual ~GeoHashDataRetriever() = default;
  // The data of `cell`; `further` are the cells the caller will read next.
  virtual utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr& ctx, const std::string& cell,
                                                    const std::vector<std::string>& further = {}) = 0;
};

class CachedGeoHashDataRetriever : public GeoHashDataRetriever {
 public:
  virtual bool GeoHashDataInCache(const std::string& cell) = 0;
};

// Downloads exactly the cell it is asked for; the further cells are ignored.
class FileCacheRetriever : public CachedGeoHashDataRetriever {
 public:
  FileCacheRetriever(std::filesystem::path directory, std::string base_url, std::shared_ptr<utils::HttpClient> client,
                     LocationCodec codec, utils::Logger logger);
  // Whether the cell file exists.
  bool GeoHashDataInCache(const std::string& cell) override;
  // The cached file, else a download stored before it is decoded. A cached
  // file that fails to decode is downloaded again and replaced.
  utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr& ctx, const std::string& cell,
                                            const std::vector<std::string>& further = {}) override;

 private:
  utils::Result<std::string> download(const utils::ContextPtr& ctx, const std::string& cell);
  std::filesystem::path cellFile(const std::string& cell) const;

  std::filesystem::path directory_;
  std::string remoteBaseUrl_;
  std::shared_ptr<utils::HttpClient> client_;
  LocationCodec codec_;
  utils::Logger log_;
};

// Creates `directory` (and its parents) with 0700.
utils::Result<std::unique_ptr<FileCacheRetriever>> NewCacheRetriever(std::filesystem::path directory,
                                                                     std::string base_url,
                                                                     std::shared_ptr<utils::HttpClient> client,
                                                                     LocationCodec codec,
                                                                     utils::Logger logger = utils::Logger());

// Keeps every decoded cell for the life of the process, and remembers for
// the run the cells the storage has no file for (kErrGeoHashNotFound), so
// neither is asked for again. Threads missing the same cell at once wait for
// one download. Other failures are not stored.
class MemoryCacheRetriever : public CachedGeoHashDataRetriever {
 public:
  // `retriever` must outlive this one.
  explicit MemoryCacheRetriever(CachedGeoHashDataRetriever& retriever) : retriever_(retriever) {}
  // True also for a cell known to be missing: its answer needs no request.
  bool GeoHashDataInCache(const std::string& cell) override;
  utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr& ctx, const std::string& cell,
                                            const std::vector<std::string>& further = {}) override;

 private:
  // The cached answer for `cell`, if any.
  std::optional<utils::Result<GeoHashDataPtr>> known(const std::string& cell);

  CachedGeoHashDataRetriever& retriever_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, GeoHashDataPtr> cache_;
  std::unordered_map<std::string, utils::Error> missing_;
  utils::SingleFlight<utils::Result<GeoHashDataPtr>> flights_;
};

// A cryptographically secure source of small numbers.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, n); n > 0.
  virtual utils::Result<uint32_t> Uniform(uint32_t n) = 0;
};

// OpenSSL's generator, with rejection sampling so every value is equally likely.
std::shared_ptr<RandomSource> NewSecureRandomSource();

class PrivacyEnhancingGeoHashRetriever : public GeoHashDataRetriever, public NameRetriever {
 public:
  // `base` and `names` must outlive it; `lang` is the user's language code,
  // read once. A null `random` uses NewSecureRandomSource.
  PrivacyEnhancingGeoHashRetriever(CachedGeoHashDataRetriever& base, NameRetriever& names, utils::Logger logger,
                                   std::string lang, std::shared_ptr<RandomSource> random = nullptr);

  // Masks first unless both the cell's data and its names in the retriever's
  // language are cached; then the memory cache's data. After a round the
  // answer is what the round got for the cell: the storage is never asked
  // for the real cell a second time, which would single it out.
  utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr& ctx, const std::string& cell,
                                            const std::vector<std::string>& further = {}) override;
  // Masks first unless the cell's data and its names in `language` are
  // cached (the round then loads the names in `language`); then the name
  // retriever's answer, or the round's failure to load the cell's names.
  utils::Result<std::vector<NameEntry>> GetNames(const utils::ContextPtr& ctx, const std::string& cell,
                                                 const std::string& language, int64_t id,
                                                 const std::optional<std::string>& country_code) override;
  int64_t CountryIsoCodeToGeoNameId(const std::string& code) override;
  bool NameDataInCache(const std::string& cell, const std::string& language) override;

  // The 18 cells one masking round requests, before they are shuffled: the
  // block around the real cell or its first further cell, then the block
  // around a random cell.
  utils::Result<std::vector<std::string>> maskingCells(const std::string& cell, const std::vector<std::string>& further);

 private:
  // What one masking round got for the real cell.
  struct MaskedRound {
    // False when the cell and its names were cached by the time the round
    // would have started: the caches answer.
    bool ran = false;
    // The random source failed: nothing was asked for.
    utils::Error err;
    utils::Result<GeoHashDataPtr> data;
    // Loading the cell's names failed.
    utils::Error names;
  };
  // Whether a look-up of `cell` with names in `language` would ask the
  // storage for anything.
  bool needsMasking(const std::string& cell, const std::string& language);
  // The round of `cell` with names in `language`: one at a time per cell and
  // language, and callers that come while it runs share it.
  MaskedRound maskedRound(const utils::ContextPtr& ctx, const std::string& cell,
                          const std::vector<std::string>& further, const std::string& language);
  MaskedRound generateMaskingRequests(const utils::ContextPtr& ctx, const std::string& cell,
                                      const std::vector<std::string>& further, const std::string& language);
  utils::Result<std::string> randomTile();

  CachedGeoHashDataRetriever& baseRetriever_;
  NameRetriever& baseNameRetriever_;
  utils::Logger logger_;
  std::string lang_;
  std::shared_ptr<RandomSource> random_;
  utils::SingleFlight<MaskedRound> rounds_;
};

}  // namespace vantorelm::geocoding
