/*
 * Scans a SQL statement once from left to right, building a new text in which placeholders stand
 * for the lifted markers, with their value templates gathered beside it. At each position run()
 * tries a marker, then a quoted run, then one of the statement's own parameters, and otherwise
 * copies the character; each helper writes its output and returns where the scan goes on. The
 * helpers share one span cursor, so positions must be visited in rising order. At the end the
 * statement's own parameters are checked against the number of params, because marker values are
 * numbered after them.
 */
#include "databases/query_markers.hpp"

#include <array>
#include <unordered_map>

#include "databases/sql_lexer.hpp"
#include "templates/markers.hpp"

namespace corvane::databases {

namespace {

bool is_ident_start(char c) { return is_sql_ident_start(c); }
bool is_ident_char(char c) { return is_sql_ident_char(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Lifter {
  std::string_view sql;
  SqlDialect dialect;
  std::size_t param_count;
  std::vector<templates::MarkerSpan> spans;
  // Cursor into `spans`. It only moves forward, so a position behind one already asked for may no
  // longer find its span.
  std::size_t next_span = 0;

  std::string out;
  std::vector<MarkerValue> markers;
  std::vector<std::size_t> order;
  // Counts the statement's own "?" on MySQL and doubles as the index in params that the next one
  // takes.
  std::size_t user_placeholders = 0;
  // The largest number of the statement's own numbered parameters ($n, @Pn, ?n).
  std::size_t user_max = 0;
  // SQLite's numbering of the statement's own parameters.
  std::size_t sqlite_max = 0;
  // Keyed by the name with its first character, so ":id" and "@id" are two parameters while a
  // second ":id" reuses the first one's number.
  std::unordered_map<std::string, std::size_t> sqlite_names;

  // The marker span that starts at `at`, skipping spans that began inside copied text.
  const templates::MarkerSpan* span_at(std::size_t at) {
    while (next_span < spans.size() && spans[next_span].begin < at) ++next_span;
    // A match does not move the cursor; the span is skipped once a later position is asked for.
    if (next_span < spans.size() && spans[next_span].begin == at) return &spans[next_span];
    return nullptr;
  }

  void placeholder(MarkerValue value) {
    markers.push_back(std::move(value));
    // The value is already pushed, so the count includes it: with two params the first marker gets
    // number 3, written $3, @P3 or ?3.
    const std::size_t number = param_count + markers.size();
    switch (dialect) {
      case SqlDialect::Postgres:
        out += '$' + std::to_string(number);
        break;
      case SqlDialect::SqlServer:
        out += "@P" + std::to_string(number);
        break;
      case SqlDialect::Sqlite:
        out += '?' + std::to_string(number);
        break;
      case SqlDialect::MySql:
        out += '?';
        // A bare "?" carries no number, so the zero-based index goes here. With two params, "a = ?
        // and b = a|body::id| and c = ?" gives the order 0, 2, 1.
        order.push_back(number - 1);
        break;
    }
  }

  // A marker outside quotes, with an escaping call written around it.
  std::size_t bare_marker(const templates::MarkerSpan& span) {
    const std::string_view marker = sql.substr(span.begin, span.end - span.begin);
    static constexpr std::array<std::string_view, 4> wrappers = {"single_quote", "double_quote",
                                                                 "json_esc", "json_stringify"};
    if (span.end < sql.size() && sql[span.end] == ')') {
      for (auto mode : wrappers) {
        const std::size_t call = mode.size() + 1;
        // The length test comes first because the unsigned subtraction would wrap near the start
        // of the text. The match is exact: other case or a space before "(" leaves the call in the
        // SQL.
        if (span.begin < call || sql.substr(span.begin - call, call) != std::string(mode) + "(") {
          continue;
        }
        // A longer name that merely ends like a wrapper, such as myjson_esc, is another function
        // and keeps its call.
        if (span.begin > call && is_ident_char(sql[span.begin - call - 1])) continue;
        // The scan copied the wrapper's name and "(" before it reached the marker, so they are
        // taken back; the ")" is skipped by the returned position.
        out.resize(out.size() - call);
        // A quoting call is what the bound parameter replaces; an escaping one shapes the text.
        const bool quoting = mode == "single_quote" || mode == "double_quote";
        placeholder(MarkerValue{
            std::string(quoting
                            ? marker
                            : sql.substr(span.begin - call, span.end + 1 - (span.begin - call))),
            false});
        return span.end + 1;
      }
    }
    placeholder(MarkerValue{std::string(marker), false});
    return span.end;
  }

  // The end (one past the closing quote) of a quoted run that starts at `at`; marker spans inside
  // are passed over whole. Sets `held` when one is there.
  std::size_t quoted_end(std::size_t at, char close, bool escapes, bool& held) {
    // Returning j means there is nothing to skip. Returning the span's end keeps a quote character
    // inside a marker from closing the run.
    return databases::quoted_end(sql, at, close, escapes, [&](std::size_t j) {
      const auto* span = span_at(j);
      if (!span) return j;
      held = true;
      return span->end;
    });
  }

  // The value is bound, not parsed as SQL, so the literal's quoting has to be undone here: it''s
  // becomes it's.
  static std::string decode_literal(std::string_view body, char quote, bool escapes) {
    std::string text;
    text.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
        text += quote;
        ++i;
      } else if (escapes && c == '\\' && i + 1 < body.size()) {
        const char e = body[++i];
        switch (e) {
          case 'n':
            text += '\n';
            break;
          case 't':
            text += '\t';
            break;
          case 'r':
            text += '\r';
            break;
          case 'b':
            text += '\b';
            break;
          case '0':
            text += '\0';
            break;
          case 'Z':
            text += '\x1A';
            break;
          case '%':
          case '_':
            text += '\\';
            text += e;
            break;  // kept for LIKE
          default:
            text += e;
            break;
        }
      } else {
        text += c;
      }
    }
    return text;
  }

  // A string literal: copied as written, or one text parameter when it holds a marker.
  std::size_t literal(std::size_t at, const QuotedRun& run) {
    const char quote = run.close;
    bool held = false;
    const std::size_t end = quoted_end(at, quote, run.escapes, held);
    // Nothing is lifted without a marker, or when the run reaches the end of the statement on a
    // character other than the quote.
    if (!held || (end == sql.size() && sql.back() != quote)) {
      out.append(sql.substr(at, end - at));
      return end;
    }
    // The prefix character before the quote is already in `out`; left there, it would run into the
    // placeholder.
    if (run.prefixed) out.pop_back();
    // Both quotes are cut off: with no params on PostgreSQL, 'id a|body::id|' becomes $1 with the
    // text id a|body::id|.
    placeholder(
        MarkerValue{decode_literal(sql.substr(at + 1, end - at - 2), quote, run.escapes), true});
    return end;
  }

  // A quoted identifier or a comment: copied as written, markers included.
  std::size_t copy_until(std::size_t at, std::size_t end) {
    out.append(sql.substr(at, end - at));
    return end;
  }

  // `held` is ignored, but spans are still passed over so that a closing character inside a marker
  // does not end the name.
  std::size_t identifier(std::size_t at, char close) {
    bool held = false;
    return copy_until(at, quoted_end(at, close, false, held));
  }

  std::size_t dollar_literal(std::size_t at, const QuotedRun& run) {
    const std::size_t body = at + run.tag;
    const std::size_t end = run.end;
    // The length test keeps the opening tag from serving as its own closing one. For $$x$$ at 0
    // the tag length is 2, the body starts at 2, the end is 5 and the closing tag starts at 3.
    const bool closed = end >= body + run.tag && sql.substr(end - run.tag, run.tag) ==
                                                     sql.substr(at, run.tag);
    const std::size_t close = closed ? end - run.tag : std::string_view::npos;
    bool held = false;
    // The whole run is handled at once, so its spans are consumed here; one counts as held only if
    // it begins in the body.
    while (next_span < spans.size() && spans[next_span].begin < end) {
      held = held || spans[next_span].begin >= body;
      ++next_span;
    }
    if (!held || close == std::string_view::npos) return copy_until(at, end);
    // Dollar quoting has no escapes, so the body is taken as it stands.
    placeholder(MarkerValue{std::string(sql.substr(body, close - body)), true});
    return end;
  }

  // A parameter the statement numbers itself ($n, @Pn), copied as written.
  std::size_t numbered_parameter(std::size_t at, std::size_t prefix) {
    std::size_t j = at + prefix;
    std::size_t number = 0;
    while (j < sql.size() && is_digit(sql[j])) {
      // The cap keeps a long run of digits from overflowing; the digits themselves are copied
      // unchanged.
      number = std::min<std::size_t>(number * 10 + static_cast<std::size_t>(sql[j] - '0'), 1000000);
      ++j;
    }
    user_max = std::max(user_max, number);
    return copy_until(at, j);
  }

  // SQLite's own parameters, renumbered explicitly by SQLite's rules.
  std::size_t sqlite_parameter(std::size_t at) {
    const char c = sql[at];
    std::size_t j = at + 1;
    std::size_t number = 0;
    if (c == '?') {
      while (j < sql.size() && is_digit(sql[j])) ++j;
      if (j == at + 1) {
        // A bare "?" takes one more than the largest number so far: "?5, ?" becomes "?5, ?6".
        number = ++sqlite_max;
      } else {
        number = 0;
        for (std::size_t k = at + 1; k < j; ++k) {
          number =
              std::min<std::size_t>(number * 10 + static_cast<std::size_t>(sql[k] - '0'), 1000000);
        }
        sqlite_max = std::max(sqlite_max, number);
      }
    } else {
      while (j < sql.size() && is_ident_char(sql[j])) ++j;
      auto [it, inserted] = sqlite_names.try_emplace(std::string(sql.substr(at, j - at)), 0);
      if (inserted) it->second = ++sqlite_max;
      number = it->second;
    }
    user_max = std::max(user_max, number);
    // The number is written out because SQLite would count a bare "?" on from a marker's larger
    // number before it.
    out += '?' + std::to_string(number);
    return j;
  }

  // A literal, quoted identifier, comment or dollar-quoted string, as the dialect reads it.
  std::size_t quoted(std::size_t at, const QuotedRun& run) {
    switch (run.kind) {
      case QuotedKind::Literal:
        return literal(at, run);
      case QuotedKind::Identifier:
        return identifier(at, run.close);
      case QuotedKind::DollarQuoted:
        return dollar_literal(at, run);
      // Spans inside a comment stay unconsumed; span_at drops them when the scan asks for a later
      // position.
      case QuotedKind::LineComment:
      case QuotedKind::BlockComment:
        break;
    }
    return copy_until(at, run.end);
  }

  std::expected<std::optional<BoundStatement>, std::string> run() {
    spans = templates::find_action_marker_spans(sql);
    if (spans.empty()) return std::nullopt;
    out.reserve(sql.size() + 16);
    std::size_t i = 0;
    while (i < sql.size()) {
      // Markers come first, so a quote or "?" inside one is not read as SQL.
      if (auto* span = span_at(i)) {
        i = bare_marker(*span);
        continue;
      }
      if (auto run = quoted_run_at(sql, i, dialect)) {
        i = quoted(i, *run);
        continue;
      }
      const char c = sql[i];
      const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
      if ((c == '$' && dialect == SqlDialect::Postgres && is_digit(next)) ||
                 (c == '@' && dialect == SqlDialect::SqlServer && (next == 'P' || next == 'p') &&
                  i + 2 < sql.size() && is_digit(sql[i + 2]))) {
        i = numbered_parameter(i, c == '$' ? 1 : 2);
      } else if (c == '?' && dialect == SqlDialect::MySql) {
        out += '?';
        order.push_back(user_placeholders++);
        ++i;
      } else if (dialect == SqlDialect::Sqlite &&
                 (c == '?' || ((c == ':' || c == '@' || c == '$') && is_ident_start(next))) &&
                 (i == 0 || !is_ident_char(sql[i - 1]) || c == '?')) {
        i = sqlite_parameter(i);
      } else {
        out += c;
        ++i;
      }
    }
    if (markers.empty()) return std::nullopt;  // markers only in comments or identifiers
    // The counts must be equal: with one value in params, a second "?" would get index 1, which is
    // the first marker's value.
    if (dialect == SqlDialect::MySql && user_placeholders != param_count) {
      return std::unexpected("the statement has " + std::to_string(user_placeholders) +
                             " ? placeholders but params holds " + std::to_string(param_count) +
                             " values");
    }
    // The markers take the numbers after `params`: a statement parameter beyond them would be
    // bound to a marker's value.
    if (user_max > param_count) {
      return std::unexpected("the statement refers to parameter " + std::to_string(user_max) +
                             " but params holds " + std::to_string(param_count) + " values");
    }
    return BoundStatement{std::move(out), std::move(markers), std::move(order)};
  }
};

}  // namespace

std::expected<std::optional<BoundStatement>, std::string> lift_query_markers(
    std::string_view sql, SqlDialect dialect, std::size_t param_count) {
  if (sql.find("a|") == std::string_view::npos) return std::nullopt;
  // A Lifter serves one statement, since run() moves its text and lists into the result.
  Lifter lifter{sql, dialect, param_count, {}};
  return lifter.run();
}

}  // namespace corvane::databases
