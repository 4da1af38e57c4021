/*
 * Answers name lookups for a place in a geodata cell by working through three levels: decoded maps
 * in memory, files in the cell's folder, then the remote storage. GetNames loads the cell's native
 * file first and opens a separate language file only when the native one lacks the user's
 * language, then merges the lists in a fixed order. NameDataInCache walks the same decisions
 * without any request, so a change to which files GetNames reads must be made in both. The lock
 * mu_ covers the two caches and the set of missing keys, and is not held during disk or network
 * work.
 */
#include "core/pkg/geocoding/name_retriever.h"

#include <mutex>

#include "core/pkg/geocoding/fetch.h"
#include "core/pkg/geocoding/geohash.h"

namespace vantorelm::geocoding {

const utils::Error kErrLanguageDoesNotExist = utils::Error::Sentinel("geocoding: language does not exist");

namespace {

constexpr const char* kNative = "native";
constexpr const char* kMissingSuffix = ".missing";

template <typename Map>
Map ToMap(const IdNamesList& list) {
  Map out;
  // A later entry with the same id replaces an earlier one.
  for (const auto& [id, names] : list) out[id] = names;
  return out;
}

}  // namespace

// Fails before any service exists when the folder or the country table can't be had, so a returned
// service has both ready.
utils::Result<std::unique_ptr<NameRetrieverService>> NewNameRetrieverService(
    std::filesystem::path directory, std::string base_url, std::shared_ptr<utils::HttpClient> client,
    NameCodec codec, MultiLangCodec native_codec, utils::Logger logger) {
  if (auto err = internal::CreateDirectory(directory)) {
    return utils::Unexpected(utils::Errorf("could not create cache directory: {}", err));
  }
  auto countries = GetCountryData();
  if (!countries) return utils::Unexpected(utils::Errorf("could not get country data: {}", countries.error()));
  // The constructor is private and this function is a friend, which std::make_unique is not, hence
  // the plain new.
  std::unique_ptr<NameRetrieverService> s(new NameRetrieverService());
  s->directory_ = std::move(directory);
  s->remoteBaseUrl_ = std::move(base_url);
  s->client_ = std::move(client);
  s->codec_ = codec;
  s->nativeCodec_ = native_codec;
  s->log_ = std::move(logger);
  s->countryData_ = std::move(*countries);
  return s;
}

// Cell "u3" with "en" gives u3/values_en.pb under the cache folder. Nothing is checked here:
// callers must have validated both parts, or a ".." would lead out of the folder.
std::filesystem::path NameRetrieverService::filePath(const std::string& cell, const std::string& lang) const {
  return directory_ / cell / fmt::format("values_{}.pb", lang);
}

std::filesystem::path NameRetrieverService::missingMarker(const std::string& cell, const std::string& lang) const {
  return directory_ / cell / fmt::format("values_{}.pb{}", lang, kMissingSuffix);
}

// Takes the shared lock itself, so it must not be called with mu_ already held.
bool NameRetrieverService::knownMissing(const std::string& key) {
  std::shared_lock lock(mu_);
  return missing_.contains(key);
}

utils::Result<std::string> NameRetrieverService::fetchRawData(const utils::ContextPtr& ctx, const std::string& cell,
                                                              const std::string& lang, bool fresh) {
  const auto path = filePath(cell, lang);
  std::error_code ec;
  // With the error_code overload a failed check counts as "not there" and leads to a download
  // instead of an exception.
  if (!fresh && std::filesystem::exists(path, ec)) {
    auto bytes = internal::ReadFile(path);
    if (!bytes) {
      return utils::Unexpected(utils::Errorf("could not read geo names data for geohash {} language {} from cache: {}",
                                             cell, lang, bytes.error()));
    }
    return bytes;
  }
  const std::string url = fmt::format("{}/geodata/v1/{}/values_{}.pb", remoteBaseUrl_, cell, lang);
  auto got = internal::Get(ctx, *client_, url);
  if (!got) {
    return utils::Unexpected(
        utils::Errorf("could not retrieve geo name for geoHash {} language {}: {}", cell, lang, got.error()));
  }
  // Returned before the cell's folder or file is touched, so a 404 body never ends up in the cache
  // as names data.
  if (got->status == 404) return utils::Unexpected(kErrLanguageDoesNotExist);
  if (got->status != 200) {
    return utils::Unexpected(
        utils::NewError(fmt::format("invalid status code for geoHash {} language {}: {}", cell, lang, got->status)));
  }
  // Failing to cache fails the call, even though the bytes have already arrived.
  if (auto err = internal::CreateDirectory(directory_ / cell)) {
    return utils::Unexpected(utils::Errorf("could not create cache directory for geohash {}: {}", cell, err));
  }
  if (auto err = internal::StoreFile(path, got->body)) {
    return utils::Unexpected(utils::Errorf("could not cache geo names data: {}", err));
  }
  return std::move(got->body);
}

template <typename Map, typename Decode>
utils::Result<std::shared_ptr<const Map>> NameRetrieverService::cachedNames(
    const utils::ContextPtr& ctx, const std::string& cell, const std::string& lang,
    std::unordered_map<std::string, std::shared_ptr<const Map>>& cache,
    utils::SingleFlight<utils::Result<std::shared_ptr<const Map>>>& flights, Decode decode) {
  using Out = utils::Result<std::shared_ptr<const Map>>;
  const std::string key = cell + lang;
  // The native file gets no marker on disk: its absence is held in missing_ only, so a new service
  // asks for it again.
  const bool language_file = lang != kNative;
  // Gives the cached map, the known absence, or nullopt when neither is recorded. The shared lock
  // ends with the lambda, which lets the code below take mu_ exclusively.
  auto known = [&]() -> std::optional<Out> {
    std::shared_lock lock(mu_);
    if (auto it = cache.find(key); it != cache.end()) return Out(it->second);
    if (missing_.contains(key)) return Out(utils::Unexpected(kErrLanguageDoesNotExist));
    return std::nullopt;
  };
  if (auto hit = known()) return std::move(*hit);
  return flights.Do(key, [&]() -> Out {
    // A merged call may have finished between the look-up above and this one.
    if (auto hit = known()) return std::move(*hit);
    std::error_code ec;
    if (language_file && std::filesystem::exists(missingMarker(cell, lang), ec)) {
      // Copies the marker's answer into memory, so the next lookup ends at known() without
      // touching the disk.
      std::unique_lock lock(mu_);
      missing_.insert(key);
      return utils::Unexpected(kErrLanguageDoesNotExist);
    }
    // Must be read before fetchRawData, which writes the file after a download. Checked later,
    // freshly downloaded bytes that don't decode would pass for a damaged cached file and be
    // requested a second time.
    const bool on_disk = std::filesystem::exists(filePath(cell, lang), ec);
    auto bytes = fetchRawData(ctx, cell, lang, false);
    if (!bytes) {
      // Only a 404 is recorded. After a 503, say, nothing is remembered and the next call asks
      // again.
      if (utils::Is(bytes.error(), kErrLanguageDoesNotExist)) {
        {
          // The inner scope releases the lock before the marker is written to disk.
          std::unique_lock lock(mu_);
          missing_.insert(key);
        }
        // The marker keeps the answer for later runs, for as long as the
        // cell's files stay in the cache folder.
        if (language_file) {
          utils::Error err = internal::CreateDirectory(directory_ / cell);
          if (!err) err = internal::StoreFile(missingMarker(cell, lang), "");
          // Losing the marker is not an error for the caller, since missing_ already holds the key
          // for the life of this service.
          if (err) log_.Warn("could not remember a missing geo names file", {{"geohash", cell}, {"error", err}});
        }
      }
      return utils::Unexpected(bytes.error());
    }
    auto decoded = decode(*bytes);
    if (!decoded && on_disk) {
      // A damaged cached file would fail every later lookup: fetch it again.
      log_.Warn("cached geo names data is damaged, fetching it again", {{"geohash", cell}, {"lang", lang}});
      bytes = fetchRawData(ctx, cell, lang, true);
      if (!bytes) return utils::Unexpected(bytes.error());
      decoded = decode(*bytes);
    }
    if (!decoded) return utils::Unexpected(decoded.error());
    // The map is const once shared, so callers can go on reading it without the lock after this
    // function returns.
    auto map = std::make_shared<const Map>(std::move(*decoded));
    std::unique_lock lock(mu_);
    cache[key] = map;
    return map;
  });
}

utils::Result<NativeValuesMap> NameRetrieverService::decodeNative(std::string_view bytes) const {
  auto decoded = nativeCodec_.Decode(bytes);
  if (!decoded) return utils::Unexpected(decoded.error());
  NativeValuesMap map;
  for (const auto& [lang, list] : *decoded) map[lang] = ToMap<LanguageValuesMap>(list);
  return map;
}

utils::Result<LanguageValuesMap> NameRetrieverService::decodeLanguage(std::string_view bytes) const {
  auto decoded = codec_.Decode(bytes);
  if (!decoded) return utils::Unexpected(decoded.error());
  return ToMap<LanguageValuesMap>(*decoded);
}

// Unlike cachedNames this neither merges concurrent calls nor reports why it failed: every
// obstacle becomes null.
template <typename Map, typename Decode>
std::shared_ptr<const Map> NameRetrieverService::localNames(
    const std::string& cell, const std::string& lang, std::unordered_map<std::string, std::shared_ptr<const Map>>& cache,
    Decode decode) {
  const std::string key = cell + lang;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::error_code ec;
  const auto path = filePath(cell, lang);
  if (!std::filesystem::exists(path, ec)) return nullptr;
  auto bytes = internal::ReadFile(path);
  if (!bytes) return nullptr;
  auto decoded = decode(*bytes);
  // A damaged file is fetched again, which only a masking round may do.
  if (!decoded) return nullptr;
  auto map = std::make_shared<const Map>(std::move(*decoded));
  std::unique_lock lock(mu_);
  // Two threads may decode the same file at once. emplace keeps whichever map came first, and both
  // return that one.
  auto [it, added] = cache.emplace(key, map);
  return it->second;
}

utils::Result<std::shared_ptr<const NativeValuesMap>> NameRetrieverService::nativeNames(const utils::ContextPtr& ctx,
                                                                                        const std::string& cell) {
  return cachedNames<NativeValuesMap>(ctx, cell, kNative, nativeCache_, nativeFlights_,
                                      [this](std::string_view bytes) { return decodeNative(bytes); });
}

utils::Result<std::shared_ptr<const LanguageValuesMap>> NameRetrieverService::languageNames(
    const utils::ContextPtr& ctx, const std::string& cell, const std::string& lang) {
  // A code that can't name a file (the platform's text for an unknown
  // locale, "C") has no names file, like a language the storage lacks.
  if (!IsValidLanguageCode(lang)) return utils::Unexpected(kErrLanguageDoesNotExist);
  return cachedNames<LanguageValuesMap>(ctx, cell, lang, languageCache_, languageFlights_,
                                        [this](std::string_view bytes) { return decodeLanguage(bytes); });
}

// Order of the result: the user's language, the country's other languages, then defaults not yet
// listed. For an "en" user and country "DE", where English has its own file, Germany gives
// "Germany" (en, not primary), "Deutschland" (de, primary) and "BRD" (de); the default "Germany"
// is dropped as already present.
utils::Result<std::vector<NameEntry>> NameRetrieverService::GetNames(const utils::ContextPtr& ctx,
                                                                     const std::string& cell,
                                                                     const std::string& language, int64_t id,
                                                                     const std::optional<std::string>& country_code) {
  // The cell goes into a file name and an address; the language only where
  // its own file is read.
  if (!IsGeoHash(cell)) return utils::Unexpected(utils::NewError(fmt::format("invalid geohash \"{}\"", cell)));
  auto native = nativeNames(ctx, cell);
  // Without the native file there is no answer, so even its 404 fails the call, while a missing
  // language file is merely skipped below.
  if (!native) return utils::Unexpected(native.error());
  // nat and the pointers taken from it point into the shared map, so native has to stay alive
  // until the end.
  const NativeValuesMap& nat = **native;

  auto names_of = [id](const LanguageValuesMap& m) -> const std::vector<std::string>* {
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
  };
  const std::vector<std::string>* defaults = nullptr;
  if (auto it = nat.find(""); it != nat.end()) defaults = names_of(it->second);

  std::vector<NameEntry> result;
  // True until the first name from the native file is added, whether by the user's language, a
  // country language or the defaults. Names from a language file leave it untouched, which is how
  // at most one entry becomes primary.
  bool primary = true;
  // The empty code holds the default names, never a user's language.
  if (auto it = language.empty() ? nat.end() : nat.find(language); it != nat.end()) {
    // The branch depends on the language, not the place: if the native file has the language but
    // not this id, the language file is still not requested. NameDataInCache relies on that.
    if (const auto* names = names_of(it->second)) {
      for (const auto& n : *names) {
        result.push_back(NameEntry{n, language, primary});
        primary = false;
      }
    }
  } else {
    auto lang_names = languageNames(ctx, cell, language);
    if (!lang_names) {
      // Any other failure is returned, so a temporary outage doesn't pass for a place without
      // names in this language.
      if (!utils::Is(lang_names.error(), kErrLanguageDoesNotExist)) return utils::Unexpected(lang_names.error());
      log_.Warn("Language package does not exist, skipping", {{"lang", language}});
    } else if (const auto* names = names_of(**lang_names)) {
      for (const auto& n : *names) result.push_back(NameEntry{n, language, false});
    }
  }

  if (country_code) {
    if (auto c = countryData_.find(*country_code); c != countryData_.end()) {
      // The table's order decides which language gets the primary name. For "CH" (de, fr, it, rm)
      // and a user whose language has its own file, that is the first German name if the place has
      // one.
      for (const auto& lang : c->second.langs) {
        // Its names, if the native file has them, were added above and would appear twice.
        if (lang == language) continue;
        auto it = nat.find(lang);
        if (it == nat.end()) continue;
        const auto* names = names_of(it->second);
        if (!names) continue;
        for (const auto& n : *names) {
          result.push_back(NameEntry{n, lang, primary});
          primary = false;
        }
      }
    }
  }

  if (defaults) {
    for (const auto& n : *defaults) {
      bool present = false;
      for (const auto& e : result) {
        // Compares the name alone, whatever its language. As result grows inside the loop, a
        // default listed twice is also added once.
        if (e.Name == n) {
          present = true;
          break;
        }
      }
      if (present) continue;
      result.push_back(NameEntry{n, "", primary});
      primary = false;
    }
  }
  return result;
}

int64_t NameRetrieverService::CountryIsoCodeToGeoNameId(const std::string& code) {
  auto it = countryData_.find(code);
  return it == countryData_.end() ? 0 : it->second.geoNamesId;
}

// True also covers answers that are failures or gaps: with the native file known to be missing,
// GetNames returns its error without a request.
bool NameRetrieverService::NameDataInCache(const std::string& cell, const std::string& language) {
  if (!IsGeoHash(cell)) return false;
  // Exactly the files GetNames reads, in its order: a file left out here
  // would be fetched later without the masking round that hides the cell.
  if (knownMissing(cell + kNative)) return true;
  auto native = localNames<NativeValuesMap>(cell, kNative, nativeCache_,
                                            [this](std::string_view bytes) { return decodeNative(bytes); });
  if (!native) return false;
  // Mirrors the branch in GetNames: the empty code must not match the default names stored under
  // "".
  if (!language.empty() && native->contains(language)) return true;
  // For a code that can't name a file, languageNames gives up before any request, so there is
  // nothing left to fetch.
  if (!IsValidLanguageCode(language) || knownMissing(cell + language)) return true;
  std::error_code ec;
  if (std::filesystem::exists(missingMarker(cell, language), ec)) return true;
  return localNames<LanguageValuesMap>(cell, language, languageCache_,
                                       [this](std::string_view bytes) { return decodeLanguage(bytes); }) != nullptr;
}

}  // namespace vantorelm::geocoding
