/*
 * Builds the services that executor tests pass to a run, filling the text replacement and filter
 * condition slots with small lambdas and leaving the others as constructed. The lambdas capture
 * nothing, so calls share no state through them.
 */
#pragma once
// Services for executor tests: a plain find-and-replace, and filter conditions that understand
// `is_equal_to` and `is_greater_than` (enough to tell kept elements from dropped ones).

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "config/types/test.hpp"
#include "transforms/executor.hpp"

namespace corvane::transforms {

inline std::shared_ptr<const TransformServices> test_services() {
  auto services = std::make_shared<TransformServices>();
  services->replace_in_text = [](boost::json::value& text,
                                 const config::TransformReplaceValues& s)
      -> std::expected<void, std::string> {
    // An empty search text would be found at every position without moving forward, so the loop
    // below would not end.
    if (!s.find_str || !s.new_str || s.find_str->empty()) return {};
    std::string value(text.as_string());
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      auto at = value.find(*s.find_str, pos);
      if (at == std::string::npos) break;
      out.append(value, pos, at - pos);
      out += *s.new_str;
      // Continues after the match in the old text, so replacements aren't searched again: a to aa
      // ends.
      pos = at + s.find_str->size();
    }
    out.append(value, pos);
    text = boost::json::value(out);
    return {};
  };
  services->filter_condition =
      [](const config::Test& test, std::string_view, const boost::json::value& target,
         const boost::json::value&,
         const TransformContext&) -> boost::asio::awaitable<std::expected<bool, std::string>> {
    bool ok = true;
    // Conditions that are set must all hold; with neither set, the element is kept.
    if (test.is_equal_to) ok = ok && target == *test.is_equal_to;
    if (test.is_greater_than) {
      ok = ok && target.is_number() && test.is_greater_than->is_number() &&
           target.to_number<double>() > test.is_greater_than->to_number<double>();
    }
    co_return ok;
  };
  return services;
}

}  // namespace corvane::transforms
