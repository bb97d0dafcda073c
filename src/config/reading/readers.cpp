#include "config/reading/readers.hpp"

#include "config/reading/integer_forms.hpp"

#include <cmath>

#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"

namespace corvane::config {
namespace {

class StringVisitor final : public Visitor {
 public:
  explicit StringVisitor(std::string& out, std::string_view expecting = "a string")
      : out_(out), expecting_(expecting) {}
  std::string expecting() const override { return std::string(expecting_); }
  Status visit_str(std::string_view v) override {
    out_.assign(v);
    return {};
  }
  Status visit_bytes(std::span<const std::uint8_t> v) override {
    std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
    if (!text::is_valid_utf8(text)) return std::unexpected(invalid_value(Unexpected::bytes(), expecting()));
    out_.assign(text);
    return {};
  }

 private:
  std::string& out_;
  std::string_view expecting_;
};

class BoolVisitor final : public Visitor {
 public:
  explicit BoolVisitor(bool& out) : out_(out) {}
  std::string expecting() const override { return "a boolean"; }
  Status visit_bool(bool v) override {
    out_ = v;
    return {};
  }

 private:
  bool& out_;
};

class F64Visitor final : public Visitor {
 public:
  explicit F64Visitor(double& out) : out_(out) {}
  std::string expecting() const override { return "f64"; }
  Status visit_f64(double v) override {
    out_ = v;
    return {};
  }
  Status visit_i64(std::int64_t v) override {
    out_ = static_cast<double>(v);
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    out_ = static_cast<double>(v);
    return {};
  }

 private:
  double& out_;
};

class SignedVisitor final : public Visitor {
 public:
  SignedVisitor(std::string_view width, std::int64_t min, std::int64_t max, std::int64_t& out)
      : width_(width), min_(min), max_(max), out_(out) {}
  std::string expecting() const override { return std::string(width_); }
  Status visit_i64(std::int64_t v) override {
    if (v < min_ || v > max_) return std::unexpected(invalid_value(Unexpected::signed_int(v), width_));
    out_ = v;
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(max_)) {
      return std::unexpected(invalid_value(Unexpected::unsigned_int(v), width_));
    }
    out_ = static_cast<std::int64_t>(v);
    return {};
  }

 private:
  std::string_view width_;
  std::int64_t min_, max_;
  std::int64_t& out_;
};

class UnsignedVisitor final : public Visitor {
 public:
  UnsignedVisitor(std::string_view width, std::uint64_t max, std::uint64_t& out)
      : width_(width), max_(max), out_(out) {}
  std::string expecting() const override { return std::string(width_); }
  Status visit_i64(std::int64_t v) override {
    if (v < 0 || static_cast<std::uint64_t>(v) > max_) {
      return std::unexpected(invalid_value(Unexpected::signed_int(v), width_));
    }
    out_ = static_cast<std::uint64_t>(v);
    return {};
  }
  Status visit_u64(std::uint64_t v) override {
    if (v > max_) return std::unexpected(invalid_value(Unexpected::unsigned_int(v), width_));
    out_ = v;
    return {};
  }

