#include "core/pkg/geocoding/retriever.h"

#include <openssl/rand.h>

#include <limits>
#include <mutex>

#include "core/pkg/geocoding/fetch.h"
#include "core/pkg/geocoding/geohash.h"

namespace vantorelm::geocoding {

const utils::Error kErrGeoHashNotFound = utils::Error::Sentinel("geocoding: no geohash data for the cell");

namespace {

constexpr const char* kCellFile = "location.pb";
// Draws of a random masking cell before a cached one is used anyway.
constexpr int kRandomTileDraws = 10;

class SecureRandomSource : public RandomSource {
 public:
  utils::Result<uint32_t> Uniform(uint32_t n) override {
    if (n == 0) return utils::Unexpected(utils::NewError("empty range"));
    // Values at or above the largest multiple of n would favour the low ones.
    const uint32_t limit = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % n;
    while (true) {
      uint32_t v = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        return utils::Unexpected(utils::NewError("secure random source failed"));
      }
      if (v < limit) return v % n;
    }
  }
};

}  // namespace

std::shared_ptr<RandomSource> NewSecureRandomSource() { return std::make_shared<SecureRandomSource>(); }

// --- file cache ---

FileCacheRetriever::FileCacheRetriever(std::filesystem::path directory, std::string base_url,
                                       std::shared_ptr<utils::HttpClient> client, LocationCodec codec,
                                       utils::Logger logger)
    : directory_(std::move(directory)),
      remoteBaseUrl_(std::move(base_url)),
      client_(std::move(client)),
      codec_(codec),
      log_(std::move(logger)) {}

utils::Result<std::unique_ptr<FileCacheRetriever>> NewCacheRetriever(std::filesystem::path directory,
                                                                     std::string base_url,
                                                                     std::shared_ptr<utils::HttpClient> client,
                                                                     LocationCodec codec, utils::Logger logger) {
  if (auto err = internal::CreateDirectory(directory)) return utils::Unexpected(err);
  return std::make_unique<FileCacheRetriever>(std::move(directory), std::move(base_url), std::move(client), codec,
                                              std::move(logger));
}

std::filesystem::path FileCacheRetriever::cellFile(const std::string& cell) const {
  return directory_ / cell / kCellFile;
}

bool FileCacheRetriever::GeoHashDataInCache(const std::string& cell) {
  if (!IsGeoHash(cell)) return false;
  std::error_code ec;
  return std::filesystem::exists(cellFile(cell), ec);
}

utils::Result<std::string> FileCacheRetriever::download(const utils::ContextPtr& ctx, const std::string& cell) {
  const std::string url = fmt::format("{}/geodata/v1/{}/location.pb", remoteBaseUrl_, cell);
  auto got = internal::Get(ctx, *client_, url);
  if (!got) {
    return utils::Unexpected(utils::Errorf("could not retrieve geohash data for geoHash {}: {}", cell, got.error()));
  }
  if (got->status == 404) {
    return utils::Unexpected(utils::Error(fmt::format("invalid status code: {}", got->status), kErrGeoHashNotFound));
  }
  if (got->status != 200) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid status code: {}", got->status)));
  }
  if (auto err = internal::CreateDirectory(directory_ / cell)) return utils::Unexpected(err);
  if (auto err = internal::StoreFile(cellFile(cell), got->body)) return utils::Unexpected(err);
  return std::move(got->body);
}

utils::Result<GeoHashDataPtr> FileCacheRetriever::GetGeoHashData(const utils::ContextPtr& ctx,
                                                                 const std::string& cell,
                                                                 const std::vector<std::string>&) {
  // The cell names a folder and enters an address.
  if (!IsGeoHash(cell)) return utils::Unexpected(utils::NewError(fmt::format("invalid geohash \"{}\"", cell)));
  if (GeoHashDataInCache(cell)) {
    auto bytes = internal::ReadFile(cellFile(cell));
    if (!bytes) return utils::Unexpected(bytes.error());
    auto decoded = codec_.Decode(*bytes);
    if (decoded) return std::make_shared<const GeoHashData>(std::move(*decoded));
    // A damaged file would fail every lookup of the cell until the cache is
    // cleared; the storage still has the good one.
    log_.Warn("cached geohash data is damaged, fetching it again",
              {{"geohash", cell}, {"error", decoded.error()}});
  }
  auto bytes = download(ctx, cell);
  if (!bytes) return utils::Unexpected(bytes.error());
  auto decoded = codec_.Decode(*bytes);
  if (!decoded) return utils::Unexpected(decoded.error());
  return std::make_shared<const GeoHashData>(std::move(*decoded));
}

// --- memory cache ---

std::optional<utils::Result<GeoHashDataPtr>> MemoryCacheRetriever::known(const std::string& cell) {
  std::shared_lock lock(mutex_);
  if (auto it = cache_.find(cell); it != cache_.end()) return it->second;
  if (auto it = missing_.find(cell); it != missing_.end()) return utils::Unexpected(it->second);
  return std::nullopt;
}

bool MemoryCacheRetriever::GeoHashDataInCache(const std::string& cell) {
  if (known(cell)) return true;
  return retriever_.GeoHashDataInCache(cell);
}

