/*
 * Applies a list of transform blocks to one JSON value. Each block is matched against a fixed
 * table of kinds, and the order of that table, not the order in the configuration, decides what
 * runs first inside a block. A row tells whether its kind is set, how to run it and what becomes
 * of its messages; templates produce most of these functions from a settings field and either a
 * library function or a service slot. The kinds change the value in place, one after another, so
 * each sees what the previous ones left. Nested transforms call the same entry point again on
 * parts of the value.
 */
#include "transforms/executor.hpp"

#include <cstdio>
#include <type_traits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "transforms/kinds.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {

namespace json = boost::json;
using config::Transform;
using kinds::Messages;

namespace {

// How a kind's messages reach the run's error list.
enum class Report {
  // The messages are dropped after the kind ran; whatever it had already changed in the data
  // stays.
  Silent,     // dropped
  Prefixed,   // "post_transform {block}: {kind} - {message}"
  OwnText,    // as the kind words them
  EndsBlock,  // as the kind words them; a failure skips the rest of the block
  EndsRun,    // the run ends with the data as it stands, errors discarded
};

using Apply = boost::asio::awaitable<Messages> (*)(const Transform&, json::value&,
                                                   const TransformContext&);

// The function pointers are plain, without captured state, so the table can be a constant;
// everything a kind needs arrives through its arguments.
struct KindRow {
  std::string_view name;
  Report report;
  bool (*is_set)(const Transform&);
  Apply apply;
  // Null means the kind needs no service and can run at any time; the OWN rows leave it at this
  // default.
  bool (*available)(const TransformServices&) = nullptr;  // format kinds only
};

// Without services in the context, one shared default object stands in, so the callers need no
// null test. The reference points either to that static or to the services the context names,
// which must outlive the run.
const TransformServices& services_of(const TransformContext& context) {
  static const TransformServices none;
  return context.services ? *context.services : none;
}

// Field is a pointer to an optional member of Transform, so one template serves every row.
template <auto Field>
bool is_set(const Transform& t) {
  return (t.*Field).has_value();
}

// A kind of this library: `Fn(data, settings[, context])`, run inline.
template <auto Field, auto Fn>
boost::asio::awaitable<Messages> own(const Transform& t, json::value& data,
                                     const TransformContext& context) {
  // Dereferences the optional without a test: run_transforms calls a row's apply only after its
  // is_set returned true.
  const auto& settings = *(t.*Field);
  // Picked at compile time from the signature of Fn, so a kind that needs no context can leave out
  // that parameter.
  if constexpr (std::is_invocable_v<decltype(Fn), json::value&, decltype(settings),
                                    const TransformContext&>) {
    co_return Fn(data, settings, context);
  } else {
    co_return Fn(data, settings);
  }
}

// A kind provided through a slot of FormatKinds.
template <auto Field, auto Slot>
boost::asio::awaitable<Messages> format(const Transform& t, json::value& data,
                                        const TransformContext& context) {
  // The slot must be filled. run_transforms makes sure of that by asking has_slot first, through
  // the row's available pointer.
  const auto& slot = services_of(context).formats.*Slot;
  auto op = slot(*(t.*Field), data, context);
  auto outcome = co_await std::move(op);
  if (outcome) co_return Messages{};
  // A format kind reports at most one message, the error of its outcome.
  co_return Messages{std::move(outcome.error())};
}

template <auto Slot>
bool has_slot(const TransformServices& s) {
  return static_cast<bool>(s.formats.*Slot);
}

// The wrappers from here to uri fit functions to the (data, settings) shape that own expects. This
// one also adds an empty message list after the grouping.
Messages group_by_kind(json::value& data, const std::vector<std::string>& names) {
  kinds::group_by(data, names);
  return {};
}
Messages return_row_kind(json::value& data, const config::Usize& index) {
  return kinds::return_row(data, index.value);
}
Messages b64_decode_kind(json::value& data, const std::string& path) {
  return kinds::b64_decode(data, path);
}
// The kind is a template argument because own takes a function with no extra parameters; each URI
// row names its own instance.
template <kinds::UriKind K>
Messages uri(json::value& data, const config::TransformConfig& settings) {
  return kinds::uri_kind(data, settings, K);
}

// Written out instead of using own, because the library's filter has to be awaited, and own
// returns the result of Fn directly.
boost::asio::awaitable<Messages> filter_kind(const Transform& t, json::value& data,
                                             const TransformContext& context) {
  auto op = kinds::filter(data, *t.filter, context);
  co_return co_await std::move(op);
}

// Two texts come out quoted, with ", " between them, inside brackets; an empty list gives "[]".
std::string list_notation(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    ::corvane::json::append_quoted(out, texts[i]);
  }
  out += "]";
  return out;
}

