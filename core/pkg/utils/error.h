// Error values shared by every package of the core.
//
// An `Error` is a small immutable value: a message, an optional cause and an
// optional typed detail (an HTTP status, an SQLite code, ...). An empty Error
// means success. Each layer wraps the failure it got with a short description of
// its own step (`Errorf("error setting sha1: {}", err)` gives
// "error setting sha1: <cause>") and callers can still ask what kind of failure
// it was: `Is(err, kErrNoRows)` walks the cause chain for a sentinel,
// `As<RestClientError>(err)` finds a typed detail. Errors are safe to copy and to
// share between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace vantorelm::utils {

class Error {
 public:
  // The empty value: success.
  Error() = default;

  // A new failure with only a message.
  explicit Error(std::string message);

  // A failure that wraps `cause`; `message` is the full text of this layer.
  Error(std::string message, Error cause);

  // A failure carrying a typed detail that `As<T>` finds later.
  template <typename T>
  static Error WithDetail(std::string message, T detail, Error cause = {}) {
    Error e(std::move(message), std::move(cause));
    auto rep = std::const_pointer_cast<Rep>(e.rep_);
    rep->detail = std::make_shared<const T>(std::move(detail));
    rep->detail_type = std::type_index(typeid(T));
    return e;
  }

  // A distinct sentinel: two sentinels with the same text are still different.
  static Error Sentinel(std::string message);

  // Several failures joined into one: its text is theirs, one per line; `Is` and
  // `As` look into each. Empty errors are dropped; none left gives success.
  static Error Join(std::vector<Error> errors);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, cause included ("" for success).
  const std::string& message() const;
  // The wrapped failure (empty when there is none).
  Error cause() const;
  // The joined failures (empty unless made by Join).
  const std::vector<Error>& joined() const;

  // Same failure object (not just the same text).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  template <typename T>
  const T* Detail() const {
    if (rep_ && rep_->detail && rep_->detail_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(rep_->detail.get());
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::vector<Error> joined;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failure of a Result as an Error value (empty on success).
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// True when `err` or any failure it wraps is `target` (the same object).
bool Is(const Error& err, const Error& target);

// The first typed detail of type T along the cause chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* d = err.Detail<T>()) return d;
  for (const Error& j : err.joined()) {
    if (const T* d = As<T>(j)) return d;
  }
  return As<T>(err.cause());
}

// Plain new failure; the text is taken as it is, never as a format string.
Error NewError(std::string message);

// Sentinels shared across packages.
extern const Error kErrNoRows;            // a query that must return one row found none
extern const Error kErrCanceled;          // the context was cancelled
extern const Error kErrDeadlineExceeded;  // the context's deadline passed
extern const Error kErrNotFound;          // a file or entry does not exist
extern const Error kErrUnsupported;       // the operation is not available here

namespace internal {
template <typename... Args>
Error FindCause(const Args&... args) {
  Error cause;
  auto pick = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!cause && a) cause = a;
    }
  };
  (pick(args), ...);
  return cause;
}
}  // namespace internal

// Wraps: the first non-empty Error among the arguments becomes the cause.
// The format string must be a literal (checked at compile time).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause = internal::FindCause(args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return Error(std::move(text), std::move(cause));
}

}  // namespace vantorelm::utils

template <>
struct fmt::formatter<vantorelm::utils::Error> : fmt::formatter<std::string_view> {
  auto format(const vantorelm::utils::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
