// The host platform's log, as the core's log handler sees it.
//
// The core hands every structured-log record at or above the process's minimum
// level to the platform's `Logger` as one level plus one line of text (message
// and attributes already rendered). Hosts decide where it goes: the desktop
// platform prints it, mobile hosts pass it to their own log. Implementations
// must accept calls from any thread at any time and never fail.
#pragma once

#include <string_view>

namespace vantorelm::platform {

class Logger {
 public:
  virtual ~Logger() = default;
  // `level` is the structured logger's: -4 debug, 0 info, 4 warn, 8 error (others
  // may occur). `text` is the message followed by its attributes.
  virtual void Log(int level, std::string_view text) = 0;
};

}  // namespace vantorelm::platform
