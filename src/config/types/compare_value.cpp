/*
 * Lets the comparison records be read from a mapping only, and documents the two forms, an inline
 * target and a file path. read_record_from_map wraps the source in an adapter and runs the
 * ordinary read_record on it. The adapter turns a request for a record into a request for a map
 * and forwards the other requests unchanged.
 */
#include "config/types/compare_value.hpp"

namespace corvane::config {
namespace {

// Passes every request on to the source, except that a record is asked for as a plain mapping,
// which no source offers in the sequence form.
class MapOnlyDeserializer final : public Deserializer {
 public:
  // Keeps a reference and owns nothing, so the source must outlive the adapter.
  explicit MapOnlyDeserializer(Deserializer& inner) : inner_(inner) {}

  // The visitor goes straight to the source, which knows nothing of this adapter. Values nested
  // inside the record are therefore read from the source itself, and only a record request made on
  // the adapter is changed.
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
  // The name and the field list are dropped because read_map takes neither. As a result, an array
  // such as `["ok", "json"]` is not taken by position as `target` and `data_type`.
  Status read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) override {
    return inner_.read_map(v);
  }
  Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                   Visitor& v) override {
    return inner_.read_enum(name, variants, v);
  }
  Status read_identifier(Visitor& v) override { return inner_.read_identifier(v); }
  Status read_ignored_any(Visitor& v) override { return inner_.read_ignored_any(v); }
  // Forwarded together with locate_value, so a start obtained through the adapter goes back to the
  // source that issued it.
  ValueStart value_start() override { return inner_.value_start(); }
  Status locate_value(Status st, const ValueStart& start) override {
    return inner_.locate_value(std::move(st), start);
  }

 private:
  Deserializer& inner_;
};

}  // namespace

namespace {

// Differs from the file form's table in its first entry alone; the texts for `data_type` and
// `ignore_fields` are the same, so edit both.
constexpr std::pair<std::string_view, std::string_view> kCompareValueTargetFieldDocs[] = {
    {"target", "Inline string value to compare against."},
    {"data_type", "Data format for comparison parsing: `json`, `xml`, or `string`."},
    {"ignore_fields", "Fields to exclude from the comparison."},
};

}  // namespace

CORVANE_RECORD_INFO(CompareValueTarget,
                    COMPARE_VALUE_TARGET_FIELDS, .schema_inline().docs(kCompareValueTargetFieldDocs))
namespace {

constexpr std::pair<std::string_view, std::string_view> kCompareValueFilePathFieldDocs[] = {
    {"file_path", "Path to a file containing the expected value."},
    {"data_type", "Data format for comparison parsing: `json`, `xml`, or `string`."},
    {"ignore_fields", "Fields to exclude from the comparison."},
};

}  // namespace

CORVANE_RECORD_INFO(CompareValueFilePath,
                    COMPARE_VALUE_FILE_PATH_FIELDS, .schema_inline().docs(kCompareValueFilePathFieldDocs))

Status read_record_from_map(Deserializer& d, const RecordInfo& info, void* record) {
  // The adapter lives for this one call. `record` is untyped, so it must point to an object of the
  // very type that `info` describes.
  MapOnlyDeserializer map_only(d);
  return read_record(map_only, info, record);
}

// In the inline example `target` is a single-quoted YAML string that holds JSON text, not a
// mapping; `data_type: json` says how to parse it.
const SchemaDocs CompareValue::schema_docs{
    "",
    R"md(Value comparison configuration for diffing against an expected value.
Supports inline target strings or file paths, with optional field exclusions.

## Example - Inline comparison
```yaml
compare_value:
  target: '{"status": "ok", "code": 200}'
  data_type: json
  ignore_fields:
    - timestamp
    - request_id
```

## Example - File comparison
```yaml
compare_value:
  file_path: "./fixtures/expected_response.json"
  data_type: json
```)md",
    {}};

}  // namespace corvane::config
