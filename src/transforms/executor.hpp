#pragma once
// The transform executor: applies an action's `post_transforms` blocks to its JSON data, kind by
// kind in one fixed order per block, collecting failures as texts. It is a coroutine because some
// kinds wait (format kinds handed in by other libraries, the filter's checks, nested runs).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/transform.hpp"
#include "core/owner.hpp"

namespace corvane::config {
struct Test;
}

namespace corvane::transforms {

using TransformResult = std::expected<boost::json::value, std::vector<std::string>>;
// The running executor; awaiting it yields the final data or the (never empty) error list.
using TransformFuture = boost::asio::awaitable<TransformResult>;

struct TransformContext;

// A kind implemented outside this library: changes the data or fails with a message, which the
// executor reports in the kind's own style (prefixed or as it is).
template <class Settings>
using FormatKind = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    const Settings&, boost::json::value&, const TransformContext&)>;

// The slots of the kinds that other libraries provide (kind_adapters.hpp turns plain functions
// into slots, run inline or on the CPU pool). An empty slot makes its kind fail with
// "transform kind '{name}' is not available".
struct FormatKinds {
  FormatKind<config::BcryptTransform> bcrypt;
  FormatKind<config::S3GeneratePresignedURL> s3_generate_presigned_url;
  FormatKind<config::TransformConfig> yaml_to_json;
  FormatKind<config::TransformConfig> json_to_yaml;
  FormatKind<config::TransformConfig> parse_xml;
  FormatKind<config::TransformConfig> parse_csv;
  FormatKind<config::TransformConfig> to_csv;
  FormatKind<config::ExtractWithRegex> extract_with_regex;
  FormatKind<config::ExtractWithCss> extract_with_css;
  FormatKind<config::TransformCompress> compress;
  FormatKind<config::TransformParseXlsx> parse_xlsx;
  FormatKind<config::TransformParsePdf> parse_pdf;
  FormatKind<config::TransformTotp> totp;
  FormatKind<config::TransformDecompress> decompress;
  FormatKind<config::AddJWT> add_jwt;
  FormatKind<config::GenerateBytes> generate_bytes;
  FormatKind<config::HmacSign> hmac;
  FormatKind<config::EncryptValue> encrypt_value;
  FormatKind<config::DecryptValue> decrypt_value;
  FormatKind<config::TransformPasswordGen> generate_password;
};

// Find-and-replace inside one string value (the `replace_values` settings give what to replace).
using ReplaceInText = std::function<std::expected<void, std::string>(
    boost::json::value& text, const config::TransformReplaceValues& settings)>;

// One filter condition: the test, the condition's member path, the value found there and the
// element. Yields whether the test passed without failures; an error fails the condition.
using FilterCondition = std::function<boost::asio::awaitable<std::expected<bool, std::string>>(
    const config::Test& test, std::string_view path, const boost::json::value& target,
    const boost::json::value& element, const TransformContext& context)>;

// jq over the data: the single output, or an array of all outputs, or the failure text.
using JqRunner = std::function<std::expected<boost::json::value, std::string>(
    std::string_view filter, const boost::json::value& input)>;

// What the executor calls outside itself. Empty members: format kinds fail as "not available",
// `replace_values` changes nothing, filter conditions fail, jq runs the engine's own `run_jq`.
struct TransformServices {
  FormatKinds formats;
  ReplaceInText replace_in_text;
  FilterCondition filter_condition;
  JqRunner jq;
};

// Handed unchanged to the kinds that need it and to every nested run.
struct TransformContext {
  std::shared_ptr<const void> run;  // the caller's run context, opaque here
  std::shared_ptr<const TransformServices> services;
  // Whose share of the CPU pool the heavy kinds take.
  Owner owner = Owner::node();
  // Whose share of the document readers parse_pdf and parse_xlsx take: the client the run serves,
  // within `owner` (Owner::client_of).
  Owner reader = Owner::node();
};

// Runs the blocks over the data. `transforms` must outlive the returned future.
TransformFuture run_transforms(boost::json::value data,
                               const std::vector<config::Transform>& transforms,
                               TransformContext context);

// The kind names in the order the executor applies them within one block.
const std::vector<std::string_view>& kind_order();

}  // namespace corvane::transforms
