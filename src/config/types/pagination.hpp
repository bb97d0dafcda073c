#pragma once
// How an outbound HTTP request follows further pages of a paged resource. The HTTP client copies
// the record per request and moves the page counters and markers on its copy.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// Every key may be left out, and the sequence form may stop early: the fields after it take their
// absent values.
#define PAGINATION_FIELDS(F)                                                                       \
  F(std::optional<std::string>, original_url, .omit_when_absent().none_when_short())               \
  F(std::optional<std::string>, next_link, .omit_when_absent().none_when_short())                  \
  F(std::int32_t, no_pages, .default_value(0).schema_default())                                    \
  F(std::int32_t, page_marker, .default_value(0).schema_default())                                 \
  F(std::optional<std::string>, cursor_marker, .omit_when_absent().none_when_short())              \
  F(std::int32_t, increment, .default_value(1).schema_default())                                   \
  F(std::optional<std::int32_t>, max_pages, .omit_when_absent().none_when_short())                 \
  F(std::optional<std::string>, max_pages_key, .omit_when_absent().none_when_short())              \
  F(std::int32_t, page_start, .default_value(1).schema_default())                                  \
  F(std::optional<std::string>, page_next_key, .omit_when_absent().none_when_short())              \
  F(std::optional<std::int32_t>, page_limit, .omit_when_absent().none_when_short())                \
  F(std::optional<std::string>, page_limit_key, .omit_when_absent().none_when_short())             \
  F(std::optional<std::string>, payload_key, .omit_when_absent().none_when_short())                \
  F(std::optional<std::string>, next_cursor_key, .omit_when_absent().none_when_short())            \
  F(std::optional<std::string>, max_cursor_key, .omit_when_absent().none_when_short())             \
  F(std::optional<std::string>, next_link_key, .omit_when_absent().none_when_short())              \
  F(std::optional<std::string>, next_link_host, .omit_when_absent().none_when_short())
struct Pagination {
  CORVANE_RECORD_FIELDS(PAGINATION_FIELDS)
  bool operator==(const Pagination&) const = default;
};

}  // namespace corvane::config
