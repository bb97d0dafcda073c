#pragma once
// The input of one interface run in its stored form: the `input` member of a suspended run's
// payload. Converts to and from the run input the template engine reads.

#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/ip_info.hpp"
#include "templates/run_data.hpp"

namespace corvane::records {

// Unknown members are refused; no member is required in the object form, all eight in the array
// form; null reads as absent everywhere. Written with `body`, `params`, `headers`, `path`,
// `raw_body` and `ip` left out when absent and `method` and `test` as null.
#define INPUT_DATA_FIELDS(F)                                                                       \
  F(std::optional<boost::json::value>, body, .omit_when_absent().doc("Request body"))              \
  F(std::optional<boost::json::value>, params, .omit_when_absent().doc("Query parameters"))        \
  F(std::optional<boost::json::value>, headers, .omit_when_absent().doc("Request headers"))        \
  F(std::optional<std::string>, method, .doc("Request method"))                                    \
  F(std::optional<std::string>, path, .omit_when_absent().doc("Request path"))                     \
  F(std::optional<std::string>, raw_body, .omit_when_absent().doc("Raw body text"))                \
  F(std::optional<config::IpInfo>, ip, .omit_when_absent().doc("The caller's address"))            \
  F(std::optional<boost::json::value>, test, .doc("Test value of the run"))
struct InputData {
  CORVANE_RECORD_FIELDS(INPUT_DATA_FIELDS)
  bool operator==(const InputData&) const = default;
};

std::expected<InputData, std::string> deserialize_input_data_from_value(
    const boost::json::value& value);
boost::json::value serialize_input_data(const InputData& input);

// Between the stored form and the run input. The stored form names the caller by its `ip`: a
// client's run has one (naming no address when the client's was unknown), the node's own run
// none.
InputData input_record(const templates::InputData& input);
templates::InputData run_input(InputData record);

}  // namespace corvane::records
