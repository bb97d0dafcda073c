/*
 * Runs the operators a test sets against one target that the caller has already resolved, and
 * gathers the passed texts, failed texts, extracted values and HTTP code in one TestOutcome.
 * apply_check is the way in: size, presence and compare_value come first, then a guard on empty
 * containment operands can end the run, then come equality and ordering, shape, dates, text and
 * verification. Apart from that guard, a failure does not stop the families after it, so one
 * outcome can hold several failures. Some families write to the outcome directly, others collect
 * in a CheckContext that is merged afterwards. The clock and the JWT key set come ready in
 * CheckEnv, so a key set named by URL has to be fetched before apply_check is called.
 */
#include "assertions/check_operators.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "assertions/bcrypt.hpp"
#include "assertions/compare_helpers.hpp"
#include "assertions/date_text.hpp"
#include "assertions/jwt_verify.hpp"
#include "assertions/semver.hpp"
#include "assertions/signature_checks.hpp"
#include "assertions/text_checks.hpp"
#include "assertions/totp.hpp"
#include "assertions/typed_compare.hpp"
#include "config/types/test.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "core/xml_json.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

// Leaves http_code as it is when the test names none, so a caller can tell "no code configured"
// from a configured one.
void set_code(TestOutcome& out, const config::Test& test) {
  if (test.http_code_on_error) out.http_code = test.http_code_on_error;
}

// The head of an operator whose texts name the label only when there is one.
std::string unlabelled_head(const std::string& label, std::string_view op) {
  // With the label "user" and the operator "verify_schema" this gives "user::verify_schema"; with
  // an empty label just "verify_schema", without leading colons.
  return label.empty() ? std::string(op) : fmt::format("{}::{}", label, op);
}

// ----- size limit -----

std::uint64_t saturate(long double x) {
  // Written as a negation so that NaN, for which each comparison is false, also ends here as 0.
  if (!(x > 0)) return 0;
  // Converting a floating value beyond the integer's range is undefined behaviour, so the upper
  // bound has to be tested before the cast. What remains is truncated: 1024.512 becomes 1024.
  if (x >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(x);
}

// The size in bytes that size_limit compares. Text counts its UTF-8 bytes without quotes or
// escapes, while lists and objects count their serialized JSON, punctuation and nested quotes
// included.
std::uint64_t target_size(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      // Null counts as no bytes at all, not as the four of the word "null", so it stays within a
      // limit of 0.
      return 0;
    case bj::kind::bool_:
      // The lengths of the words "true" and "false".
      return v.get_bool() ? 4 : 5;
    case bj::kind::string:
      return v.get_string().size();
    case bj::kind::array:
    case bj::kind::object: {
      std::string buffer;
      buffer.reserve(128);
      json::append_text(buffer, v);
      return buffer.size();
    }
    default:
      return number_json_text(v).size();
  }
}

// ----- dates -----

std::optional<std::int64_t> target_instant(const bj::value& target) {
  if (target.is_string()) return parse_datetime_text(target.get_string());
  // Integers go through the same parser as text, by way of their decimal digits, so a number and a
  // string of the same digits give the same instant. Doubles, booleans, null, lists and objects
  // have no instant.
  if (target.is_int64()) return parse_datetime_text(std::to_string(target.get_int64()));
  if (target.is_uint64()) return parse_datetime_text(std::to_string(target.get_uint64()));
  return std::nullopt;
}

// ----- IP addresses -----

