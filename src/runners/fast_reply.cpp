/*
 * Assembles the reply as text, so the tail's rows, which must already be one complete JSON value,
 * are copied in without being parsed.
 */
#include "runners/fast_reply.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::runners {

std::string write_fast_reply(const boost::json::object& earlier, const TailEntry& tail) {
  std::string out;
  out.reserve(tail.rows.size() + 128);
  out += R"({"data":{)";
  for (const auto& member : earlier) {
    json::append_text(out, boost::json::value(boost::json::string_view(member.key())));
    out += ':';
    json::append_text(out, member.value());
    // No trailing comma can result: the tail's member follows even when `earlier` is empty.
    out += ',';
  }
  json::append_text(out, boost::json::value(boost::json::string_view(tail.name)));
  out += ":{";
  if (!tail.hide_metrics) {
    fmt::format_to(std::back_inserter(out), R"("time.ms":{},"time.start.ms":{})", tail.time_ms,
                   tail.time_start_ms);
    if (tail.show_data) out += ',';
  }
  if (tail.show_data) {
    out += R"("data":)";
    out += tail.rows;
  }
  // Closes the entry, `data` and the reply; with metrics and data both hidden the entry is `{}`.
  out += "}}}";
  // One invalid byte anywhere, rows included, replaces the whole reply, earlier members too.
  if (!text::is_valid_utf8(out)) return R"({"data":{}})";
  return out;
}

}  // namespace corvane::runners
