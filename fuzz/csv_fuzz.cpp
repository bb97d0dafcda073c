// libFuzzer target for CSV: the transforms' reader and the HTTP client's reader take any text to
// an array of row objects or a message; rows the transforms read are written by to_csv into a
// text that reads back to the same rows.

#include <string>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "fuzz_support.hpp"
#include "http_client/body_decode.hpp"
#include "transform_formats/csv.hpp"

namespace tf = corvane::transform_formats;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  if (auto rows = corvane::http_client::csv_to_json(text); rows) {
    check(rows->is_array(), "HTTP CSV is not an array");
  } else {
    check(!rows.error().empty(), "empty HTTP CSV error", text);
  }

  auto rows = tf::csv_to_json(text);
  if (!rows) {
    check(!rows.error().empty(), "empty CSV error", text);
    return 0;
  }
  check(rows->is_array(), "CSV is not an array");
  const auto& array = rows->get_array();
  // Rows without a member have no form in CSV: they write as a blank line.
  if (array.empty() || array[0].get_object().empty()) return 0;
  auto written = tf::rows_to_csv(*rows);
  check(written.has_value(), "rows do not write", text);
  auto back = tf::csv_to_json(*written);
  check(back.has_value(), "written CSV does not read", *written);
  check(*back == *rows, "written CSV reads to other rows",
        *written + "\n" + corvane::json::to_text(*rows) + "\n" + corvane::json::to_text(*back));
  return 0;
}
