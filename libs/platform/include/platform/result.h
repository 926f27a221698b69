// Errors are values: a fallible operation returns Result<T, E>, holding either its value or
// its error. E is usually an error type whose message() is the text the user reads.
#pragma once

#include <cassert>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vq {

// Having its own type keeps an error apart from a value at construction: in a Result<std::string,
// std::string> a plain string becomes the value, and only a Failure becomes the error.
template <class E>
struct Failure {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  // An lvalue is copied into the Failure, an rvalue is moved. Decay turns a string literal into
  // const char*, from which a Result with a std::string error then builds its own string.
  return {std::forward<E>(e)};
}

struct BadResultAccess : std::logic_error {
  using std::logic_error::logic_error;
};

// Alternative 0 is the value and 1 the error; going by index instead of by type lets T and E be
// the same type.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Failure<G>&& f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Failure<G>& f) : v_(std::in_place_index<1>, E(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  // Refers into the expiring Result, so move from it at once.
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return std::get<1>(v_); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& other) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(other)); }

 private:
  // want_value is true for value() and false for error(); asking for the side that is not there
  // throws.
  void check(bool want_value) const {
    if (ok() != want_value) throw BadResultAccess(want_value ? "Result holds an error" : "Result holds a value");
  }
  std::variant<T, E> v_;
};

// Default construction means success. e_ exists then too, so E must be default-constructible, and
// err_ alone says whether it counts.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Failure<G>&& f) : err_(true), e_(std::move(f.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Failure<G>& f) : err_(true), e_(f.error) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  void value() const { if (err_) throw BadResultAccess("Result holds an error"); }
  E& error() & { if (!err_) throw BadResultAccess("Result holds a value"); return e_; }
  const E& error() const& { if (!err_) throw BadResultAccess("Result holds a value"); return e_; }
  E&& error() && { if (!err_) throw BadResultAccess("Result holds a value"); return std::move(e_); }

 private:
  bool err_ = false;
  E e_{};
};

}  // namespace vq
