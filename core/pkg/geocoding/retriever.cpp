/*
 * Fetches geodata cells through three layers. The masking layer asks the memory layer whether a
 * cell is at hand; if the cell or its names are missing, it runs one round of shuffled requests
 * for real and decoy cells through the layers below and answers from what that round got. The
 * memory layer merges concurrent misses and passes them to the file layer, which reads the cache
 * folder or downloads. A missing file is told apart from other failures by kErrGeoHashNotFound,
 * set at the bottom and tested in the memory layer.
 */
#include "core/pkg/geocoding/retriever.h"

#include <openssl/rand.h>

#include <limits>
#include <mutex>

#include "core/pkg/geocoding/fetch.h"
#include "core/pkg/geocoding/geohash.h"

namespace vantorelm::geocoding {

// download attaches this to a 404, and the memory cache looks for it with utils::Is, so the error
// text can change without breaking that test.
const utils::Error kErrGeoHashNotFound = utils::Error::Sentinel("geocoding: no geohash data for the cell");

namespace {

// The name inside the cache folder only; download spells the remote name out in its address.
constexpr const char* kCellFile = "location.pb";
// Draws of a random masking cell before a cached one is used anyway.
constexpr int kRandomTileDraws = 10;

class SecureRandomSource : public RandomSource {
 public:
  // Draws 32 bits and reduces them modulo n, drawing again in the uneven tail. For n = 9 the limit
  // is 4294967292, so the four values from there up are redrawn and each remainder is equally
  // likely. n = 0 is refused first because the modulo would divide by zero.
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
  // The constructor does not create the folder, and this has to run before `directory` is moved
  // from below.
  if (auto err = internal::CreateDirectory(directory)) return utils::Unexpected(err);
  return std::make_unique<FileCacheRetriever>(std::move(directory), std::move(base_url), std::move(client), codec,
                                              std::move(logger));
}

// `cell` becomes a folder name, so callers check it with IsGeoHash first.
std::filesystem::path FileCacheRetriever::cellFile(const std::string& cell) const {
  return directory_ / cell / kCellFile;
}

bool FileCacheRetriever::GeoHashDataInCache(const std::string& cell) {
  if (!IsGeoHash(cell)) return false;
  // With an error code exists() doesn't throw: a file system error reads as not cached.
  std::error_code ec;
  return std::filesystem::exists(cellFile(cell), ec);
}

utils::Result<std::string> FileCacheRetriever::download(const utils::ContextPtr& ctx, const std::string& cell) {
  const std::string url = fmt::format("{}/geodata/v1/{}/location.pb", remoteBaseUrl_, cell);
  auto got = internal::Get(ctx, *client_, url);
  if (!got) {
    return utils::Unexpected(utils::Errorf("could not retrieve geohash data for geoHash {}: {}", cell, got.error()));
  }
  // Only this status carries the sentinel and is remembered by the memory cache. Other statuses
  // are plain errors, so a later look-up asks again.
  if (got->status == 404) {
    return utils::Unexpected(utils::Error(fmt::format("invalid status code: {}", got->status), kErrGeoHashNotFound));
  }
  if (got->status != 200) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid status code: {}", got->status)));
  }
  // The cell's folder has to exist before the file is written into it. A failure of either step
  // fails the download, even though the body has arrived.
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
    // A file that can't be read ends the call here; only one that can't be decoded goes on to the
    // download.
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
  // The body is already on disk. If it doesn't decode, this call fails, and the next one finds the
  // file damaged and downloads it again.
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
    // Taken only after the fetch has returned, so readers of other cells don't wait for the
    // network. known() has released its shared lock by now; one thread must not lock this mutex
    // twice.
    std::unique_lock lock(mutex_);
    if (!data) {
      // A network failure, say, is left out, so the next call tries again.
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

// Prefers a cell that isn't cached, since a cached one would send no request and hide nothing. The
// 1024 numbers are the 32 x 32 two-character geohashes. After the last draw the tile is used even
// if cached, so the search ends when every cell is cached.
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
    // Either centre gives a block with the real cell and, for the lists geoHashesForPoint builds,
    // the other further cells as well, so one round loads all that the look-up will read.
    centre = *pick == 1 ? cell : further.front();
  } else {
    auto block = GeoHashBlock(cell);
    if (!block) return utils::Unexpected(block.error());
    // Centring on any of the block's nine cells, the real one included, lets the real cell sit
    // anywhere in the requested block.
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

// Makes all random draws before the first request, so a failing random source sends nothing. The
// requests then go out one after another, and a failed decoy is only logged.
PrivacyEnhancingGeoHashRetriever::MaskedRound PrivacyEnhancingGeoHashRetriever::generateMaskingRequests(
    const utils::ContextPtr& ctx, const std::string& cell, const std::vector<std::string>& further,
    const std::string& language) {
  MaskedRound round{.ran = true};
  auto cells = maskingCells(cell, further);
  if (!cells) {
    round.err = utils::Errorf("could not generate random tile: {}", cells.error());
    return round;
  }
  // In block order the real cell's block would come first: shuffle, so the
  // order of the requests says nothing about where the photo was taken.
  for (size_t i = cells->size() - 1; i > 0; --i) {
    // Position i may also swap with itself, hence i + 1: the first step, with i = 17, draws from 0
    // to 17. Without that, some orders could never come up.
    auto j = random_->Uniform(static_cast<uint32_t>(i + 1));
    if (!j) {
      round.err = utils::Errorf("could not generate random tile: {}", j.error());
      return round;
    }
    std::swap((*cells)[i], (*cells)[*j]);
  }
  bool real_seen = false;
  for (const std::string& c : *cells) {
    auto data = baseRetriever_.GetGeoHashData(ctx, c);
    if (!data) logger_.Warn("could not get geohash data", {{"geohash", c}, {"error", data.error()}});
    // Names are fetched for the decoys too, as a names request for one cell alone would give it
    // away. Id 0 and no country serve just to load the files; the entries are dropped and only the
    // real cell's error is kept.
    auto names = baseNameRetriever_.GetNames(ctx, c, language, 0, std::nullopt);
    if (!names) logger_.Warn("could not get names data", {{"geohash", c}, {"error", names.error()}});
    // Every block holds the real cell; a second time it comes from memory.
    if (c == cell && !real_seen) {
      real_seen = true;
      round.data = std::move(data);
      if (!names) round.names = names.error();
    }
  }
  if (!real_seen) {
    // A block around a neighbour holds the cell, but the neighbours of a
    // cell at a pole may not: the cell then ends its own round.
    round.data = baseRetriever_.GetGeoHashData(ctx, cell);
    auto names = baseNameRetriever_.GetNames(ctx, cell, language, 0, std::nullopt);
    if (!names) round.names = names.error();
  }
  return round;
}

// One missing half is enough for a round, because fetching just that half would be a bare request
// for the real cell.
bool PrivacyEnhancingGeoHashRetriever::needsMasking(const std::string& cell, const std::string& language) {
  return !(baseRetriever_.GeoHashDataInCache(cell) && baseNameRetriever_.NameDataInCache(cell, language));
}

PrivacyEnhancingGeoHashRetriever::MaskedRound PrivacyEnhancingGeoHashRetriever::maskedRound(
    const utils::ContextPtr& ctx, const std::string& cell, const std::vector<std::string>& further,
    const std::string& language) {
  // The cell and language both enter the key whole: a language code never
  // holds a newline.
  return rounds_.Do(cell + "\n" + language, [&]() -> MaskedRound {
    // A round that ended between the caller's look and this one has cached
    // what it could; a new round is only for what is still missing.
    if (!needsMasking(cell, language)) return MaskedRound{};
    return generateMaskingRequests(ctx, cell, further, language);
  });
}

utils::Result<GeoHashDataPtr> PrivacyEnhancingGeoHashRetriever::GetGeoHashData(
    const utils::ContextPtr& ctx, const std::string& cell, const std::vector<std::string>& further) {
  if (needsMasking(cell, lang_)) {
    MaskedRound round = maskedRound(ctx, cell, further, lang_);
    // Tested before `ran`, which is also true when the random source failed; `data` was never
    // filled in that case.
    if (round.err) return utils::Unexpected(round.err);
    if (round.ran) return round.data;
  }
  return baseRetriever_.GetGeoHashData(ctx, cell);
}

utils::Result<std::vector<NameEntry>> PrivacyEnhancingGeoHashRetriever::GetNames(
    const utils::ContextPtr& ctx, const std::string& cell, const std::string& language, int64_t id,
    const std::optional<std::string>& country_code) {
  if (needsMasking(cell, language)) {
    // Passes no further cells, so the block is centred on a random one of the nine. The round's
    // geodata result is not looked at here: only its names decide.
    MaskedRound round = maskedRound(ctx, cell, {}, language);
    if (round.err) return utils::Unexpected(round.err);
    // The round loaded every file these names need, or failed to: a retry
    // now would be a bare request for the real cell.
    if (round.ran && round.names) return utils::Unexpected(round.names);
  }
  // The round loaded names without an id, so the caller's id and country are applied here.
  return baseNameRetriever_.GetNames(ctx, cell, language, id, country_code);
}

int64_t PrivacyEnhancingGeoHashRetriever::CountryIsoCodeToGeoNameId(const std::string& code) {
  return baseNameRetriever_.CountryIsoCodeToGeoNameId(code);
}

// Speaks for the names alone: GetNames may still start a round when this is true, if the cell's
// geodata is not cached.
bool PrivacyEnhancingGeoHashRetriever::NameDataInCache(const std::string& cell, const std::string& language) {
  return baseNameRetriever_.NameDataInCache(cell, language);
}

}  // namespace vantorelm::geocoding