bool is_ip_text(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves
  // are not used.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, s.c_str(), buffer) == 1) return true;
  return inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

// ----- families -----

void presence_checks(const std::string& label, const bj::value& target, const config::Test& t,
                     TestOutcome& out) {
  // Every failure made through this helper also sets the HTTP code; a branch that words its own
  // text has to call set_code itself, as is_null:false does below.
  auto failure = [&](std::string_view op, std::string_view detail) {
    out.failed.push_back(failure_text(label, op, t, detail));
    set_code(out, t);
  };
  if (t.is_not_empty) {
    // Numbers and booleans are never empty, so 0 and false count as not empty.
    const bool empty = target.is_null() || (target.is_string() && target.get_string().empty()) ||
                       (target.is_array() && target.get_array().empty()) ||
                       (target.is_object() && target.get_object().empty());
    // Only a flag of true demands anything: is_not_empty:false passes for empty and filled values
    // alike. is_not_null and is_array read their flags the same way, unlike is_null, where false
    // is a demand of its own.
    if (*t.is_not_empty && empty)
      failure("is_not_empty", "expected to not be empty");
    else
      out.passed.push_back(label + "::is_not_empty");
  }
  if (t.is_not_null) {
    if (*t.is_not_null && target.is_null())
      failure("is_not_null", "expected to not be null");
    else
      out.passed.push_back(label + "::is_not_null");
  }
  if (t.is_null) {
    if (*t.is_null) {
      if (target.is_null())
        out.passed.push_back(label + "::is_null");
      else
        failure("is_null", "expected to be null");
    } else if (!target.is_null()) {
      // The passed text is the same for both flag values; only the failure text below spells out
      // ":false".
      out.passed.push_back(label + "::is_null");
    } else {
      // Worded here and not by failure_text because the head carries the flag value. A custom
      // message follows it after a space, the default one after a colon.
      out.failed.push_back(t.error_message
                               ? fmt::format("{}::is_null:false {}", label, *t.error_message)
                               : fmt::format("{}::is_null:false: expected to not be null", label));
      set_code(out, t);
    }
  }
  if (t.is_array) {
    if (*t.is_array && !target.is_array())
      failure("is_array", "expected value to be an array");
    else
      out.passed.push_back(label + "::is_array");
  }
}

// The differences of `compare_value` (and why it could not compare), each a text of its own.
std::vector<std::string> compare_value_failures(const bj::value& target,
                                                const config::CompareValue& cv, bool managed) {
  // An empty list means that the values agree. Reading or parsing problems return at once as a
  // single entry, while a finished comparison gives one entry per difference.
  std::vector<std::string> failed;
  std::string text;
  std::optional<config::CompareDataType> data_type;
  // Points into the test's own settings, which outlive this call, so the list is not copied; null
  // means no field is ignored.
  const std::vector<std::string>* ignore = nullptr;
  if (const auto* inline_form = std::get_if<config::CompareValueTarget>(&cv)) {
    text = inline_form->target;
    data_type = inline_form->data_type;
    if (inline_form->ignore_fields) ignore = &*inline_form->ignore_fields;
  } else {
    const auto& file = std::get<config::CompareValueFilePath>(cv);
    data_type = file.data_type;
    if (file.ignore_fields) ignore = &*file.ignore_fields;
    // Has to stay ahead of the open: in managed mode the path is never touched, and the message
    // does not tell whether the file exists.
    if (managed) {
      failed.emplace_back("file_path is not allowed for managed configs");
      return failed;
    }
    // Binary mode keeps the bytes as they are, so line endings are not translated before a
    // comparison as text.
    std::ifstream in(file.file_path, std::ios::binary);
    if (!in) {
      failed.push_back(
          fmt::format("Failed to read file at {}: {}", file.file_path, std::strerror(errno)));
      return failed;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    // Only file content is checked here, before it can become a JSON string or be quoted in a
    // difference.
    if (!text::is_valid_utf8(text)) {
      failed.push_back(fmt::format(
          "Failed to read file at {}: stream did not contain valid UTF-8", file.file_path));
      return failed;
    }
  }
  bj::value expected;
  // Without a data_type the expected text is read as JSON, so a bare word such as hello fails to
  // parse; it needs the String type to be compared as text.
  switch (data_type.value_or(config::CompareDataType::Json)) {
    case config::CompareDataType::Json: {
      auto parsed = json::read_json(text);
      if (!parsed) {
        failed.push_back("Failed to parse JSON: " + parsed.error().text());
        return failed;
      }
      expected = std::move(*parsed);
      break;
    }
    case config::CompareDataType::Xml: {
      auto parsed = xml::xml_to_json(text, xml::XmlTexts::Raw);
      if (!parsed) {
        failed.push_back("Failed to parse XML: " + parsed.error());
        return failed;
      }
      expected = std::move(*parsed);
      break;
    }
    case config::CompareDataType::String:
      expected = bj::string(text);
      break;
  }
  std::set<std::string> ignore_set;
  if (ignore) ignore_set.insert(ignore->begin(), ignore->end());
  std::vector<ValueDiff> diffs;
  // The expected value comes first and the target second; swapping them would swap "expected" and
  // "got" in the messages below. The empty text is the path of the root.
  compare_values(expected, target, "", ignore_set, diffs);
  for (const auto& d : diffs) {
    failed.push_back(fmt::format("Comparison failed at path '{}': expected {}, got {}", d.path,
                                 compact_json(d.expected), compact_json(d.actual)));
  }
  return failed;
}

// Shared by the four ordering operators: each hands in its own words for the message and a
// captureless lambda as the comparison. The target becomes a double through numeric_measure, under
// the data_type in force, and is then held against the operand.
void ordering(CheckContext& ctx, std::string_view op, const std::optional<bj::value>& operand,
              const bj::value& target, const std::optional<std::string>& data_type,
              std::string_view words, bool (*holds)(double, double)) {
  if (!operand) return;
  // A wrong operand is reported as such before the target is measured, so a mistake in the test is
  // not blamed on the value.
  if (!operand->is_number()) {
    ctx.fail(ctx.failure_text(
        op, fmt::format("{} is not a number to compare against", value_text(*operand))));
    return;
  }
  // Both sides are compared as doubles, which hold integers exactly up to 2^53.
  const double threshold = number_as_double(*operand);
  const std::string threshold_text = json::plain_decimal(threshold);
  auto measure = numeric_measure(target, data_type);
  if (!measure) {
    // A target that cannot be measured fails the operator instead of skipping it, and the text
    // gets the data_type so it can explain the failure.
    ctx.fail(ctx.failure_text(op, ordering_error_text(target, threshold_text, data_type)));
    return;
  }
  if (holds(*measure, threshold)) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(
        op, fmt::format("{} not {} {}", ordering_target_text(target), words, threshold_text)));
  }
}