// Runs the entry's blocks on each object or array element the path finds; failures stay inside.
boost::asio::awaitable<Messages> nested_kind(const Transform& t, json::value& data,
                                             const TransformContext& context) {
  const config::NestedTransforms& entries = **t.nested_transforms;
  for (const auto& [path, blocks] : entries) {
    auto locations = resolve_locations(path, data);
    // A path that cannot be resolved ends the whole kind, including the entries after it; the
    // changes of earlier entries stay.
    if (!locations) break;
    // The locations are pointers in text form, taken from last to first. Each is looked up again
    // in the current data, since a replacement made for another location may have changed what it
    // leads to; one that leads nowhere any more is skipped.
    for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
      auto split = split_pointer_last(*it);
      if (!split) continue;
      json::value* parent = find_pointer(data, split->parent);
      if (parent == nullptr) continue;
      json::value* target = nullptr;
      if (parent->is_array()) {
        auto idx = simple_index(split->last);
        // The index is checked against the array's present size, not its size when the path was
        // resolved.
        if (!idx || *idx >= parent->get_array().size()) continue;
        target = &parent->get_array()[*idx];
      } else if (parent->is_object()) {
        // Gives null for a missing key, and target also stays null when the parent is neither
        // array nor object; both cases are skipped below.
        target = parent->get_object().if_contains(unescape_token(split->last));
      }
      if (target == nullptr) continue;
      // The nested runs work on copies, so `target` stays valid across the waits.
      if (target->is_object()) {
        auto op = run_transforms(*target, blocks, context);
        auto result = co_await std::move(op);
        // If the run fails, the object keeps its former value and the errors go no further.
        if (result) *target = std::move(*result);
      } else if (target->is_array()) {
        auto& arr = target->get_array();
        // Each element gets a run of its own, so a failure in one neither stops the others nor
        // undoes their results.
        for (std::size_t i = 0; i < arr.size(); ++i) {
          auto op = run_transforms(arr[i], blocks, context);
          auto result = co_await std::move(op);
          if (result) {
            arr[i] = std::move(*result);
          } else {
            // The failed element stays as it was. Its errors go to standard output as one block,
            // written in a single call and flushed at once.
            std::string line = "\n\n err " + list_notation(result.error()) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
          }
        }
      }
    }
  }
  // The list is always empty: failures of nested blocks do not reach the outer run's errors.
  co_return Messages{};
}

// Gives a row's is_set and apply pointers, to follow the name and the report mode.
#define OWN(field, fn) &is_set<&Transform::field>, &own<&Transform::field, fn>
// Uses the one name for both the settings member of Transform and the slot in FormatKinds, so a
// new format kind must be called the same in both.
#define FORMAT(field)                                                                     \
  &is_set<&Transform::field>, &format<&Transform::field, &FormatKinds::field>,            \
      &has_slot<&FormatKinds::field>

using kinds::UriKind;

