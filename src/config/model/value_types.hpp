#pragma once
// Value types of configuration fields that the standard library does not provide.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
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

// An optional value kept on the heap: what `std::optional<T>` is to readers, writers and callers,
// in the size of one pointer. A record whose large blocks are rarely all present (an action holds
// one kind of step among many) holds them this way, so it is as large as what it holds. Copies are
// deep.
template <class T>
class HeapOptional {
  template <class U>
  static constexpr bool takes_value =
      std::is_constructible_v<T, U&&> &&
      !std::is_same_v<std::remove_cvref_t<U>, HeapOptional> &&
      !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
      !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

 public:
  using value_type = T;

  constexpr HeapOptional() noexcept = default;
  constexpr HeapOptional(std::nullopt_t) noexcept {}  // NOLINT: converts like std::optional
  template <class U = T>
    requires takes_value<U>
  HeapOptional(U&& value) : p_(new T(std::forward<U>(value))) {}  // NOLINT
  HeapOptional(const std::optional<T>& value) : p_(value ? new T(*value) : nullptr) {}  // NOLINT
  HeapOptional(std::optional<T>&& value)  // NOLINT
      : p_(value ? new T(std::move(*value)) : nullptr) {}
  HeapOptional(const HeapOptional& other) : p_(other.p_ ? new T(*other.p_) : nullptr) {}
  HeapOptional(HeapOptional&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~HeapOptional() { delete p_; }

  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) *this = HeapOptional(other);
    return *this;
  }
  HeapOptional& operator=(HeapOptional&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  HeapOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <class U = T>
    requires takes_value<U>
  HeapOptional& operator=(U&& value) {
    if (p_) {
      *p_ = std::forward<U>(value);
    } else {
      p_ = new T(std::forward<U>(value));
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    p_ = new T(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { delete std::exchange(p_, nullptr); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T& value() & {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const& {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.p_; }
  template <class U>
    requires(!std::is_same_v<U, HeapOptional> && !std::is_same_v<U, std::nullopt_t>)
  friend bool operator==(const HeapOptional& a, const U& value) {
    return a.p_ && *a.p_ == value;
  }

 private:
  T* p_ = nullptr;
};

// A map from user-chosen names to values; its order of entries is not defined.
template <class T>
using NameMap = std::unordered_map<std::string, T>;

}  // namespace corvane::config
