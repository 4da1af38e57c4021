// The naming rules of the library export (export.cpp): which file of D/media
// holds an item and where its links go below D/collections. Stateless, safe
// for concurrent use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::core {

// Creates the missing folders of `path` with 0755, parents first; an existing
// folder is left as it is.
utils::Error MakeDirs0755(const std::filesystem::path& path);
// Each of / \ ? % * : | " < > , ; = becomes "_".
std::string sanitizeDirName(std::string_view name);
// The last "/"-separated element of `file_name` from its last "." on (dot
// included), "" when it has no dot.
std::string exportExtension(std::string_view file_name);
// An album's full name without one leading "|||", split at every "|||", each
// part sanitised.
std::vector<std::string> collectionPathParts(std::string_view full_name);
// D/collections/parts..., created with its parents (0755) when missing. Empty
// parts and "." add no level, ".." becomes "_", so nothing leaves
// D/collections.
utils::Result<std::string> buildCollectionDirectory(const std::string& dest, const std::vector<std::string>& parts);
// The extension a live photo's paired video is exported under, from the first
// bytes of the video: ".mov" for QuickTime (also when nothing else matches),
// ".mp4", ".3gp", ".avi", ".mkv", ".webm" or ".mpg".
std::string liveVideoExtension(std::string_view head);
// folder/sanitised name when nothing lies there, else folder/<remote id>_name.
// A name that sanitises to "", "." or ".." is "_".
std::string buildFileName(const std::string& folder, std::string_view file_name, std::string_view remote_id);

}  // namespace vantorelm::core