// Each operator here is independent: a test that sets is_greater_than 1 and is_less_than 10 gets
// two results, and a target of 12 passes the first and fails the second.
void equality_and_ordering(CheckContext& ctx, const bj::value& target,
                           const std::optional<std::string>& data_type) {
  const auto& t = ctx.test;
  // case_insensitive applies to equality and, further down, to is_in and not_in; the ordering
  // operators do not receive it.
  const bool fold = t.case_insensitive.value_or(false);
  if (t.is_equal_to) {
    if (values_equal(target, *t.is_equal_to, fold)) {
      ctx.pass(ctx.label + "::is_equal_to");
    } else {
      ctx.fail(ctx.failure_text(
          "is_equal_to",
          fmt::format("expected {}, got {}", value_text(*t.is_equal_to), value_text(target))));
    }
  }
  if (t.is_not_equal_to) {
    if (!values_equal(target, *t.is_not_equal_to, fold)) {
      ctx.pass(ctx.label + "::is_not_equal_to");
    } else {
      ctx.fail(ctx.failure_text(
          "is_not_equal_to", fmt::format("expected not {}, got {}", value_text(*t.is_not_equal_to),
                                         value_text(target))));
    }
  }
  ordering(ctx, "is_greater_than", t.is_greater_than, target, data_type, "greater than",
           [](double m, double x) { return m > x; });
  ordering(ctx, "is_greater_than_or_equal_to", t.is_greater_than_or_equal_to, target, data_type,
           "greater than or equal to", [](double m, double x) { return m >= x; });
  ordering(ctx, "is_less_than", t.is_less_than, target, data_type, "less than",
           [](double m, double x) { return m < x; });
  ordering(ctx, "is_less_than_or_equal_to", t.is_less_than_or_equal_to, target, data_type,
           "less than or equal to", [](double m, double x) { return m <= x; });
}

// The flag states which answer is wanted, so false is a real check: is_string:false passes for 5
// and fails for "5". The caller works out has_kind, which keeps this function free of the kinds
// themselves.
void type_check(CheckContext& ctx, std::string_view op, const std::optional<bool>& flag,
                const bj::value& target, bool has_kind, std::string_view expected_kind) {
  if (!flag) return;
  if (has_kind == *flag) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(op, fmt::format("expected {}{}, got {}", *flag ? "" : "not to be ",
                                              expected_kind, kind_with_article(target))));
  }
}

// Like type_check, but the answer comes from a predicate over text, called only once the target is
// known to be a string.
void format_check(CheckContext& ctx, std::string_view op, const std::optional<bool>& flag,
                  const bj::value& target, bool (*test)(std::string_view), std::string_view what) {
  if (!flag) return;
  // Fails whatever the flag says: is_email:false on the number 5 is a failure too, since there was
  // no text to examine.
  if (!target.is_string()) {
    ctx.fail(ctx.failure_text(op, fmt::format("{} cannot be {}", kind_with_article(target), what)));
    return;
  }
  const bool matched = test(target.get_string());
  if (matched == *flag) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(
        op, fmt::format("expected {} {}to be {}", value_text(target), *flag ? "" : "not ", what)));
  }
}

