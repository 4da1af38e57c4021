// Recovery of faults on background threads and front-end entry points.
//
// Every thread the core starts (guards, task runners, debouncers, pools, HTTP
// handlers) runs its work through `RunRecovered`: a C++ exception that escapes
// the work is stopped there, logged at error level as
// "💥💥💥 recovering from panic" with the attribute `err` through the
// process-wide logger, and the stack is written to standard error; the thread
// then ends normally instead of calling std::terminate. Safe for concurrent use.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vantorelm::utils {

// The text of a caught fault: `what()` for standard exceptions, a placeholder
// for anything else. An empty pointer gives "".
std::string FaultText(const std::exception_ptr& fault);

// Logs a caught fault and writes the current stack to standard error. Does
// nothing for an empty pointer (no fault happened).
void RecoverFunction(const std::exception_ptr& fault);

// Runs `fn`; a fault is handed to RecoverFunction. True when `fn` returned
// normally. When `fault_text` is given it receives the fault's text.
bool RunRecovered(const std::function<void()>& fn, std::string* fault_text = nullptr);

// Runs `fn` and returns its value; on a fault logs it and returns nullopt, so an
// entry point can answer with its empty result.
template <typename F>
auto RunRecoveredValue(F&& fn) -> std::optional<std::invoke_result_t<F>> {
  std::optional<std::invoke_result_t<F>> out;
  RunRecovered([&] { out.emplace(std::forward<F>(fn)()); });
  return out;
}

}  // namespace vantorelm::utils
