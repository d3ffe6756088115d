// Result<T>: what an operation that gives a value and can fail returns: the value, or the Error
// that says why there is none (error.h). Never both, never neither.
//
// It is the one shape for such operations outside the parsers (CONTRIBUTING.md, "Failures"), in
// place of an Error beside an out-parameter that a failure leaves half-set, or a struct of its
// own that carries an Error among its fields. A caller looks at Ok() first; the value of a failed
// Result, and the failure of a good one, are not there to take:
//
//   utils::Result<Listener> opened = Open(address);
//   if (!opened.Ok()) return utils::Error::Wrap("serve: ...", opened.Failure());
//   use(*opened);
//
// It has no conversion to bool, on purpose: an Error is true when it failed, and a Result that was
// true when it succeeded would read the other way round beside it.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "utils/error.h"

namespace qor::utils {

template <typename T>
class [[nodiscard]] Result {
 public:
  // A result that holds `value`; implicit, so that `return value;` reads naturally.
  Result(T value) : value_(std::move(value)) {}
  // A failed result; `failure` must be a failed Error. Implicit, so that `return err;` does.
  Result(Error failure) : failure_(std::move(failure)) { assert(!failure_.Ok()); }

  bool Ok() const noexcept { return value_.has_value(); }
  // Why there is no value; empty when there is one.
  const Error& Failure() const noexcept { return failure_; }

  // The value; only when Ok().
  T& Value() & noexcept { return *value_; }
  const T& Value() const& noexcept { return *value_; }
  T&& Value() && noexcept { return *std::move(value_); }
  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return *std::move(value_); }
  T* operator->() noexcept { return &*value_; }
  const T* operator->() const noexcept { return &*value_; }

 private:
  std::optional<T> value_;
  Error failure_;
};

}  // namespace qor::utils