void shape_membership_format(CheckContext& ctx, const bj::value& target,
                             const std::optional<std::string>& data_type) {
  const auto& t = ctx.test;
  const bool fold = t.case_insensitive.value_or(false);
  if (t.is_empty) {
    // The same idea of empty as in is_not_empty, but here a flag of false is enforced:
    // is_empty:false fails on null, "", [] and {}.
    const bool empty = target.is_null() || (target.is_string() && target.get_string().empty()) ||
                       (target.is_array() && target.get_array().empty()) ||
                       (target.is_object() && target.get_object().empty());
    if (empty == *t.is_empty) {
      ctx.pass(ctx.label + "::is_empty");
    } else {
      ctx.fail(ctx.failure_text("is_empty",
                                *t.is_empty ? "expected to be empty" : "expected to not be empty"));
    }
  }
  type_check(ctx, "is_string", t.is_string, target, target.is_string(), "a string");
  type_check(ctx, "is_number", t.is_number, target, target.is_number(), "a number");
  type_check(ctx, "is_boolean", t.is_boolean, target, target.is_bool(), "a boolean");
  type_check(ctx, "is_object", t.is_object, target, target.is_object(), "an object");
  // Joins the operand list for the messages only; the membership tests below compare the values
  // themselves.
  auto items = [](const std::vector<bj::value>& list) {
    auto texts = value_texts(list);
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ", ";
      out += texts[i];
    }
    return out;
  };
  if (t.is_in) {
    bool found = false;
    // Uses the same equality as is_equal_to. An empty list matches nothing, so is_in with [] fails
    // for any target and not_in with [] passes.
    for (const auto& v : *t.is_in) found = found || values_equal(target, v, fold);
    if (found)
      ctx.pass(ctx.label + "::is_in");
    else
      ctx.fail(ctx.failure_text(
          "is_in", fmt::format("{} is not one of [{}]", value_text(target), items(*t.is_in))));
  }
  if (t.not_in) {
    bool found = false;
    for (const auto& v : *t.not_in) found = found || values_equal(target, v, fold);
    if (!found)
      ctx.pass(ctx.label + "::not_in");
    else
      ctx.fail(ctx.failure_text(
          "not_in", fmt::format("{} is one of [{}]", value_text(target), items(*t.not_in))));
  }
  if (t.is_between) {
    const auto min = json::plain_decimal(t.is_between->min);
    const auto max = json::plain_decimal(t.is_between->max);
    auto measure = numeric_measure(target, data_type);
    if (!measure) {
      // Both bounds are inclusive: with 1 and 10, the measures 1 and 10 pass and 10.5 fails. A min
      // above max leaves no value that can pass.
      ctx.fail(ctx.failure_text("is_between",
                                ordering_error_text(target, min + " and " + max, data_type)));
    } else if (t.is_between->min <= *measure && *measure <= t.is_between->max) {
      ctx.pass(ctx.label + "::is_between");
    } else {
      ctx.fail(ctx.failure_text("is_between", fmt::format("{} not between {} and {}",
                                                          ordering_target_text(target), min, max)));
    }
  }
  format_check(ctx, "is_email", t.is_email, target, matches_email_pattern, "an email address");
  format_check(ctx, "is_url", t.is_url, target, matches_url_pattern, "an absolute URL");
  format_check(ctx, "is_ip", t.is_ip, target, is_ip_text, "an IP address");
}

