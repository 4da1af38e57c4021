// Reading one JSON value from a file into a record (the JSON sidecars of
// exports). The record type provides nlohmann-json's `from_json`. Stateless,
// safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

namespace internal {
// Opens the file and reads the first JSON value at its start; text after that
// value is not looked at.
Result<nlohmann::json> ReadJsonValue(const std::filesystem::path& path);
}  // namespace internal

// Decodes the file's first JSON value into `target`. Fails with the open
// failure ("open <path>: ...", kErrNotFound for a missing file), or
// "decode <path>: <reason>".
template <typename T>
Error ParseJsonFromFile(const std::filesystem::path& path, T& target) {
  auto value = internal::ReadJsonValue(path);
  if (!value) return value.error();
  try {
    value->get_to(target);
  } catch (const std::exception& e) {
    return Errorf("decode {}: {}", path.string(), e.what());
  }
  return {};
}

}  // namespace vantorelm::utils
