#pragma once
// The configuration reference page: a Markdown page written from a configuration schema document,
// so that what a person reads comes from the same declarations as the readers. One section per
// type, the root type first and then every `$defs` entry in document order; a record's fields in
// declaration order with their type, whether they are required, their default and examples, and
// their description.

#include <string>

#include <boost/json/fwd.hpp>

namespace corvane::config {

// The page of a schema document as `integration_config_schema()` builds it: a root object schema
// with a `title` and the named types in `$defs`. Headings inside descriptions move below the
// section they are written into, so that every type stays one section of its own.
std::string configuration_reference_page(const boost::json::value& document);

}  // namespace corvane::config
