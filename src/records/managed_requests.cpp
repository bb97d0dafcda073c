#include "records/managed_requests.hpp"

#include "config/reading/json_value_deserializer.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(BulletTrigger, BULLET_TRIGGER_FIELDS, .skip_unknown())

namespace variable {
CORVANE_RECORD_INFO(VariablePOST, VARIABLE_FETCH_FIELDS, .skip_unknown())
}
namespace variables {
CORVANE_RECORD_INFO(VariablePOST, VARIABLE_WRITE_FIELDS, .skip_unknown())
}

namespace {

template <class T>
std::expected<T, std::string> read_body(const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  T out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

}  // namespace

std::expected<BulletTrigger, std::string> deserialize_bullet_trigger_from_value(
    const boost::json::value& value) {
  return read_body<BulletTrigger>(value);
}

namespace variable {
std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value) {
  return read_body<VariablePOST>(value);
}
}  // namespace variable

namespace variables {
std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value) {
  return read_body<VariablePOST>(value);
}
}  // namespace variables

}  // namespace corvane::records
