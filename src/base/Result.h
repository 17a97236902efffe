#pragma once

#include <utility>
#include <variant>

#include "base/Error.h"
#include "base/Exception.h"

namespace portico::base {

// The outcome of a fallible call: a value or an Error. Check ok() before value().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    PORTICO_CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    PORTICO_CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    PORTICO_CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    PORTICO_CHECK(!ok());
    return std::get<1>(v_);
  }
  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}
  static Result success() { return Result(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    PORTICO_CHECK(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace portico::base

#define PORTICO_TRY_CONCAT_INNER(a, b) a##b
#define PORTICO_TRY_CONCAT(a, b) PORTICO_TRY_CONCAT_INNER(a, b)

// Evaluates `expression` (a Result or a Status) and, when it failed, returns its error from the
// enclosing function, which returns a Result or a Status:
//   PORTICO_TRY(file.write(bytes));
#define PORTICO_TRY(expression)                                        \
  do {                                                                 \
    auto&& portico_try_result_ = (expression);                         \
    if (!portico_try_result_.ok()) return portico_try_result_.error(); \
  } while (false)

// Evaluates `expression` (a Result<T>); when it failed, returns its error from the enclosing
// function (as PORTICO_TRY), else moves its value into `target`, a declaration or an lvalue:
//   PORTICO_TRY_ASSIGN(std::shared_ptr<Bundle> bundle, Bundle::create(path));
#define PORTICO_TRY_ASSIGN(target, expression) \
  PORTICO_TRY_ASSIGN_IMPL(PORTICO_TRY_CONCAT(portico_try_value_, __LINE__), target, expression)
#define PORTICO_TRY_ASSIGN_IMPL(result, target, expression) \
  auto result = (expression);                               \
  if (!result.ok()) return result.error();                  \
  target = std::move(result).value()
