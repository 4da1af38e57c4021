/*
 * Turns an escaped exception into text, an error record and a stack trace on standard error,
 * leaving the caller with a plain true or false.
 */
#include "core/pkg/utils/recover.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>

#include "core/pkg/utils/slog.h"

namespace vantorelm::utils {

std::string FaultText(const std::exception_ptr& fault) {
  if (!fault) return "";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A char pointer can be thrown as null, and building a std::string from null is undefined
    // behaviour.
    return s ? s : "";
  } catch (...) {
    return "unknown fault";
  }
}

void RecoverFunction(const std::exception_ptr& fault) {
  if (!fault) return;
  // Logging itself must not fault out of a recovery step.
  try {
    DefaultLogger().Error("💥💥💥 recovering from panic", {{"err", FaultText(fault)}});
  } catch (...) {
  }
  void* frames[64];
  int n = backtrace(frames, 64);
  static const char kHeader[] = "stack trace of the recovered fault:\n";
  (void)!write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1);
  // Writes straight to the descriptor without calling malloc, so the trace doesn't depend on a
  // working heap.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

bool RunRecovered(const std::function<void()>& fn, std::string* fault_text) {
  try {
    fn();
    return true;
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    if (fault_text) *fault_text = FaultText(fault);
    RecoverFunction(fault);
    return false;
  }
}

}  // namespace vantorelm::utils
