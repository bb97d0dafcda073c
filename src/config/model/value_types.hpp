#pragma once
// Value types of configuration fields that the standard library does not provide.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace corvane::config {

// A 64-bit count named "usize" in messages (row counts and positions).
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

// A value held on the heap, for records that contain themselves (an action's nested actions).
// Copies are deep; a Box always holds a value.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: converts like the value
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A map from user-chosen names to values; its order of entries is not defined.
template <class T>
using NameMap = std::unordered_map<std::string, T>;

}  // namespace corvane::config
