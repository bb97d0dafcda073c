#include "config/writing/serializer.hpp"

#include <cmath>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"

namespace corvane::config {

WriteStatus write_json_value(Serializer& s, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return s.null();
    case boost::json::kind::bool_: return s.boolean(v.get_bool());
    case boost::json::kind::int64: return s.int64(v.get_int64());
    case boost::json::kind::uint64: return s.uint64(v.get_uint64());
    case boost::json::kind::double_: return s.float64(v.get_double());
    case boost::json::kind::string: return s.string(v.get_string());
    case boost::json::kind::array: {
      if (auto st = s.begin_seq(); !st) return st;
      for (const auto& e : v.get_array()) {
        if (auto st = write_json_value(s, e); !st) return st;
      }
      return s.end_seq();
    }
    case boost::json::kind::object: {
      if (auto st = s.begin_map(); !st) return st;
      for (const auto& m : v.get_object()) {
        if (auto st = s.key(m.key()); !st) return st;
        if (auto st = write_json_value(s, m.value()); !st) return st;
      }
      return s.end_map();
    }
  }
  return {};
}

void JsonTextSerializer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!needs_comma_.empty()) {
    if (needs_comma_.back()) out_ += ',';
    needs_comma_.back() = true;
  }
}

WriteStatus JsonTextSerializer::begin_map() {
  separate();
  out_ += '{';
  needs_comma_.push_back(false);
  return {};
}

WriteStatus JsonTextSerializer::key(std::string_view k) {
  separate();
  json::append_quoted(out_, k);
  out_ += ':';
  after_key_ = true;
  return {};
}

WriteStatus JsonTextSerializer::end_map() {
  needs_comma_.pop_back();
  out_ += '}';
  return {};
}

WriteStatus JsonTextSerializer::begin_seq() {
  separate();
  out_ += '[';
  needs_comma_.push_back(false);
  return {};
}

WriteStatus JsonTextSerializer::end_seq() {
  needs_comma_.pop_back();
  out_ += ']';
  return {};
}

WriteStatus JsonTextSerializer::null() {
  separate();
  out_ += "null";
  return {};
}

WriteStatus JsonTextSerializer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return {};
}

WriteStatus JsonTextSerializer::int64(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
  return {};
}

WriteStatus JsonTextSerializer::uint64(std::uint64_t u) {
  separate();
  out_ += std::to_string(u);
  return {};
}

WriteStatus JsonTextSerializer::float64(double d) {
  separate();
  out_ += json::number_text(d);
  return {};
}

WriteStatus JsonTextSerializer::string(std::string_view s) {
  separate();
  json::append_quoted(out_, s);
  return {};
}

struct JsonValueSerializer::Impl {
  // Open containers; the result when none is open.
  std::vector<boost::json::value> stack;
  std::vector<std::string> keys;
  boost::json::value result;

  void put(boost::json::value v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (stack.back().is_array()) {
      stack.back().get_array().push_back(std::move(v));
    } else {
      stack.back().get_object()[keys.back()] = std::move(v);
    }
  }
};

JsonValueSerializer::JsonValueSerializer() : impl_(std::make_unique<Impl>()) {}
JsonValueSerializer::~JsonValueSerializer() = default;

WriteStatus JsonValueSerializer::begin_map() {
  impl_->stack.emplace_back(boost::json::object{});
  impl_->keys.emplace_back();
  return {};
}
WriteStatus JsonValueSerializer::key(std::string_view k) {
  impl_->keys.back().assign(k);
  return {};
}
WriteStatus JsonValueSerializer::end_map() {
  boost::json::value done = std::move(impl_->stack.back());
  impl_->stack.pop_back();
  impl_->keys.pop_back();
  impl_->put(std::move(done));
  return {};
}
WriteStatus JsonValueSerializer::begin_seq() {
  impl_->stack.emplace_back(boost::json::array{});
  impl_->keys.emplace_back();
  return {};
}
WriteStatus JsonValueSerializer::end_seq() { return end_map(); }
WriteStatus JsonValueSerializer::null() {
  impl_->put(nullptr);
  return {};
}
WriteStatus JsonValueSerializer::boolean(bool b) {
  impl_->put(b);
  return {};
}
WriteStatus JsonValueSerializer::int64(std::int64_t i) {
  impl_->put(i);
  return {};
}
WriteStatus JsonValueSerializer::uint64(std::uint64_t u) {
  impl_->put(u);
  return {};
}
WriteStatus JsonValueSerializer::float64(double d) {
  if (std::isfinite(d)) {
    impl_->put(d);
  } else {
    impl_->put(nullptr);
  }
  return {};
}
WriteStatus JsonValueSerializer::string(std::string_view s) {
  impl_->put(boost::json::string(s));
  return {};
}
boost::json::value JsonValueSerializer::take() { return std::move(impl_->result); }

}  // namespace corvane::config
