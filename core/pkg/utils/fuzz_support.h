// Shared pieces of the libFuzzer targets (the *_fuzz.cpp files, built only with
// VANTORELM_BUILD_FUZZERS): logging that formats every record, as a real run
// would, and then drops it, and one private scratch folder per process.
// Header-only; nothing the program ships includes it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/pkg/utils/slog.h"

namespace vantorelm::utils::fuzz {

// Formats records at every level (the formatting of outside text is part of
// what is fuzzed) and writes nothing, so the fuzzer's output stays short.
class FormatAndDropLogHandler : public LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const LogRecord& record) override { (void)TextLogHandler::Format(record, true); }
};

inline void QuietLogs() { SetDefaultLogger(std::make_shared<FormatAndDropLogHandler>()); }

// A folder below $TMPDIR (else /tmp) made on first use and removed when the
// process exits normally.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorelm-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace vantorelm::utils::fuzz
