// The parse_xlsx and parse_pdf kinds.

#include <algorithm>

#include <boost/json/value.hpp>

#include "config/types/transform_parse_pdf.hpp"
#include "config/types/transform_parse_xlsx.hpp"
#include "core/base64.hpp"
#include "core/cpu_pool.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/documents.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/pdf_text.hpp"
#include "transform_formats/workbook.hpp"

namespace corvane::transform_formats {

// Input errors come back in a fixed order: missing path, non-string value, unknown encoding name,
// undecodable text, oversized file.
std::expected<std::string, std::string> read_document_bytes(
    const std::string& path, const boost::json::value& root,
    const std::optional<std::string>& encoding, std::uint64_t bound) {
  // Owns the value found at the path, since input below may point into it; it has to stay in scope
  // as long as input is read.
  std::optional<boost::json::value> found;
  const boost::json::value* input = &root;
  // Trimming serves just the blank test; a path that is not blank is looked up as written.
  if (!text::trim_unicode_whitespace(path).empty()) {
    found = value_at_simple_path(root, path);
    if (!found) return std::unexpected("No data found: " + path);
    input = &*found;
  }
  if (!input->is_string()) {
    const char* what = input->is_null()     ? "null"
                       : input->is_array()  ? "an array"
                       : input->is_object() ? "an object"
                                            : "a non-string value";
    return std::unexpected(std::string("expected a base64 string, got ") + what);
  }
  // An absent encoding counts as base64, and " Base64URL " becomes "base64url". The name is
  // checked here but does not steer the decoding below.
  const std::string name =
      text::ascii_lower(text::trim_unicode_whitespace(encoding.value_or("base64")));
  if (name != "base64" && name != "base64url") {
    return std::unexpected("unsupported encoding '" + name + "' — use base64 or base64url");
  }
  std::string_view text = input->get_string();
  // The standard alphabet is tried first and the unpadded URL-safe one second, whichever name was
  // given. If both fail, the error text is that of the second attempt.
  auto bytes = base64::decode(text, base64::standard);
  if (!bytes) {
    bytes = base64::decode(text, base64::url_safe_no_pad);
    if (!bytes) return std::unexpected("not valid base64: " + bytes.error());
  }
  // The bound is on the decoded size, so it is tested after decoding; a file of exactly bound
  // bytes passes.
  if (bytes->size() > bound) {
    return std::unexpected("file is " + std::to_string(bytes->size()) + " bytes, over the " +
                           std::to_string(bound) + " byte document limit");
  }
  return std::move(*bytes);
}

// A coroutine that holds t and data by reference: both are used again after the co_await, so the
// caller must keep them alive until it completes. The limits and the owner are copies in its
// frame.
AsyncKindResult apply_parse_xlsx(const config::TransformParseXlsx& t, boost::json::value& data,
                                 FormatLimits limits, Owner owner) {
  auto bytes = read_document_bytes(t.value, data, t.encoding, limits.max_document_bytes);
  if (!bytes) co_return std::unexpected(bytes.error());
  // A negative row limit becomes 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned count.
  std::uint64_t rows = limits.max_document_rows < 0
                           ? 0
                           : static_cast<std::uint64_t>(limits.max_document_rows);
  // The step's own limit can lower the node's but not raise it: 500 against a maximum of 100 stays
  // 100.
  if (t.limit) rows = std::min(rows, t.limit->value);
  // Named job and awaitable: GCC 12 destroys temporaries inside a co_await expression twice.
  auto job = [in = std::move(*bytes), sheet = t.sheet, headers = t.headers.value_or(true), rows,
              bounds = decode_bounds(limits.input_bound)](std::stop_token stop) {
    // The job owns the decoded bytes through its capture, so they live as long as it does,
    // independent of this coroutine's locals.
    return read_workbook(in, sheet, headers, rows, bounds, std::move(stop));
  };
  auto pending = core::run_document_reader(std::move(owner), std::move(job));
  auto table = co_await std::move(pending);
  // A failed read returns before the store, leaving data as it was.
  if (!table) co_return std::unexpected(table.error());
  store_under_key(data, t.key, std::move(*table));
  co_return KindResult{};
}

AsyncKindResult apply_parse_pdf(const config::TransformParsePdf& t, boost::json::value& data,
                                FormatLimits limits, Owner owner) {
  auto bytes = read_document_bytes(t.value, data, t.encoding, limits.max_document_bytes);
  if (!bytes) co_return std::unexpected(bytes.error());
  // The text is one decoded part; the reader's memory is what one input may decode to.
  const DecodeBounds decoded = decode_bounds(limits.input_bound);
  // The tighter of the two limits wins. With an input bound of 16777216 bytes, decoded.part is
  // 67108864, so a document limit of 100000000 gives a bound of 67108864.
  const std::uint64_t bound = std::min(limits.max_document_bytes, decoded.part);
  auto job = [in = std::move(*bytes), bound, memory = decoded.input](std::stop_token stop) {
    return extract_pdf_text_isolated(in, bound, memory, std::move(stop));
  };
  auto pending = core::run_document_reader(std::move(owner), std::move(job));
  auto text = co_await std::move(pending);
  if (!text) co_return std::unexpected(text.error());
  // The length is checked here too, whatever the reader did with the bound. The origin is named
  // just when the decoded-part bound was the smaller one; otherwise the configured document limit
  // speaks for itself.
  if (text->size() > bound) {
    co_return std::unexpected(
        "extracted text exceeds the " + std::to_string(bound) + " byte document limit" +
        (bound < limits.max_document_bytes ? " (" + bound_origin(kPartMultiple) + ")"
                                           : std::string()));
  }
  store_under_key(data, t.key, boost::json::string(*text));
  co_return KindResult{};
}

}  // namespace corvane::transform_formats