// The target is read once into an instant and each operand is resolved against the same
// now_millis, so relative operands of one test share one clock reading.
void date_checks(CheckContext& ctx, const bj::value& target, std::int64_t now_millis) {
  const auto& t = ctx.test;
  struct DateOp {
    std::string_view name;
    // A reference into the test, valid because the table does not outlive this call.
    const std::optional<std::string>& operand;
    std::string_view word;
    // Selects the comparison in the switch below; the numbers in the table and the case labels
    // have to change together.
    int kind;
  };
  const DateOp ops[] = {
      {"is_before", t.is_before, "before", 0},
      {"is_after", t.is_after, "after", 1},
      {"is_on_or_before", t.is_on_or_before, "on or before", 2},
      {"is_on_or_after", t.is_on_or_after, "on or after", 3},
      {"is_same_time_as", t.is_same_time_as, "the same instant as", 4},
      {"is_not_same_time_as", t.is_not_same_time_as, "a different instant from", 5}};
  bool any = t.is_date.has_value();
  for (const auto& op : ops) any = any || op.operand.has_value();
  // Skips reading the target as a date for tests that ask nothing about dates.
  if (!any) return;
  const auto instant = target_instant(target);
  if (t.is_date) {
    // is_date:false passes exactly when the target does not read as a date, so the missing instant
    // is an answer here and not an error.
    if (instant.has_value() == *t.is_date) {
      ctx.pass(ctx.label + "::is_date");
    } else if (*t.is_date) {
      ctx.fail(ctx.failure_text(
          "is_date", fmt::format("{} is not a date the engine recognises", value_text(target))));
    } else {
      ctx.fail(ctx.failure_text("is_date", fmt::format("{} is a date", value_text(target))));
    }
  }
  for (const auto& op : ops) {
    if (!op.operand) continue;
    // The operand is checked before the target, so when neither can be read the message points to
    // the operand. The loop then goes on, and the remaining operators still get their results.
    const auto operand = parse_date_expression(*op.operand, now_millis);
    if (!operand) {
      ctx.fail(ctx.failure_text(
          op.name, fmt::format("{} is not a date or an offset from now (try \"2026-01-01\", "
                               "\"now\" or \"now-7d\")",
                               debug_quoted(*op.operand))));
      continue;
    }
    // Without this the comparisons below would dereference an empty optional. It also makes
    // is_not_same_time_as fail for an unreadable target, although such a target equals no instant.
    if (!instant) {
      ctx.fail(ctx.failure_text(
          op.name, fmt::format("{} is not a date the engine recognises, so it cannot be compared "
                               "with {}",
                               value_text(target), *op.operand)));
      continue;
    }
    bool holds = false;
    switch (op.kind) {
      case 0:
        holds = *instant < *operand;
        break;
      case 1:
        holds = *instant > *operand;
        break;
      case 2:
        holds = *instant <= *operand;
        break;
      case 3:
        holds = *instant >= *operand;
        break;
      case 4:
        holds = *instant == *operand;
        break;
      default:
        // Kind 5, is_not_same_time_as. A new kind needs its own case above, or it would land here
        // and be tested for inequality.
        holds = *instant != *operand;
        break;
    }
    if (holds) {
      ctx.pass(fmt::format("{}::{}", ctx.label, op.name));
    } else {
      ctx.fail(ctx.failure_text(
          op.name, fmt::format("{} is not {} {}", value_text(target), op.word, *op.operand)));
    }
  }
}

