// Result<T, E>: a value or an error. The system's errors are finished message texts
// (`Error`); modules with richer error kinds (the store's `DbError`) use their own E
// and convert to `Error` where they meet the service.
//
//   Result<int> parse(std::string_view s);
//   Result<void> step() {
//     TAVREN_TRY_ASSIGN(auto n, parse("7"));
//     TAVREN_TRY(other_step(n));
//     return {};
//   }
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavren {

// A finished, user-facing message text.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  explicit Error(const char* text) : message(text) {}

  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::default_initializable<T>
      : state_(std::in_place_index<0>) {}
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : state_(std::in_place_index<1>, error) {}
  Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

  // Values and errors of other types that convert (a string literal into
  // std::string, a DbError into Error).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, T> &&
             !std::same_as<std::remove_cvref_t<U>, E> && std::constructible_from<T, U> &&
             !std::convertible_to<U, E>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, T> &&
             !std::same_as<std::remove_cvref_t<U>, E> && std::convertible_to<U, E> &&
             !std::constructible_from<T, U>)
  Result(U&& error) : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error) {}
  Result(E&& error) : error_(std::move(error)) {}
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, E> && std::convertible_to<U, E>)
  Result(U&& error) : error_(E(std::forward<U>(error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// Shorthand for failing with a message text.
inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace tavren

#define TAVREN_CONCAT_INNER(a, b) a##b
#define TAVREN_CONCAT(a, b) TAVREN_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define TAVREN_TRY(expr)                                         \
  do {                                                           \
    auto&& tavren_try_result_ = (expr);                          \
    if (!tavren_try_result_) return std::move(tavren_try_result_).error(); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define TAVREN_TRY_ASSIGN(lhs, expr) \
  TAVREN_TRY_ASSIGN_IMPL(TAVREN_CONCAT(tavren_try_, __LINE__), lhs, expr)
#define TAVREN_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()

// Coroutine forms of the two helpers above.
#define TAVREN_CO_TRY(expr)                                         \
  do {                                                              \
    auto&& tavren_try_result_ = (expr);                             \
    if (!tavren_try_result_) co_return std::move(tavren_try_result_).error(); \
  } while (0)
#define TAVREN_CO_TRY_ASSIGN(lhs, expr) \
  TAVREN_CO_TRY_ASSIGN_IMPL(TAVREN_CONCAT(tavren_try_, __LINE__), lhs, expr)
#define TAVREN_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) co_return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
