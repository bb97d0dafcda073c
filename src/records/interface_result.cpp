#include "records/interface_result.hpp"

#include <optional>

#include "config/reading/json_text_deserializer.hpp"
#include "core/json_write.hpp"
#include "records/field_types.hpp"

namespace corvane::records {
namespace {

#define INTERFACE_RESULT_FIELDS(F)                                                                 \
  F(std::uint64_t, start_time, .doc("When the run started, seconds since the Unix epoch"))        \
  F(std::uint64_t, end_time, .doc("When the run ended, seconds since the Unix epoch"))            \
  F(std::optional<std::uint16_t>, http_code, .doc("Status of the run's answer"))                  \
  F(boost::json::value, data, .doc("The run's result data"))                                      \
  F(std::optional<config::NameMap<boost::json::value>>, headers, .doc("Headers of the answer"))   \
  F(Uuid, run_uuid, .doc("The run"))                                                               \
  F(std::optional<std::string>, interface, .none_when_short().doc("The interface's name"))
struct InterfaceResultRecord {
  CORVANE_RECORD_FIELDS(INTERFACE_RESULT_FIELDS)
};

}  // namespace

CORVANE_RECORD_INFO(InterfaceResultRecord, INTERFACE_RESULT_FIELDS, .refuse_unknown())

std::string write_interface_result_json(const InterfaceResult& result) {
  // The record carries whole seconds; the run keeps milliseconds.
  std::string out = "{\"start_time\":";
  out += std::to_string(result.start_time / 1000);
  out += ",\"end_time\":";
  out += std::to_string(result.end_time / 1000);
  out += ",\"http_code\":";
  out += result.http_code ? std::to_string(*result.http_code) : std::string("null");
  out += ",\"data\":";
  json::append_text(out, result.data);
  out += ",\"headers\":";
  if (result.headers) {
    json::append_text(out, boost::json::value(*result.headers));
  } else {
    out += "null";
  }
  out += ",\"run_uuid\":";
  json::append_quoted(out, to_string(result.run_uuid));
  if (result.interface_name) {
    out += ",\"interface\":";
    json::append_quoted(out, *result.interface_name);
  }
  out += '}';
  return out;
}

std::expected<InterfaceResult, std::string> read_interface_result(std::string_view text) {
  InterfaceResultRecord record;
  if (auto st = config::read_json_text(text, record); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  InterfaceResult out;
  // Seconds beyond what milliseconds can hold stay at the largest value.
  auto millis = [](std::uint64_t seconds) {
    return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  };
  out.start_time = millis(record.start_time);
  out.end_time = millis(record.end_time);
  out.http_code = record.http_code;
  out.data = std::move(record.data);
  if (record.headers) {
    boost::json::object headers;
    for (auto& [name, value] : *record.headers) headers[name] = std::move(value);
    out.headers = std::move(headers);
  }
  out.run_uuid = record.run_uuid;
  out.interface_name = std::move(record.interface);
  return out;
}

}  // namespace corvane::records
