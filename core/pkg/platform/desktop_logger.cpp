/*
 * Turns one log call into one flushed line, built in full before a single fwrite so that threads
 * sharing the stream can't split it.
 */
#include "core/pkg/platform/desktop_logger.h"

#include <fmt/format.h>

namespace vantorelm::platform {

std::string_view LevelLabel(int level) {
  switch (level) {
    case -4: return "🪲 DEBUG";
    case 0: return "ℹ️ INFO";
    case 4: return "⚠️ WARNING";
    case 8: return "🔴 ERROR";
    default: return "";
  }
}

DesktopLogger::DesktopLogger(std::string identifier, FILE* out) : identifier_(std::move(identifier)), out_(out) {}

void DesktopLogger::Log(int level, std::string_view text) {
  // The text is an argument here, so braces in it stay literal.
  std::string line = fmt::format("{} {}: {}\n", identifier_, LevelLabel(level), text);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vantorelm::platform
