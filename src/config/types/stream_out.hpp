#pragma once
// Where the pieces of a streaming action go while they arrive.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/choice.hpp"
#include "config/reading/readers.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// Where the pieces go: realtime channels only.
enum class StreamTarget { Channel };

extern const SchemaDocs stream_target_schema;
template <>
inline const WordEnum word_enum<StreamTarget>{"StreamTarget", {"channel"}, &stream_target_schema};

// The flush settings stay absent here; the forwarder applies 50 ms and 200 characters and bounds.
#define STREAM_OUT_FIELDS(F)                                                                       \
  F(std::string, from, )                                                                           \
  F(StreamTarget, to, .default_value(StreamTarget::Channel).schema_default())                      \
  F(std::optional<boost::json::value>, channel, .omit_when_absent())                               \
  F(std::optional<std::uint64_t>, flush_ms, .omit_when_absent())                                   \
  F(std::optional<Usize>, flush_chars, .omit_when_absent())
struct StreamOut {
  CORVANE_RECORD_FIELDS(STREAM_OUT_FIELDS)
  bool operator==(const StreamOut&) const = default;
};

}  // namespace corvane::config