 private:
  std::string_view width_;
  std::uint64_t max_;
  std::uint64_t& out_;
};

// Builds a JSON value from whatever the source holds. Object members keep their order; a repeated
// name keeps its first position and takes the later value. Non-finite floats become null.
class JsonValueVisitor final : public Visitor {
 public:
  explicit JsonValueVisitor(boost::json::value& out) : out_(out) {}
  std::string expecting() const override { return "any valid JSON value"; }
  Status visit_bool(bool v) override { return set(v); }
  Status visit_i64(std::int64_t v) override { return set(v); }
  Status visit_u64(std::uint64_t v) override { return set(v); }
  Status visit_f64(double v) override {
    if (!std::isfinite(v)) return set(nullptr);
    return set(v);
  }
  Status visit_str(std::string_view v) override { return set(boost::json::string(v)); }
  Status visit_none() override { return set(nullptr); }
  Status visit_unit() override { return set(nullptr); }
  Status visit_some(Deserializer& d) override { return read_json_value(d, out_); }
  Status visit_newtype_struct(Deserializer& d) override { return read_json_value(d, out_); }
  Status visit_seq(SeqAccess& seq) override {
    boost::json::array array;
    for (;;) {
      boost::json::value element;
      auto more = seq.next_element([&](Deserializer& e) { return read_json_value(e, element); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      array.push_back(std::move(element));
    }
    out_ = std::move(array);
    return {};
  }
  Status visit_map(MapAccess& map) override {
    boost::json::object object;
    for (;;) {
      std::string key;
      auto more = map.next_key([&](Deserializer& k) { return read_map_key(k, key); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      boost::json::value value;
      if (auto st = map.next_value([&](Deserializer& e) { return read_json_value(e, value); }); !st) {
        return st;
      }
      object[key] = std::move(value);
    }
    out_ = std::move(object);
    return {};
  }

 private:
  template <class V>
  Status set(V&& v) {
    out_ = std::forward<V>(v);
    return {};
  }
  boost::json::value& out_;
};

class IgnoreVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "anything at all"; }
  Status visit_bool(bool) override { return {}; }
  Status visit_i64(std::int64_t) override { return {}; }
  Status visit_u64(std::uint64_t) override { return {}; }
  Status visit_f64(double) override { return {}; }
  Status visit_str(std::string_view) override { return {}; }
  Status visit_bytes(std::span<const std::uint8_t>) override { return {}; }
  Status visit_none() override { return {}; }
  Status visit_unit() override { return {}; }
  Status visit_some(Deserializer& d) override { return skip_value(d); }
  Status visit_newtype_struct(Deserializer& d) override { return skip_value(d); }
  Status visit_seq(SeqAccess& seq) override {
    for (;;) {
      auto more = seq.next_element([](Deserializer& e) { return skip_value(e); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }
  Status visit_map(MapAccess& map) override {
    for (;;) {
      auto more = map.next_key([](Deserializer& k) { return skip_value(k); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto st = map.next_value([](Deserializer& e) { return skip_value(e); }); !st) return st;
    }
  }
  Status visit_enum(EnumAccess& data) override {
    auto variant = data.variant([](Deserializer& k) { return skip_value(k); });
    if (!variant) return std::unexpected(std::move(variant.error()));
    return (*variant)->newtype_variant([](Deserializer& e) { return skip_value(e); });
  }
};

}  // namespace

Status read_string(Deserializer& d, std::string& out) {
  StringVisitor v(out);
  return d.read_str(v);
}

Status read_map_key(Deserializer& d, std::string& out) {
  StringVisitor v(out, "a string key");
  return d.read_str(v);
}

Status read_bool(Deserializer& d, bool& out) {
  BoolVisitor v(out);
  return d.read_bool(v);
}

Status read_true_false(Deserializer& d, std::optional<bool>& out) {
  bool value = false;
  // Read as any value: the YAML sources type a plain scalar as a boolean only when it is true or
  // false, and the words of `!!bool` under that tag.
  detail::OptionVisitor v([&](Deserializer& inner) {
    BoolVisitor b(value);
    return inner.read_any(b);
  });
  if (auto st = d.read_option(v); !st) return st;
  out = v.present ? std::optional<bool>(value) : std::nullopt;
  return {};
}

Status read_f64(Deserializer& d, double& out) {
  F64Visitor v(out);
  return d.read_f64(v);
}

Status read_json_value(Deserializer& d, boost::json::value& out) {
  JsonValueVisitor v(out);
  return d.read_any(v);
}

Status skip_value(Deserializer& d) {
  IgnoreVisitor v;
  return d.read_ignored_any(v);
}

Status read_signed(Deserializer& d, std::string_view width, std::int64_t min, std::int64_t max,
                   std::int64_t& out) {
  SignedVisitor v(width, min, max, out);
  return d.read_integer(width, v);
}

Status read_unsigned(Deserializer& d, std::string_view width, std::uint64_t max, std::uint64_t& out) {
  UnsignedVisitor v(width, max, out);
  return d.read_integer(width, v);
}

namespace {

// The width texts of the 64-bit reading: the field's width and this mark.
constexpr std::string_view kIn64Bits = "/64";

}  // namespace

std::string_view width_in_64_bits(std::string_view width) {
  static constexpr std::string_view kWidths[] = {"u8/64",  "u16/64", "u32/64", "u64/64", "usize/64",
                                                 "i8/64",  "i16/64", "i32/64", "i64/64"};
  for (auto w : kWidths) {
    if (w.substr(0, w.size() - kIn64Bits.size()) == width) return w;
  }
  return width;
}

bool asks_64_bit_reading(std::string_view width) { return width.ends_with(kIn64Bits); }

std::string_view width_asked(std::string_view width) {
  return asks_64_bit_reading(width) ? width.substr(0, width.size() - kIn64Bits.size()) : width;
}

Status read_unsigned_in_64_bits(Deserializer& d, std::string_view width, std::uint64_t max,
                                std::uint64_t& out) {
  UnsignedVisitor v(width, max, out);
  return d.read_integer(width_in_64_bits(width), v);
}

Status read_signed_in_64_bits(Deserializer& d, std::string_view width, std::int64_t min,
                              std::int64_t max, std::int64_t& out) {
  SignedVisitor v(width, min, max, out);
  return d.read_integer(width_in_64_bits(width), v);
}

}  // namespace corvane::config
