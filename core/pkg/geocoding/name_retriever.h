// Place names of the geodata cells: the name retriever fetches a cell's
// native names file and, when needed, the file of the user's language from
// the geodata storage, caches both beside the cell's location file and in
// memory, and combines them into one place's names with at most one primary
// name. It also answers the country table's GeoNames ids.
//
// `GetNames` runs concurrently on the index workers and in masking requests;
// the in-memory cache is guarded by its own lock, and concurrent misses of
// one file are merged into one download. A names file the storage lacks
// (404) is remembered for the run, and for a language file also by a marker
// beside the cell's files, so it is not asked for again: a bare request for
// a cell already cached would name the cell the photo was taken in. Files
// are written under a temporary name and renamed, so writers never mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pkg/geocoding/country_data.h"
#include "core/pkg/geocoding/geodata.h"
#include "core/pkg/utils/single_flight.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::geocoding {

// The storage has no names file for the language (status 404).
extern const utils::Error kErrLanguageDoesNotExist;

struct NameEntry {
  std::string Name;
  std::string Language;  // empty for the default names
  bool IsPrimaryNative = false;
  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

class NameRetriever {
 public:
  virtual ~NameRetriever() = default;
  // The names of place `id` in cell `cell` for a user of `language`, with the
  // languages of `country_code` (none: only the user's language and the
  // defaults). The id 0 only loads the cell's files.
  virtual utils::Result<std::vector<NameEntry>> GetNames(const utils::ContextPtr& ctx, const std::string& cell,
                                                         const std::string& language, int64_t id,
                                                         const std::optional<std::string>& country_code) = 0;
  // The country's GeoNames id; 0 for a code the table lacks.
  virtual int64_t CountryIsoCodeToGeoNameId(const std::string& code) = 0;
  // Whether GetNames of the cell in `language` can answer without asking
  // the storage: every names file it reads is cached (and decodes) or known
  // to be missing. The native file alone does not do for a language it
  // lacks: that language's file would still be fetched.
  virtual bool NameDataInCache(const std::string& cell, const std::string& language) = 0;
};

using LanguageValuesMap = std::unordered_map<int64_t, std::vector<std::string>>;
using NativeValuesMap = std::unordered_map<std::string, LanguageValuesMap>;

class NameRetrieverService : public NameRetriever {
 public:
  utils::Result<std::vector<NameEntry>> GetNames(const utils::ContextPtr& ctx, const std::string& cell,
                                                 const std::string& language, int64_t id,
                                                 const std::optional<std::string>& country_code) override;
  int64_t CountryIsoCodeToGeoNameId(const std::string& code) override;
  bool NameDataInCache(const std::string& cell, const std::string& language) override;

 private:
  friend utils::Result<std::unique_ptr<NameRetrieverService>> NewNameRetrieverService(
      std::filesystem::path, std::string, std::shared_ptr<utils::HttpClient>, NameCodec, MultiLangCodec,
      utils::Logger);
  NameRetrieverService() = default;

  // The bytes of "values_<lang>.pb" of `cell`, from the cache folder or the
  // storage; `fresh` skips the cached file.
  utils::Result<std::string> fetchRawData(const utils::ContextPtr& ctx, const std::string& cell,
                                          const std::string& lang, bool fresh);
  utils::Result<std::shared_ptr<const NativeValuesMap>> nativeNames(const utils::ContextPtr& ctx,
                                                                    const std::string& cell);
  utils::Result<std::shared_ptr<const LanguageValuesMap>> languageNames(const utils::ContextPtr& ctx,
                                                                        const std::string& cell,
                                                                        const std::string& lang);
  // The decoded names file of `cell` and `lang` from `cache`, else read (or
  // downloaded), decoded and stored there; a damaged cached file is
  // downloaded again. kErrLanguageDoesNotExist, without a request, for a
  // file the storage is known to lack.
  template <typename Map, typename Decode>
  utils::Result<std::shared_ptr<const Map>> cachedNames(
      const utils::ContextPtr& ctx, const std::string& cell, const std::string& lang,
      std::unordered_map<std::string, std::shared_ptr<const Map>>& cache,
      utils::SingleFlight<utils::Result<std::shared_ptr<const Map>>>& flights, Decode decode);
  // The decoded file of `cell` and `lang` from `cache`, else read from disk,
  // decoded and stored there; null when that needs the storage (not on disk,
  // unreadable or damaged).
  template <typename Map, typename Decode>
  std::shared_ptr<const Map> localNames(const std::string& cell, const std::string& lang,
                                        std::unordered_map<std::string, std::shared_ptr<const Map>>& cache,
                                        Decode decode);
  utils::Result<NativeValuesMap> decodeNative(std::string_view bytes) const;
  utils::Result<LanguageValuesMap> decodeLanguage(std::string_view bytes) const;
  std::filesystem::path filePath(const std::string& cell, const std::string& lang) const;
  // The marker of a language file the storage lacks.
  std::filesystem::path missingMarker(const std::string& cell, const std::string& lang) const;
  bool knownMissing(const std::string& key);

  std::filesystem::path directory_;
  std::string remoteBaseUrl_;
  std::shared_ptr<utils::HttpClient> client_;
  NameCodec codec_;
  MultiLangCodec nativeCodec_;
  utils::Logger log_;
  CountryData countryData_;
  // Cell + language code, or cell + "native": the decoded file.
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const NativeValuesMap>> nativeCache_;
  std::unordered_map<std::string, std::shared_ptr<const LanguageValuesMap>> languageCache_;
  // Keys of the files the storage answered with 404.
  std::unordered_set<std::string> missing_;
  utils::SingleFlight<utils::Result<std::shared_ptr<const NativeValuesMap>>> nativeFlights_;
  utils::SingleFlight<utils::Result<std::shared_ptr<const LanguageValuesMap>>> languageFlights_;
};

// Creates `directory` (0700) and parses the country table. `client` must not
// be null; `base_url` has no trailing slash.
utils::Result<std::unique_ptr<NameRetrieverService>> NewNameRetrieverService(
    std::filesystem::path directory, std::string base_url, std::shared_ptr<utils::HttpClient> client,
    NameCodec codec, MultiLangCodec native_codec, utils::Logger logger);

}  // namespace vantorelm::geocoding
