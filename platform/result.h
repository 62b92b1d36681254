// Errors as values. Used wherever a failure must cross a thread or a C
// boundary; nothing in the program throws across those.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv {

struct Error {
  std::string message;
};

// A value or an error of type E.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E e) : err_(std::move(e)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return err_; }

 private:
  E err_{};
  bool ok_ = true;
};

// The common case: the error is a text for the user or for the log.
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
  Result() requires std::is_void_v<T> = default;

  static Result fail(std::string message) { return Result(Error{std::move(message)}); }
  static Result success() requires std::is_void_v<T> { return Result(); }

  const std::string& error() const { return Expected<T, Error>::error().message; }
};

}  // namespace orv