// One row per kind, in the order a block applies them. Adding a kind is adding its row.
const KindRow kRows[] = {
    {"numerics", Report::Silent, OWN(numerics, kinds::numerics)},
    {"bcrypt", Report::OwnText, FORMAT(bcrypt)},
    {"group_by", Report::EndsRun, OWN(group_by, group_by_kind)},
    {"add_attribute", Report::Prefixed, OWN(add_attribute, kinds::add_attribute)},
    {"return_row", Report::OwnText, OWN(return_row, return_row_kind)},
    {"extract_value", Report::OwnText, OWN(extract_value, kinds::extract_value)},
    {"extract_array", Report::OwnText, OWN(extract_array, kinds::extract_array)},
    {"extract_with_json_path", Report::OwnText,
     OWN(extract_with_json_path, kinds::extract_with_json_path)},
    {"extract_with_jq", Report::EndsBlock, OWN(extract_with_jq, kinds::extract_with_jq)},
    {"b64_decode", Report::Silent, OWN(b64_decode, b64_decode_kind)},
    {"b64_decode_as_json", Report::Silent, OWN(b64_decode_as_json, b64_decode_kind)},
    {"b64_encode", Report::Prefixed, OWN(b64_encode, kinds::b64_encode)},
    {"s3_generate_presigned_url", Report::Prefixed, FORMAT(s3_generate_presigned_url)},
    {"encode_uri_component", Report::Prefixed,
     OWN(encode_uri_component, uri<UriKind::EncodeUriComponent>)},
    {"encode_uri", Report::Prefixed, OWN(encode_uri, uri<UriKind::EncodeUri>)},
    {"decode_uri_component", Report::Prefixed,
     OWN(decode_uri_component, uri<UriKind::DecodeUriComponent>)},
    {"decode_uri", Report::Prefixed, OWN(decode_uri, uri<UriKind::DecodeUri>)},
    {"generate_slug", Report::Prefixed, OWN(generate_slug, uri<UriKind::Slug>)},
    {"yaml_to_json", Report::Prefixed, FORMAT(yaml_to_json)},
    {"json_to_yaml", Report::Prefixed, FORMAT(json_to_yaml)},
    {"parse_xml", Report::Prefixed, FORMAT(parse_xml)},
    {"parse_csv", Report::Prefixed, FORMAT(parse_csv)},
    {"to_csv", Report::Prefixed, FORMAT(to_csv)},
    {"aggregate", Report::Prefixed, OWN(aggregate, kinds::aggregate)},
    {"extract_with_regex", Report::Prefixed, FORMAT(extract_with_regex)},
    {"extract_with_css", Report::Prefixed, FORMAT(extract_with_css)},
    {"compress", Report::Prefixed, FORMAT(compress)},
    {"parse_xlsx", Report::Prefixed, FORMAT(parse_xlsx)},
    {"parse_pdf", Report::Prefixed, FORMAT(parse_pdf)},
    {"totp", Report::Prefixed, FORMAT(totp)},
    {"decompress", Report::Prefixed, FORMAT(decompress)},
    {"add_jwt", Report::OwnText, FORMAT(add_jwt)},
    {"read_jwt", Report::Prefixed, OWN(read_jwt, kinds::read_jwt)},
    {"generate_bytes", Report::OwnText, FORMAT(generate_bytes)},
    {"hmac", Report::Prefixed, FORMAT(hmac)},
    {"encrypt_value", Report::OwnText, FORMAT(encrypt_value)},
    {"decrypt_value", Report::OwnText, FORMAT(decrypt_value)},
    {"rename_keys", Report::Silent, OWN(rename_keys, kinds::rename_keys)},
    {"remove_keys", Report::OwnText, OWN(remove_keys, kinds::remove_keys)},
    {"move_attributes", Report::Silent, OWN(move_attributes, kinds::move_attributes)},
    {"rename_attributes", Report::Silent, OWN(rename_attributes, kinds::rename_attributes)},
    {"remove_attributes", Report::Silent, OWN(remove_attributes, kinds::remove_attributes)},
    {"math", Report::Prefixed, OWN(math, kinds::math)},
    {"filter", Report::Silent, &is_set<&Transform::filter>, &filter_kind},
    {"keep_attributes", Report::Silent, OWN(keep_attributes, kinds::keep_attributes)},
    {"flatten", Report::Silent, OWN(flatten, kinds::flatten)},
    {"generate_password", Report::OwnText, FORMAT(generate_password)},
    {"replace_values", Report::Silent, OWN(replace_values, kinds::replace_values)},
    {"nested_transforms", Report::Silent, &is_set<&Transform::nested_transforms>, &nested_kind},
};

#undef OWN
#undef FORMAT

}  // namespace

// Built from the table on first use, so it cannot drift from the order in which kinds are applied.
// The views point to string literals and stay valid.
const std::vector<std::string_view>& kind_order() {
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> out;
    for (const auto& row : kRows) out.push_back(row.name);
    return out;
  }();
  return order;
}

// The value and the context are held by the coroutine itself, but the transforms are only
// referenced, so the caller must keep them alive until the run has finished. An empty list returns
// the value unchanged.
TransformFuture run_transforms(json::value data, const std::vector<Transform>& transforms,
                               TransformContext context) {
  std::vector<std::string> errors;
  const TransformServices& services = services_of(context);
  for (std::size_t block_index = 0; block_index < transforms.size(); ++block_index) {
    const Transform& block = transforms[block_index];
    for (const KindRow& row : kRows) {
      if (!row.is_set(block)) continue;
      Messages messages;
      if (row.available != nullptr && !row.available(services)) {
        // A missing service counts as a message of the kind and follows the row's report mode; the
        // run goes on with the next kind.
        messages.push_back(fmt::format("transform kind '{}' is not available", row.name));
      } else {
        auto op = row.apply(block, data, context);
        messages = co_await std::move(op);
      }
      // Tested before the messages are looked at, so errors gathered earlier are lost as well. If
      // math fails in block 0 and block 1 sets group_by, the run succeeds with the grouped data
      // and block 2 never starts.
      if (row.report == Report::EndsRun) co_return std::move(data);
      if (row.report == Report::Silent) continue;
      for (auto& m : messages) {
        if (row.report == Report::Prefixed) {
          // Blocks count from 0, so a message from math in the first block begins with
          // "post_transform 0: math - ".
          errors.push_back(fmt::format("post_transform {}: {} - {}", block_index, row.name, m));
        } else {
          errors.push_back(std::move(m));
        }
      }
      // Leaves only the loop over the kinds. After a failed extract_with_jq in block 0, its
      // remaining kinds are skipped, but block 1 still runs on the data as it stands. The messages
      // were moved from one by one, yet the list keeps its length, so empty() still answers
      // correctly.
      if (row.report == Report::EndsBlock && !messages.empty()) break;
    }
  }
  // One recorded error is enough to make the result the error list; the changed data is then given
  // up, even if the later kinds succeeded.
  if (errors.empty()) co_return std::move(data);
  co_return std::unexpected(std::move(errors));
}

}  // namespace corvane::transforms
