// Turning library rows into the front end's `MediaItem` records.
//
// The grid queries and the observer hub's grid and desktop events use the same
// mapping. Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "core/pkg/core/interface.h"
#include "core/pkg/db/models.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::core {

// "%02d:%02d" of whole minutes and the remaining seconds rounded half away
// from zero; minutes are not capped (7200 s reads 120:00). Negative or
// non-finite durations read 00:00.
std::string formatDuration(double seconds);

// The text of a suggestion as the search bar shows it: whole up to 20
// characters; longer ones as the 16 characters from the first word that the
// seed begins (ignoring case), else from the start.
std::string formatDescription(const std::string& seed, const std::string& description);

// Maps one row with `url` as the item's address. `account_id` is the logged-in
// account's server id (0 when none is stored: then only rows without an owner
// count as the user's). A video whose stored metadata can't be decoded fails
// with "failed to get video metadata id: <id>: <cause>". A row without a capture
// time gets empty `Timestamp` and `GridGroup`.
utils::Result<MediaItem> mapMedium(const i18n::Translations& translations, const std::string& url,
                                   int64_t account_id, const db::Medium& row);

}  // namespace vantorelm::core