// Looks at single bytes. The bytes of a multi-byte UTF-8 character lie outside ASCII and so never
// fall in the ranges passed here: "É" does not count as an uppercase letter.
bool has_ascii(std::string_view text, char lo, char hi) {
  for (char c : text) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

void semver_check(CheckContext& ctx, std::string_view text) {
  if (!ctx.test.semver_matches) return;
  const auto& requirement = *ctx.test.semver_matches;
  auto result = semver_satisfies(text, requirement);
  if (!result) {
    // Either side can be malformed: in_version tells whether the target's version or the test's
    // requirement is to blame, and the message quotes that one.
    if (result.error().in_version) {
      ctx.fail(ctx.failure_text("semver_matches", fmt::format("invalid semver version '{}': {}",
                                                              text, result.error().reason)));
    } else {
      ctx.fail(ctx.failure_text("semver_matches",
                                fmt::format("invalid semver requirement '{}': {}", requirement,
                                            result.error().reason)));
    }
  } else if (*result) {
    ctx.pass(ctx.label + "::semver_matches");
  } else {
    ctx.fail(ctx.failure_text(
        "semver_matches",
        fmt::format("version {} does not satisfy requirement {}", text, requirement)));
  }
}

// A text operator on a value that is no text fails: a check that passed a value it never
// examined would report success for it. `containment`: whether contains and not_contains fail
// too (a list and an object have containment of their own).
void refuse_text_operators(const std::string& label, const config::Test& t,
                           std::string_view kind_words, bool containment, TestOutcome& out) {
  // Only the presence of an operator counts, not its value: contains_upper:false on a list fails
  // just as contains_upper:true does. A new text operator has to be added to this list, or it goes
  // unreported on such targets.
  CheckContext ctx(label, t);
  const std::string reason = fmt::format("nothing to check, target is {}", kind_words);
  auto flag = [&](std::string_view op, bool present) {
    if (present) ctx.fail(ctx.failure_text(op, reason));
  };
  if (containment) {
    flag("contains", t.contains.has_value());
    flag("not_contains", t.not_contains.has_value());
  }
  flag("starts_with", t.starts_with.has_value());
  flag("not_starts_with", t.not_starts_with.has_value());
  flag("ends_with", t.ends_with.has_value());
  flag("not_ends_with", t.not_ends_with.has_value());
  flag("like", t.like.has_value());
  flag("ilike", t.ilike.has_value());
  flag("not_like", t.not_like.has_value());
  flag("not_ilike", t.not_ilike.has_value());
  flag("regex", t.regex.has_value());
  flag("not_regex", t.not_regex.has_value());
  flag("semver_matches", t.semver_matches.has_value());
  flag("contains_upper", t.contains_upper.has_value());
  flag("contains_lower", t.contains_lower.has_value());
  flag("contains_text", t.contains_text.has_value());
  flag("contains_number", t.contains_number.has_value());
  flag("contains_special", t.contains_special.has_value());
  ctx.merge_into(out);
}

// Dispatches on the kind of the target, because containment means something different for text,
// lists, objects and numbers, and the remaining text operators make sense only where there is a
// text to read.
void text_family(const std::string& label, const bj::value& target, const config::Test& t,
                 TestOutcome& out) {
  switch (target.kind()) {
    case bj::kind::null:
      return;
    case bj::kind::bool_:
      // A boolean has no containment of its own, hence true: contains and not_contains are refused
      // along with the rest.
      refuse_text_operators(label, t, "a boolean", true, out);
      return;
    case bj::kind::string: {
      CheckContext ctx(label, t);
      const std::string_view text = target.get_string();
      semver_check(ctx, text);
      check_contains_text(ctx, text);
      check_not_contains_text(ctx, text);
      if (t.contains_lower) {
        record_char_class(ctx, "contains_lower", "lowercase letters", text, *t.contains_lower,
                          has_ascii(text, 'a', 'z'));
      }
      if (t.contains_upper) {
        record_char_class(ctx, "contains_upper", "uppercase letters", text, *t.contains_upper,
                          has_ascii(text, 'A', 'Z'));
      }
      check_contains_alphabetic(ctx, text);
      if (t.contains_number) {
        record_char_class(ctx, "contains_number", "numbers", text, *t.contains_number,
                          has_ascii(text, '0', '9'));
      }
      check_contains_special(ctx, text);
      check_text_patterns(ctx, text);
      ctx.merge_into(out);
      return;
    }
    case bj::kind::array:
      check_array_containment(label, target.get_array(), t, out);
      // Containment was already answered by the call above; passing true here would add a second,
      // contradictory failure for contains and not_contains.
      refuse_text_operators(label, t, "a list", false, out);
      return;
    case bj::kind::object:
      check_object_containment(label, target.get_object(), t, out);
      refuse_text_operators(label, t, "an object", false, out);
      return;
    default: {
      CheckContext patterns(label, t);
      // The patterns read the number's JSON text, while containment below reads its plain text, so
      // the two can see different spellings of one number.
      check_text_patterns(patterns, number_json_text(target));
      patterns.merge_into(out);
      if (t.contains || t.not_contains) {
        CheckContext containment(label, t);
        const auto plain = number_plain_text(target);
        check_contains_text(containment, plain);
        check_not_contains_text(containment, plain);
        containment.merge_into(out);
      }
      return;
    }
  }
}

// The operators that prove something about a value or take it apart. Besides passed and failed
// texts, is_authorization and is_valid_jwt put what they extracted into out.values for later use.
void verification(const std::string& label, const bj::value& target, const config::Test& t,
                  const CheckEnv& env, TestOutcome& out) {
  // A flag of false counts as not set: it neither passes nor fails, and it does not demand the
  // opposite. is_uuid below works the same way.
  if (t.is_authorization.value_or(false)) {
    if (!target.is_string()) {
      out.failed.push_back(failure_text(
          label, "is_authorization", t,
          fmt::format("no Authorization header to parse (value is {})", value_kind_words(target))));
    } else if (auto parsed = parse_authorization(target.get_string())) {
      // Stored under the key the parser returned with the value. The value is moved out, so parsed
      // must not be read after this line.
      store_value(out.values, parsed->first, std::move(parsed->second));
      out.passed.push_back(label + "::is_authorization");
    } else {
      out.failed.push_back(
          failure_text(label, "is_authorization", t, "not a parseable Authorization header"));
    }
  }
  if (t.is_uuid.value_or(false)) {
    if (target.is_string() && parse_uuid(target.get_string()))
      out.passed.push_back(label + "::is_uuid");
    else
      out.failed.push_back(failure_text(label, "is_uuid", t, "expected to be a uuid"));
  }
  if (t.is_valid_jwt) {
    if (!target.is_string()) {
      out.failed.push_back(
          failure_text(label, "is_valid_jwt", t,
                       fmt::format("no token to verify (value is {})", value_kind_words(target))));
    } else {
      // Runs without waiting for anything, so it depends on the key set that jwt_refusal fetched
      // earlier; env.jwks is null when the service has no cache. The clock is passed in whole
      // seconds: 1700000000500 milliseconds become 1700000000.
      auto claims =
          verify_jwt_token(target.get_string(), *t.is_valid_jwt, env.jwks, env.now_millis / 1000);
      if (claims) {
        // The claims are published only after the token has verified, under the test's result_key
        // or else "jwt_claims"; a refused token leaves nothing in out.values.
        store_value(out.values, t.result_key.value_or("jwt_claims"), std::move(*claims));
        out.passed.push_back(label + "::is_valid_jwt");
      } else {
        out.failed.push_back(failure_text(label, "is_valid_jwt", t, claims.error()));
      }
    }
  }
  if (t.is_valid_hmac) {
    const auto& h = *t.is_valid_hmac;
    if (!target.is_string()) {
      out.failed.push_back(
          failure_text(label, "is_valid_hmac", t, describe_missing_signature(target)));
    } else {
      // The target is the signature, while the signed body and the secret come from the test's
      // settings. SHA-256 applies when no algorithm is named.
      auto verified = verify_hmac_signature(h.secret, h.body, h.algorithm.value_or("sha256"),
                                            target.get_string(), h.prefix, h.encoding);
      if (verified)
        out.passed.push_back(label + "::is_valid_hmac");
      else
        out.failed.push_back(failure_text(label, "is_valid_hmac", t, verified.error()));
    }
  }
  if (t.is_valid_totp) {
    const auto& c = *t.is_valid_totp;
    // Decoded first so that a malformed secret is reported as such and not as a wrong code.
    auto secret = decode_totp_secret(c.secret, c.encoding);
    if (!secret) {
      out.failed.push_back(failure_text(label, "is_valid_totp", t, secret.error()));
    } else {
      // Three outcomes: an error when the check could not be carried out, true for a match, and
      // false for a code that was checked and did not match.
      auto valid = verify_totp(c, target, *secret, env.now_millis / 1000);
      if (!valid)
        out.failed.push_back(failure_text(label, "is_valid_totp", t, valid.error()));
      else if (*valid)
        out.passed.push_back(label + "::is_valid_totp");
      else
        out.failed.push_back(
            failure_text(label, "is_valid_totp", t, "code is not valid for this secret right now"));
    }
  }
  // One check under two operator names; a test that sets both gets a result for each, worded with
  // the name it used.
  auto bcrypt = [&](std::string_view op, const std::optional<std::string>& hash) {
    if (!hash) return;
    // Reported separately because bcrypt_matches would call it "invalid bcrypt hash", which hides
    // that the setting resolved to nothing.
    if (hash->empty()) {
      out.failed.push_back(failure_text(label, op, t, "empty hash"));
      return;
    }
    const std::string_view password =
        target.is_string() ? std::string_view(target.get_string()) : std::string_view();
    auto matched = bcrypt_matches(password, *hash);
    if (!matched)
      out.failed.push_back(failure_text(label, op, t, matched.error()));
    else if (*matched)
      out.passed.push_back(fmt::format("{}::{}", label, op));
    else
      out.failed.push_back(failure_text(label, op, t, "false"));
  };
  bcrypt("bcrypt_verify", t.bcrypt_verify);
  bcrypt("verify_bcrypt", t.verify_bcrypt);
  // Receives the outcome and records its own result there, so nothing is added here.
  if (t.verify_signature) check_ed25519_signature(*t.verify_signature, target, t, out);
  if (t.verify_schema) {
    const std::string head = unlabelled_head(label, "verify_schema");
    auto errors = verify_schema_errors(*t.verify_schema, target, env);
    if (errors.empty()) {
      out.passed.push_back(head);
    } else {
      // The errors are handed over as a list under one common head.
      record_failures(out.failed, head, t, std::move(errors));
    }
  }
}

}  // namespace

