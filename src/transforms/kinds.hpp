#pragma once
// The kinds this library implements, one function each. A kind changes the data in place and
// returns its failure messages (empty on success); the executor decides how they are reported.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/transform.hpp"
#include "transforms/executor.hpp"

namespace corvane::transforms::kinds {

using Messages = std::vector<std::string>;

// Extraction: the data is replaced by a part of it.
Messages return_row(boost::json::value& data, std::uint64_t index);
Messages extract_value(boost::json::value& data, const std::string& path);
Messages extract_array(boost::json::value& data, const config::TransformExtractArray& settings);
Messages extract_with_json_path(boost::json::value& data, const std::string& path);
Messages extract_with_jq(boost::json::value& data, const std::string& filter,
                         const TransformContext& context);

// Encodings.
Messages b64_decode(boost::json::value& data, const std::string& path);
Messages b64_encode(boost::json::value& data, const config::TransformConfig& settings);
enum class UriKind { EncodeUri, EncodeUriComponent, DecodeUri, DecodeUriComponent, Slug };
Messages uri_kind(boost::json::value& data, const config::TransformConfig& settings, UriKind kind);
// The claims of a token, read without verifying it, under the settings' key.
Messages read_jwt(boost::json::value& data, const config::ReadJWT& settings);

// Attributes.
Messages rename_attributes(boost::json::value& data, const config::NameMap<std::string>& pairs);
Messages remove_attributes(boost::json::value& data, const std::vector<std::string>& paths);
Messages keep_attributes(boost::json::value& data, const std::vector<std::string>& paths);
Messages rename_keys(boost::json::value& data, const config::NameMap<std::string>& pairs);
Messages remove_keys(boost::json::value& data, const std::vector<std::string>& keys);
Messages add_attribute(boost::json::value& data,
                       const config::NameMap<boost::json::value>& pairs);
Messages move_attributes(boost::json::value& data, const config::NameMap<std::string>& pairs);

// Value shaping.
Messages numerics(boost::json::value& data, const std::vector<std::string>& names);
// Replaces the data by the groups when the list asks for grouping and the data is an array.
void group_by(boost::json::value& data, const std::vector<std::string>& names);
Messages flatten(boost::json::value& data, const config::TransformFlatten& settings);
Messages replace_values(boost::json::value& data, const config::TransformReplaceValues& settings,
                        const TransformContext& context);

// Arithmetic, aggregation and filtering.
Messages math(boost::json::value& data, const config::TransformMath& settings);
Messages aggregate(boost::json::value& data, const config::TransformAggregate& settings);
boost::asio::awaitable<Messages> filter(boost::json::value& data,
                                        const config::TransformFilterSearch& settings,
                                        const TransformContext& context);

}  // namespace corvane::transforms::kinds
