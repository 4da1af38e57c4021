// Reading and writing the service's record identifier, and the times it holds.
//
// An `ID` (id.h) packs, from the most significant bit down: a sign bit, 44 bits of
// milliseconds since the service epoch (1900-01-01T00:00:00Z), an 8-bit node number
// and an 11-bit sequence. In JSON it is a string of its signed decimal digits; in
// paths and queries its bare digits. Used by every record of the REST API and by
// the sync engine. Pure functions, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/api/id.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// 1900-01-01T00:00:00Z, from which IDs, media time stamps and the metadata
// message count.
const utils::Time& ServiceEpoch();

// The JSON text of an ID: its signed decimal digits in quotes ("42" with quotes).
std::string MarshalIdJson(ID id);
// The inverse: a JSON string of signed decimal digits or a bare JSON integer.
// null, an empty string, blanks or any other character fail with "invalid ID ...".
utils::Result<ID> UnmarshalIdJson(std::string_view json);
// The decimal digits of the value read as an unsigned 64-bit number (the same
// as the signed digits for every identifier the service issues).
std::string IdString(ID id);
// The same text, as an optional value that is always present.
std::optional<std::string> IdStringPtr(ID id);
// The creation time the identifier carries, in UTC.
utils::Time IdTime(ID id);
// The node number, (id >> 11) & 0xFF.
int IdNode(ID id);

}  // namespace vantorelm::api