// Reads a number with a unit first and a plain integer second. "1.5 MB" gives 1500000, "1MiB"
// 1048576 and "500" 500. A text that is neither gives the largest value, which no size can exceed.
std::uint64_t parse_size_limit(std::string_view text) {
  const auto trimmed = text::trim_unicode_whitespace(text);
  std::size_t run = 0;
  while (run < trimmed.size()) {
    auto cp = text::decode_utf8_at(trimmed, run);
    if (!cp) break;
    const auto type = u_charType(static_cast<UChar32>(cp->value));
    // Accepts numeric characters of any script into the run, not just ASCII digits; whether they
    // form a number is left to parse_float_text.
    const bool numeric =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && cp->value != '.') break;
    // Advances by the length of the whole character, so the cut between number and unit never
    // falls inside a UTF-8 sequence.
    run += cp->length;
  }
  if (run > 0) {
    auto number = parse_float_text(trimmed.substr(0, run));
    if (number && std::isfinite(*number)) {
      const auto unit_text = text::trim_unicode_whitespace(trimmed.substr(run));
      std::string unit(unit_text);
      // Stays 0 for a missing or unknown unit, which sends the text on to the plain integer
      // reading.
      long double factor = 0;
      // The exact spelling "KB" means 1024 and has to be tested before the upper-casing below:
      // "2KB" gives 2048, while "2kb" and "2Kb" reach the table and give 2000.
      if (unit == "KB") {
        factor = 1024;
      } else {
        for (char& c : unit) {
          // Only ASCII letters change, where lower and upper case lie 32 apart; thus "MiB" finds
          // "MIB".
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        static const std::pair<std::string_view, long double> units[] = {
            {"B", 1.0L},
            {"KB", 1e3L},
            {"MB", 1e6L},
            {"GB", 1e9L},
            {"TB", 1e12L},
            {"PB", 1e15L},
            {"EB", 1e18L},
            {"ZB", 1e21L},
            {"YB", 1e24L},
            {"KIB", 1024.0L},
            {"MIB", 1048576.0L},
            {"GIB", 1073741824.0L},
            {"TIB", 1099511627776.0L},
            {"PIB", 1125899906842624.0L},
            {"EIB", 1152921504606846976.0L},
            {"ZIB", 1180591620717411303424.0L},
            {"YIB", 1208925819614629174706176.0L}};
        for (const auto& [name, f] : units) {
          if (unit == name) factor = f;
        }
      }
      // Long double and saturate let the big units through: "20EB" is 2e19, above the largest
      // 64-bit value of about 1.8e19, and becomes that largest value.
      if (factor > 0) return saturate(static_cast<long double>(*number) * factor);
    }
  }
  if (auto plain = text::parse_plain_u64(trimmed)) return *plain;
  return std::numeric_limits<std::uint64_t>::max();
}

