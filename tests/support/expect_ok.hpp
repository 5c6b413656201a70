// Unwraps a result in a test, reporting a failure with the error's text.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "lib/result.hpp"

namespace tavren::test_support {

template <class T, class E>
T expect_ok(Result<T, E> result) {
  if (!result) ADD_FAILURE() << Error(result.error()).message;
  return std::move(result).value();
}

template <class E>
void expect_ok(const Result<void, E>& result) {
  if (!result) ADD_FAILURE() << Error(result.error()).message;
}

}  // namespace tavren::test_support
