// Store outcomes as service results: a store error becomes its own display text.
#pragma once

#include <utility>

#include "lib/result.hpp"

namespace tavren {

template <class T, class E>
Result<T> as_service_result(Result<T, E> result) {
  if (!result) return Error(result.error());
  return std::move(result).value();
}

template <class E>
Result<void> as_service_result(const Result<void, E>& result) {
  if (!result) return Error(result.error());
  return {};
}

}  // namespace tavren
