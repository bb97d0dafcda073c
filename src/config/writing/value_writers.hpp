#pragma once
// Writers of the value kinds configuration fields hold, the counterparts of the readers in
// config/reading/readers.hpp. `write_value(s, v)` picks the writer for the type of `v`; records and
// choices add their own `ValueWriter` specialisations next to their readers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/model/value_types.hpp"
#include "config/writing/serializer.hpp"

namespace corvane::config {

template <class T>
struct ValueWriter;  // static WriteStatus write(Serializer&, const T&);

template <class T>
WriteStatus write_value(Serializer& s, const T& v) {
  return ValueWriter<T>::write(s, v);
}

template <>
struct ValueWriter<std::string> {
  static WriteStatus write(Serializer& s, const std::string& v) { return s.string(v); }
};

template <>
struct ValueWriter<bool> {
  static WriteStatus write(Serializer& s, bool v) { return s.boolean(v); }
};

template <>
struct ValueWriter<double> {
  static WriteStatus write(Serializer& s, double v) { return s.float64(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueWriter<T> {
  static WriteStatus write(Serializer& s, T v) {
    if constexpr (std::is_signed_v<T>) {
      return s.int64(v);
    } else {
      return s.uint64(v);
    }
  }
};

template <class T>
struct ValueWriter<std::optional<T>> {
  static WriteStatus write(Serializer& s, const std::optional<T>& v) {
    return v ? write_value(s, *v) : s.null();
  }
};

template <class T>
struct ValueWriter<HeapOptional<T>> {
  static WriteStatus write(Serializer& s, const HeapOptional<T>& v) {
    return v ? write_value(s, *v) : s.null();
  }
};

template <class T>
struct ValueWriter<std::vector<T>> {
  static WriteStatus write(Serializer& s, const std::vector<T>& v) {
    if (auto st = s.begin_seq(); !st) return st;
    for (const auto& e : v) {
      if (auto st = write_value(s, e); !st) return st;
    }
    return s.end_seq();
  }
};

// Maps are written in their own iteration order.
template <class T>
struct ValueWriter<std::unordered_map<std::string, T>> {
  static WriteStatus write(Serializer& s, const std::unordered_map<std::string, T>& v) {
    if (auto st = s.begin_map(); !st) return st;
    for (const auto& [k, e] : v) {
      if (auto st = s.key(k); !st) return st;
      if (auto st = write_value(s, e); !st) return st;
    }
    return s.end_map();
  }
};

template <class T>
struct ValueWriter<std::shared_ptr<const T>> {
  static WriteStatus write(Serializer& s, const std::shared_ptr<const T>& v) {
    return v ? write_value(s, *v) : s.null();
  }
};

template <>
struct ValueWriter<Usize> {
  static WriteStatus write(Serializer& s, const Usize& v) { return s.uint64(v.value); }
};

template <class T>
struct ValueWriter<Box<T>> {
  static WriteStatus write(Serializer& s, const Box<T>& v) { return write_value(s, *v); }
};

template <>
struct ValueWriter<boost::json::value> {
  static WriteStatus write(Serializer& s, const boost::json::value& v) { return write_json_value(s, v); }
};

}  // namespace corvane::config
