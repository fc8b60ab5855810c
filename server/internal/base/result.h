// Result<T>: a value or an error. Taking the value of a Result that holds an error is a bug in the
// caller; it stops the program with the error's text in every build, never reads an empty value.
#pragma once

#include <optional>
#include <utility>

#include "error.h"

namespace base {

namespace detail {
// Writes "base: value of a failed Result: <text>" to standard error and aborts.
[[noreturn]] void failed_result_access(const Error& err);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) err_ = Error::make("base: Result made from a nil error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or fallback when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  void check() const {
    if (err_) [[unlikely]]
      detail::failed_result_access(err_);
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace base
