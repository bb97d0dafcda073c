#pragma once
// The finished body of a fast run whose last action is a plain database query: the entries of the
// earlier actions and the query's rows spliced in as the database layer wrote them.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::runners {

struct TailEntry {
  std::string_view name;
  std::int64_t time_ms = 0;
  std::int64_t time_start_ms = 0;
  bool hide_metrics = false;
  bool show_data = true;
  std::string_view rows;  // JSON text, copied unchecked
};

// `{"data":{<earlier members>,"<tail>":{...}}}` written in one buffer; `{"data":{}}` when the
// whole text is not valid UTF-8.
std::string write_fast_reply(const boost::json::object& earlier, const TailEntry& tail);

}  // namespace corvane::runners
