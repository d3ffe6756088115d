// A utils::Result's value for a test, under an assertion that names the failure:
//
//   ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), worker));
//   const Listener::Accepted a = fakes::ValueOr(listener.Accept(calls), Listener::Accepted{});
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "utils/result.h"

namespace qor::fakes {

// Moves the value of `result` into `to`, or fails with the failure's message and leaves `to`.
template <typename T>
testing::AssertionResult TakeValue(utils::Result<T> result, T& to) {
  if (!result.Ok()) return testing::AssertionFailure() << result.Failure().Message();
  to = std::move(*result);
  return testing::AssertionSuccess();
}

// The value of `result`; or, failing the test with the failure's message (as an EXPECT does),
// `otherwise`.
template <typename T>
T ValueOr(utils::Result<T> result, T otherwise) {
  if (result.Ok()) return std::move(*result);
  ADD_FAILURE() << result.Failure().Message();
  return otherwise;
}

}  // namespace qor::fakes
