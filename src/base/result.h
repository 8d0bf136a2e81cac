#pragma once

#include <string>
#include <utility>
#include <variant>

namespace halvenor {

// A value or a readable error text. Failures at every boundary are results, not exceptions.
template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string error) {
    return Result(std::in_place_index<1>, std::move(error));
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

// Success or a readable error text, for operations that produce nothing.
template <>
class Result<void> {
 public:
  static Result success() { return Result(true, ""); }
  static Result failure(std::string error) { return Result(false, std::move(error)); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  Result(bool ok, std::string error) : ok_(ok), error_(std::move(error)) {}
  bool ok_;
  std::string error_;
};

}  // namespace halvenor
