#include "records/managed_requests.hpp"

#include "records/record_value.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(BulletTrigger, BULLET_TRIGGER_FIELDS, .skip_unknown())

namespace variable {
CORVANE_RECORD_INFO(VariablePOST, VARIABLE_FETCH_FIELDS, .skip_unknown())
}
namespace variables {
CORVANE_RECORD_INFO(VariablePOST, VARIABLE_WRITE_FIELDS, .skip_unknown())
}

std::expected<BulletTrigger, std::string> deserialize_bullet_trigger_from_value(
    const boost::json::value& value) {
  return read_record_from_value<BulletTrigger>(value);
}

namespace variable {
std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value) {
  return read_record_from_value<VariablePOST>(value);
}
}  // namespace variable

namespace variables {
std::expected<VariablePOST, std::string> deserialize_variable_post_from_value(
    const boost::json::value& value) {
  return read_record_from_value<VariablePOST>(value);
}
}  // namespace variables

}  // namespace corvane::records
