#include "config/types/compare_value.hpp"

namespace corvane::config {
namespace {

// Passes every request on to the source, except that a record is asked for as a plain mapping,
// which no source offers in the sequence form.
class MapOnlyDeserializer final : public Deserializer {
 public:
  explicit MapOnlyDeserializer(Deserializer& inner) : inner_(inner) {}

  Status read_any(Visitor& v) override { return inner_.read_any(v); }
  Status read_bool(Visitor& v) override { return inner_.read_bool(v); }
  Status read_integer(std::string_view width, Visitor& v) override {
    return inner_.read_integer(width, v);
  }
  Status read_f64(Visitor& v) override { return inner_.read_f64(v); }
  Status read_str(Visitor& v) override { return inner_.read_str(v); }
  Status read_bytes(Visitor& v) override { return inner_.read_bytes(v); }
  Status read_option(Visitor& v) override { return inner_.read_option(v); }
  Status read_unit(Visitor& v) override { return inner_.read_unit(v); }
  Status read_seq(Visitor& v) override { return inner_.read_seq(v); }
  Status read_map(Visitor& v) override { return inner_.read_map(v); }
  Status read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) override {
    return inner_.read_map(v);
  }
  Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                   Visitor& v) override {
    return inner_.read_enum(name, variants, v);
  }
  Status read_identifier(Visitor& v) override { return inner_.read_identifier(v); }
  Status read_ignored_any(Visitor& v) override { return inner_.read_ignored_any(v); }
  ValueStart value_start() override { return inner_.value_start(); }
  Status locate_value(Status st, const ValueStart& start) override {
    return inner_.locate_value(std::move(st), start);
  }

 private:
  Deserializer& inner_;
};

}  // namespace

CORVANE_RECORD_INFO(CompareValueTarget, COMPARE_VALUE_TARGET_FIELDS, .schema_inline())
CORVANE_RECORD_INFO(CompareValueFilePath, COMPARE_VALUE_FILE_PATH_FIELDS, .schema_inline())

Status read_record_from_map(Deserializer& d, const RecordInfo& info, void* record) {
  MapOnlyDeserializer map_only(d);
  return read_record(map_only, info, record);
}

}  // namespace corvane::config
