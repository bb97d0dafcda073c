#pragma once
// Our own JSON Schema validator for draft 2020-12, over the keywords that the configuration
// schema and the module documents use: boolean schemas, `type`, `properties`, `required`,
// `additionalProperties`, `patternProperties`, `items`, `prefixItems`, `enum`, `const`, `anyOf`,
// `oneOf`, `allOf`, `not`, `$ref` into the document (`#` and JSON Pointers, `$defs` among them),
// `pattern` (RE2, searched unanchored), `minimum`, `maximum`, the exclusive bounds, and the
// length and size bounds. `format`, `description`, `default`, `examples` and `title` are
// annotations. Each violation comes with the JSON Pointer of the failing value and a description
// in the usual wording ("... is not of type \"string\"", "\"name\" is a required property",
// "Additional properties are not allowed ('x' was unexpected)", ...).

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::validation {

struct SchemaViolation {
  std::string message;
  std::string instance_location;  // JSON Pointer; empty for the whole value
};

class SchemaValidator {
 public:
  // Compiles `document`: every `$ref` must resolve inside it and every `pattern` must compile.
  static std::expected<SchemaValidator, std::string> compile(boost::json::value document);

  // Every violation, in the order found (errors under `anyOf`, `oneOf` and `not` are summed up as
  // the one violation of that keyword).
  std::vector<SchemaViolation> validate(const boost::json::value& instance) const;
  bool is_valid(const boost::json::value& instance) const;

  SchemaValidator(SchemaValidator&&) noexcept;
  SchemaValidator& operator=(SchemaValidator&&) noexcept;
  ~SchemaValidator();

  // The compiled document (private to the implementation).
  struct Compiled;

 private:
  explicit SchemaValidator(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// The findings of a validation as texts: the message, then " (at: ", the pointer and ")" when the
// location is not empty; sorted by bytes, duplicates dropped, at most `limit`.
std::vector<std::string> violation_findings(const std::vector<SchemaViolation>& violations,
                                            std::size_t limit = 30);

}  // namespace corvane::validation
