/*
 * Each setter stores one value and reprints the whole line, so a new figure appears beside the
 * last known others.
 */
#include "cli/cmd/bar.h"

#include <fmt/format.h>

#include "cli/cmd/root.h"

namespace vantorelm::cli {

void TerminalProgressBar::SetTotal(int total) {
  if (quiet_) return;
  total_ = total;
  Show();
}

void TerminalProgressBar::SetFinished(int finished) {
  if (quiet_) return;
  finished_ = finished;
  Show();
}

void TerminalProgressBar::SetMessage(const std::string& message) {
  if (quiet_) return;
  message_ = message;
  Show();
}

// SetTotal(5) as the first call prints "[0/5]", the action and an empty message.
void TerminalProgressBar::Show() const {
  WriteLine(stdout, fmt::format("[{}/{}] {}: {}", finished_, total_, action_, message_));
}

}  // namespace vantorelm::cli
