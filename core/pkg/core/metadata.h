// The texts of an item's detail panel, made from the service's metadata
// record. Stateless; safe for concurrent use.
#pragma once

#include <string>

#include "core/pkg/api/metadata.h"
#include "core/pkg/core/interface.h"
#include "core/pkg/i18n/translations.h"

namespace vantorelm::core {

// The panel of stored metadata: capture details of a photo (aperture,
// exposure, focal length, ISO) or else of a video (frame rate, duration),
// dates and times in the translations' language at the capture time's own
// offset, size, dimensions ("0x0" without them), camera and position.
MediaMetaData ConvertApiMetaData(const api::MediaMetaData& md, const i18n::Translations& translations);

// "2.0 s" from one second on, else "1/<rounded reciprocal> s" ("1/250 s").
// Only called with times above 0.
std::string formatExposure(float t);

}  // namespace vantorelm::core
