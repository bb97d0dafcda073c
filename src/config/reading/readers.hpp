#pragma once
// Readers of the value kinds that configuration fields hold: texts, booleans, integers of a fixed
// width, floats, optional values, lists, maps keyed by name, free JSON values and skipped values.
// `read_value(d, out)` picks the reader for the type of `out`; records, word enumerations and
// choices add their own `ValueReader` specialisations (record.hpp, choice.hpp).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/reading/deserializer.hpp"
#include "config/model/value_types.hpp"

namespace corvane::config {

template <class T>
struct ValueReader;  // static Status read(Deserializer&, T&); static std::string expecting();

template <class T>
Status read_value(Deserializer& d, T& out) {
  return ValueReader<T>::read(d, out);
}

Status read_string(Deserializer& d, std::string& out);
// A member name of a free-form JSON value: a text, named "a string key" in messages.
Status read_map_key(Deserializer& d, std::string& out);
Status read_bool(Deserializer& d, bool& out);
// An optional boolean of a connector step's settings (`only_new`, `sftp`, ...): from YAML text
// only a plain `true` or `false` in any letter case, `yes`, `on`, `no`, `off`, `y` and `n` only
// under `!!bool`; a plain `yes` there is text and refused. Every other source as read_bool.
Status read_true_false(Deserializer& d, std::optional<bool>& out);
Status read_f64(Deserializer& d, double& out);
Status read_json_value(Deserializer& d, boost::json::value& out);
// Reads any value and drops it.
Status skip_value(Deserializer& d);
// An integer in [min, max] (signed) or [0, max] (unsigned), named `width` in messages.
Status read_signed(Deserializer& d, std::string_view width, std::int64_t min, std::int64_t max,
                   std::int64_t& out);
Status read_unsigned(Deserializer& d, std::string_view width, std::uint64_t max, std::uint64_t& out);

template <>
struct ValueReader<std::string> {
  static Status read(Deserializer& d, std::string& out) { return read_string(d, out); }
};

template <>
struct ValueReader<bool> {
  static Status read(Deserializer& d, bool& out) { return read_bool(d, out); }
};

template <>
struct ValueReader<double> {
  static Status read(Deserializer& d, double& out) { return read_f64(d, out); }
};

template <>
struct ValueReader<boost::json::value> {
  static Status read(Deserializer& d, boost::json::value& out) { return read_json_value(d, out); }
};

template <class T>
constexpr std::string_view integer_width() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueReader<T> {
  static Status read(Deserializer& d, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto st = read_signed(d, integer_width<T>(), std::numeric_limits<T>::min(),
                            std::numeric_limits<T>::max(), v);
      if (st) out = static_cast<T>(v);
      return st;
    } else {
      std::uint64_t v = 0;
      auto st = read_unsigned(d, integer_width<T>(), std::numeric_limits<T>::max(), v);
      if (st) out = static_cast<T>(v);
      return st;
    }
  }
};

template <>
struct ValueReader<Usize> {
  static Status read(Deserializer& d, Usize& out) {
    return read_unsigned(d, "usize", std::numeric_limits<std::uint64_t>::max(), out.value);
  }
};

namespace detail {

// Visits an optional value: null (in the source's sense) gives none, anything else the inner reader.
// The visitors below hold their callables by value: a visitor outlives the expression it was built in.
template <class F>
class OptionVisitor final : public Visitor {
 public:
  explicit OptionVisitor(F inner) : inner_(std::move(inner)) {}
  std::string expecting() const override { return "option"; }
  Status visit_none() override { return {}; }
  Status visit_unit() override { return {}; }
  Status visit_some(Deserializer& d) override {
    present = true;
    return inner_(d);
  }
  bool present = false;

 private:
  F inner_;
};

template <class F>
class SeqVisitor final : public Visitor {
 public:
  explicit SeqVisitor(F body) : body_(std::move(body)) {}
  std::string expecting() const override { return "a sequence"; }
  Status visit_seq(SeqAccess& seq) override { return body_(seq); }

 private:
  F body_;
};

template <class F>
class MapVisitor final : public Visitor {
 public:
  explicit MapVisitor(F body) : body_(std::move(body)) {}
  std::string expecting() const override { return "a map"; }
  Status visit_map(MapAccess& map) override { return body_(map); }

 private:
  F body_;
};

// Lists and maps reserve room for at most this many bytes of elements up front, whatever length
// the source announces.
inline constexpr std::size_t kReserveBytes = 1 << 20;

}  // namespace detail

template <class T>
struct ValueReader<std::optional<T>> {
  static Status read(Deserializer& d, std::optional<T>& out) {
    T value{};
    detail::OptionVisitor v([&](Deserializer& inner) { return read_value(inner, value); });
    auto st = d.read_option(v);
    if (!st) return st;
    if (v.present) {
      out = std::move(value);
    } else {
      out.reset();
    }
    return {};
  }
};

template <class T>
struct ValueReader<HeapOptional<T>> {
  static Status read(Deserializer& d, HeapOptional<T>& out) {
    HeapOptional<T> value;
    detail::OptionVisitor v([&](Deserializer& inner) { return read_value(inner, value.emplace()); });
    auto st = d.read_option(v);
    if (!st) return st;
    if (v.present) {
      out = std::move(value);
    } else {
      out.reset();
    }
    return {};
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static Status read(Deserializer& d, std::vector<T>& out) {
    out.clear();
    detail::SeqVisitor v([&](SeqAccess& seq) -> Status {
      if (auto hint = seq.size_hint()) {
        out.reserve(std::min(*hint, std::max<std::size_t>(1, detail::kReserveBytes / sizeof(T))));
      }
      for (;;) {
        T element{};
        auto more = seq.next_element([&](Deserializer& e) { return read_value(e, element); });
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        out.push_back(std::move(element));
      }
    });
    return d.read_seq(v);
  }
};

template <class T>
struct ValueReader<Box<T>> {
  static Status read(Deserializer& d, Box<T>& out) { return read_value(d, *out); }
};

// A value shared read-only between owners (the interfaces of a configuration).
template <class T>
struct ValueReader<std::shared_ptr<const T>> {
  static Status read(Deserializer& d, std::shared_ptr<const T>& out) {
    auto value = std::make_shared<T>();
    if (auto st = read_value(d, *value); !st) return st;
    out = std::move(value);
    return {};
  }
};

// Maps keyed by name: keys are texts, a later entry with the same name replaces the earlier one.
template <class T>
struct ValueReader<std::unordered_map<std::string, T>> {
  static Status read(Deserializer& d, std::unordered_map<std::string, T>& out) {
    out.clear();
    detail::MapVisitor v([&](MapAccess& map) -> Status {
      for (;;) {
        std::string key;
        auto more = map.next_key([&](Deserializer& k) { return read_string(k, key); });
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        T value{};
        if (auto st = map.next_value([&](Deserializer& e) { return read_value(e, value); }); !st) {
          return st;
        }
        out.insert_or_assign(std::move(key), std::move(value));
      }
    });
    return d.read_map(v);
  }
};

}  // namespace corvane::config
