#pragma once
// Value types of configuration fields that the standard library does not provide.

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <unordered_map>

namespace corvane::config {

// A 64-bit count named "usize" in messages (row counts and positions).
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

// A value held on the heap, for records that contain themselves (an action's nested actions, a
// schema field's own test). Copies are deep; a Box always holds a value. The value is deleted through
// a function chosen where it was made, so a Box may be declared and destroyed where T is incomplete.
template <class T>
class Box {
 public:
  Box() : p_(new T()), delete_(&destroy) {}
  Box(T value) : p_(new T(std::move(value))), delete_(&destroy) {}  // NOLINT: converts like the value
  Box(const Box& other) : p_(new T(*other.p_)), delete_(&destroy) {}
  Box(Box&& other) noexcept : p_(std::exchange(other.p_, nullptr)), delete_(other.delete_) {}
  Box& operator=(const Box& other) {
    if (this != &other) *this = Box(other);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    std::swap(p_, other.p_);
    std::swap(delete_, other.delete_);
    return *this;
  }
  ~Box() {
    if (p_) delete_(p_);
  }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  static void destroy(T* p) { delete p; }

  T* p_;
  void (*delete_)(T*);
};

// A map from user-chosen names to values; its order of entries is not defined.
template <class T>
using NameMap = std::unordered_map<std::string, T>;

}  // namespace corvane::config