utils::Result<GeoHashDataPtr> MemoryCacheRetriever::GetGeoHashData(const utils::ContextPtr& ctx,
                                                                   const std::string& cell,
                                                                   const std::vector<std::string>&) {
  if (auto hit = known(cell)) return std::move(*hit);
  return flights_.Do(cell, [&]() -> utils::Result<GeoHashDataPtr> {
    // A merged download may have finished between the look-up above and this one.
    if (auto hit = known(cell)) return std::move(*hit);
    auto data = retriever_.GetGeoHashData(ctx, cell);
    std::unique_lock lock(mutex_);
    if (!data) {
      if (utils::Is(data.error(), kErrGeoHashNotFound)) missing_.emplace(cell, data.error());
      return utils::Unexpected(data.error());
    }
    cache_[cell] = *data;
    return *data;
  });
}

// --- privacy masking ---

PrivacyEnhancingGeoHashRetriever::PrivacyEnhancingGeoHashRetriever(CachedGeoHashDataRetriever& base,
                                                                   NameRetriever& names, utils::Logger logger,
                                                                   std::string lang,
                                                                   std::shared_ptr<RandomSource> random)
    : baseRetriever_(base),
      baseNameRetriever_(names),
      logger_(std::move(logger)),
      lang_(std::move(lang)),
      random_(random ? std::move(random) : NewSecureRandomSource()) {}

utils::Result<std::string> PrivacyEnhancingGeoHashRetriever::randomTile() {
  std::string tile;
  for (int i = 0; i < kRandomTileDraws; ++i) {
    auto n = random_->Uniform(1024);
    if (!n) return utils::Unexpected(n.error());
    tile = GeoHashOfNumber(*n);
    if (!baseRetriever_.GeoHashDataInCache(tile)) break;
  }
  return tile;
}

utils::Result<std::vector<std::string>> PrivacyEnhancingGeoHashRetriever::maskingCells(
    const std::string& cell, const std::vector<std::string>& further) {
  std::string centre;
  if (!further.empty()) {
    auto pick = random_->Uniform(2);
    if (!pick) return utils::Unexpected(pick.error());
    centre = *pick == 1 ? cell : further.front();
  } else {
    auto block = GeoHashBlock(cell);
    if (!block) return utils::Unexpected(block.error());
    auto pick = random_->Uniform(9);
    if (!pick) return utils::Unexpected(pick.error());
    centre = (*block)[*pick];
  }
  auto tile = randomTile();
  if (!tile) return utils::Unexpected(tile.error());
  std::vector<std::string> cells;
  cells.reserve(18);
  for (const std::string& c : {centre, *tile}) {
    auto block = GeoHashBlock(c);
    if (!block) return utils::Unexpected(block.error());
    cells.insert(cells.end(), block->begin(), block->end());
  }
  return cells;
}

utils::Error PrivacyEnhancingGeoHashRetriever::generateMaskingRequests(const utils::ContextPtr& ctx,
                                                                      const std::string& cell,
                                                                      const std::vector<std::string>& further) {
  auto cells = maskingCells(cell, further);
  if (!cells) return utils::Errorf("could not generate random tile: {}", cells.error());
  // In block order the real cell's block would come first: shuffle, so the
  // order of the requests says nothing about where the photo was taken.
  for (size_t i = cells->size() - 1; i > 0; --i) {
    auto j = random_->Uniform(static_cast<uint32_t>(i + 1));
    if (!j) return utils::Errorf("could not generate random tile: {}", j.error());
    std::swap((*cells)[i], (*cells)[*j]);
  }
  for (const std::string& c : *cells) {
    if (auto data = baseRetriever_.GetGeoHashData(ctx, c); !data) {
      logger_.Warn("could not get geohash data", {{"geohash", c}, {"error", data.error()}});
    }
    if (auto names = baseNameRetriever_.GetNames(ctx, c, lang_, 0, std::nullopt); !names) {
      logger_.Warn("could not get names data", {{"geohash", c}, {"error", names.error()}});
    }
  }
  return {};
}

utils::Result<GeoHashDataPtr> PrivacyEnhancingGeoHashRetriever::GetGeoHashData(
    const utils::ContextPtr& ctx, const std::string& cell, const std::vector<std::string>& further) {
  if (!(baseRetriever_.GeoHashDataInCache(cell) && baseNameRetriever_.NameDataInCache(cell, lang_))) {
    if (auto err = generateMaskingRequests(ctx, cell, further)) return utils::Unexpected(err);
  }
  return baseRetriever_.GetGeoHashData(ctx, cell);
}

utils::Result<std::vector<NameEntry>> PrivacyEnhancingGeoHashRetriever::GetNames(
    const utils::ContextPtr& ctx, const std::string& cell, const std::string& language, int64_t id,
    const std::optional<std::string>& country_code) {
  if (!(baseRetriever_.GeoHashDataInCache(cell) && baseNameRetriever_.NameDataInCache(cell, language))) {
    if (auto err = generateMaskingRequests(ctx, cell, {})) return utils::Unexpected(err);
  }
  return baseNameRetriever_.GetNames(ctx, cell, language, id, country_code);
}

int64_t PrivacyEnhancingGeoHashRetriever::CountryIsoCodeToGeoNameId(const std::string& code) {
  return baseNameRetriever_.CountryIsoCodeToGeoNameId(code);
}

bool PrivacyEnhancingGeoHashRetriever::NameDataInCache(const std::string& cell, const std::string& language) {
  return baseNameRetriever_.NameDataInCache(cell, language);
}

}  // namespace vantorelm::geocoding
