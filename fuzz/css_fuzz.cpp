// libFuzzer target for CSS selectors over HTML: the first part of the input is a selector, the
// second the HTML document. The selector either fails to parse with a message or runs over the
// parsed tree, taking text, an attribute and inner HTML of every match.

#include <string>

#include <boost/json/value.hpp>

#include "config/types/extract_with_css.hpp"
#include "fuzz_support.hpp"
#include "transform_formats/css_select.hpp"
#include "transform_formats/kinds.hpp"

namespace tf = corvane::transform_formats;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  auto selector = tf::CssSelector::parse(parts[0]);
  if (!selector) {
    check(!selector.error().empty(), "empty selector error", parts[0]);
    return 0;
  }
  for (int mode = 0; mode < 3; ++mode) {
    corvane::config::ExtractWithCss t;
    t.selector = std::string(parts[0]);
    t.key = "found";
    t.all = true;
    if (mode == 1) t.attribute = "href";
    if (mode == 2) t.html = true;
    boost::json::value doc = boost::json::string(parts[1]);
    auto done = tf::apply_extract_with_css(t, doc);
    check(done.has_value(), "a parsed selector fails to run", parts[0]);
  }
  return 0;
}
