// The desktop platform's logger: one line per call on standard output.
//
// Each line is the platform's identifier (the name the host built the platform
// with, "cli" on the command line), a level label and the text. Safe for
// concurrent use: each line is written with one locked stdio call, so lines of
// different threads never interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/pkg/platform/logger.h"

namespace vantorelm::platform {

// The label of a level: "🪲 DEBUG", "ℹ️ INFO", "⚠️ WARNING", "🔴 ERROR"; empty
// for every other level.
std::string_view LevelLabel(int level);

class DesktopLogger : public Logger {
 public:
  // `out` must outlive the logger; by default standard output.
  explicit DesktopLogger(std::string identifier, FILE* out = stdout);
  void Log(int level, std::string_view text) override;

 private:
  std::string identifier_;
  FILE* out_;
};

}  // namespace vantorelm::platform
