#pragma once
// A configuration value as compact JSON text or as YAML text.

#include <expected>
#include <string>

#include "config/writing/serializer.hpp"
#include "config/writing/yaml_text_serializer.hpp"

namespace corvane::config {

template <class T>
std::string to_json_text(const T& v) {
  JsonTextSerializer s;
  (void)write_value(s, v);  // writing JSON into memory cannot fail
  return s.take();
}

template <class T>
boost::json::value to_json_value(const T& v) {
  JsonValueSerializer s;
  (void)write_value(s, v);
  return s.take();
}

template <class T>
std::expected<std::string, std::string> to_yaml_text(const T& v) {
  YamlTextSerializer s;
  if (auto st = write_value(s, v); !st) return std::unexpected(std::move(st.error()));
  return s.finish();
}

}  // namespace corvane::config