TestOutcome apply_check(const std::string& label, const bj::value& target, const config::Test& t,
                        const std::optional<std::string>& inherited_data_type,
                        const CheckEnv& env) {
  TestOutcome out;
  // The test's own data_type wins over the inherited one; evaluate_test passes none, so there only
  // the test's own counts.
  const std::optional<std::string> data_type = t.data_type ? t.data_type : inherited_data_type;

  if (t.size_limit) {
    const auto limit = parse_size_limit(*t.size_limit);
    const auto size = target_size(target);
    // A value of exactly the limit passes. Only a breach is recorded; staying within the limit
    // adds no passed text, and the checks below run either way.
    if (size > limit) {
      out.failed.push_back(
          failure_text(label, "size_limit", t,
                       fmt::format("value size ({}) bytes exceeds limit of {} bytes", size,
                                   limit)));
      set_code(out, t);
    }
  }
  presence_checks(label, target, t, out);
  if (t.compare_value) {
    record_failures(out.failed, unlabelled_head(label, "compare_value"), t,
                    compare_value_failures(target, *t.compare_value, env.managed_mode));
  }

  // Catches only an operand that is itself an empty string. Other forms of ContainOptions, and
  // values such as [] or null, are left to the containment checks.
  auto empty_operand = [](const config::HeapOptional<config::ContainOptions>& op) {
    if (!op) return false;
    const auto* v = std::get_if<bj::value>(&*op);
    return v && v->is_string() && v->get_string().empty();
  };
  std::string_view guarded;
  // When both operands are empty, only contains is named.
  if (empty_operand(t.contains))
    guarded = "contains";
  else if (empty_operand(t.not_contains))
    guarded = "not_contains";
  if (!guarded.empty()) {
    out.failed.push_back(failure_text(
        label, guarded, t,
        fmt::format("an empty value matches everything, so {} asserts nothing here — if this came "
                    "from an `a|...|` marker, check that it resolved",
                    guarded)));
    set_code(out, t);
    // Ends the check early: results recorded so far stay, but equality, dates, text and
    // verification do not run, so no claims are stored either.
    return out;
  }

  {
    // Each family gets a fresh context and merges it before the next one starts, which keeps the
    // texts in the order of the families.
    CheckContext ctx(label, t);
    equality_and_ordering(ctx, target, data_type);
    ctx.merge_into(out);
  }
  {
    CheckContext ctx(label, t);
    shape_membership_format(ctx, target, data_type);
    ctx.merge_into(out);
  }
  {
    CheckContext ctx(label, t);
    date_checks(ctx, target, env.now_millis);
    ctx.merge_into(out);
  }
  text_family(label, target, t, out);
  verification(label, target, t, env, out);
  return out;
}

}  // namespace corvane::assertions
