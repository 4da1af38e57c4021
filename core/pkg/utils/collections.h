// Small list and dictionary helpers used across the core. Header-only
// templates without state; they are as thread-safe as the containers given.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// f applied to every element, in order.
template <typename T, typename F>
auto Map(const std::vector<T>& in, F&& f) -> std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(in.size());
  for (const T& v : in) out.push_back(f(v));
  return out;
}

// Like Map with an f returning Result<U>; stops at the first failure and
// returns it without a list.
template <typename T, typename F>
auto MapError(const std::vector<T>& in, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, const T&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const T&>::value_type> out;
  out.reserve(in.size());
  for (const T& v : in) {
    auto r = f(v);
    if (!r) return Unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The same keys with each value passed through f.
template <typename K, typename V, typename F>
auto MapMap(const std::map<K, V>& in, F&& f) -> std::map<K, std::decay_t<std::invoke_result_t<F&, const V&>>> {
  std::map<K, std::decay_t<std::invoke_result_t<F&, const V&>>> out;
  for (const auto& [k, v] : in) out.emplace(k, f(v));
  return out;
}
template <typename K, typename V, typename F>
auto MapMap(const std::unordered_map<K, V>& in, F&& f)
    -> std::unordered_map<K, std::decay_t<std::invoke_result_t<F&, const V&>>> {
  std::unordered_map<K, std::decay_t<std::invoke_result_t<F&, const V&>>> out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.emplace(k, f(v));
  return out;
}

// The values of a dictionary, in the dictionary's iteration order.
template <typename M>
auto MapToSlice(const M& in) -> std::vector<typename M::mapped_type> {
  std::vector<typename M::mapped_type> out;
  out.reserve(in.size());
  for (const auto& kv : in) out.push_back(kv.second);
  return out;
}

// The last element, or nullopt for an empty list.
template <typename T>
std::optional<T> Last(const std::vector<T>& in) {
  if (in.empty()) return std::nullopt;
  return in.back();
}

// Elements [start, start + size) cut at the end; empty when start is at or
// beyond the end.
template <typename T>
std::vector<T> SliceWindow(const std::vector<T>& in, size_t start, size_t size) {
  if (start >= in.size()) return {};
  size_t end = in.size() - start < size ? in.size() : start + size;
  return std::vector<T>(in.begin() + static_cast<std::ptrdiff_t>(start), in.begin() + static_cast<std::ptrdiff_t>(end));
}

// Closes every value (objects or pointers with a Close() method), ignoring
// failures and absent pointers.
template <typename M>
void CloseAllMap(M& readers) {
  for (auto& kv : readers) {
    auto& r = kv.second;
    if constexpr (requires { r->Close(); }) {
      if (r) (void)r->Close();
    } else {
      (void)r.Close();
    }
  }
}

// base^exponent by repeated multiplication; 1 for an exponent of 0 or less.
template <typename T>
T IntPow(T base, int exponent) {
  T result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

}  // namespace vantorelm::utils
