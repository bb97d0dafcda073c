#pragma once
// A record read from an already parsed JSON value: the record, or the reader's message.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "config/reading/json_value_deserializer.hpp"

namespace corvane::records {

template <class T>
std::expected<T, std::string> read_record_from_value(const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  T out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

}  // namespace corvane::records
