/*
 * Tests a text, array or object target against the operands of one test and records passes and
 * failures, either through the CheckContext or directly in a TestOutcome. Operators left out of
 * the test record nothing. The contains operand is a variant of allow and deny lists, a counted
 * list or a plain JSON value, and the branches rule out the first two before reading the third.
 * Text checks compare folded copies when case_insensitive is set but quote the original target in
 * messages. Array checks compare elements with deep_equal, and object checks look at member names.
 */
#include "assertions/text_checks.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <boost/json/value.hpp>

#include "assertions/compare_helpers.hpp"
#include "config/types/test.hpp"
#include "core/unicode_text.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

bool folding(const config::Test& test) { return test.case_insensitive.value_or(false); }

// The text a list element is looked for as: strings (folded when asked), numbers by their JSON
// text and booleans as words, neither folded; other kinds have none.
struct Needle {
  std::string text;
  // Tells the caller which form of the target to compare with, since a folded needle can miss its
  // match in an unfolded target.
  bool folded = false;
};

std::optional<Needle> element_needle(const bj::value& v, bool fold) {
  if (v.is_string()) {
    return Needle{fold ? fold_case(v.get_string()) : std::string(v.get_string()), fold};
  }
  if (v.is_number()) return Needle{number_json_text(v), false};
  if (v.is_bool()) return Needle{v.get_bool() ? "true" : "false", false};
  return std::nullopt;
}

// Whether an element equals the whole target, under the same rules.
bool element_equals_text(const bj::value& v, std::string_view target, std::string_view folded,
                         bool fold) {
  auto needle = element_needle(v, fold);
  if (!needle) return false;
  // With folding on, the string "True" equals the target "TRUE", but the boolean true gives the
  // unfolded text "true" and does not.
  return needle->text == (needle->folded ? folded : target);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Counts list entries, not occurrences in the target: ["a", "a", "b"] against "a" gives 2, because
// duplicates count separately.
std::size_t count_exact_matches(const std::vector<bj::value>& values, std::string_view target,
                                std::string_view folded, bool fold) {
  std::size_t count = 0;
  for (const auto& v : values) {
    if (element_equals_text(v, target, folded, fold)) ++count;
  }
  return count;
}

}  // namespace

// Both lists are examined even when the first has failed, so target "b" with allowed ["a"] and
// disallowed ["b"] yields two problems joined into one failure. An absent list adds nothing, while
// a present but empty allowed list rejects every target.
void check_allowed_lists_text(CheckContext& ctx, std::string_view op, std::string_view target,
                              const config::ContainsAny& any) {
  const bool fold = folding(ctx.test);
  const std::string folded = fold ? fold_case(target) : std::string();
  std::vector<std::string> problems;
  if (any.allowed) {
    bool found = false;
    for (const auto& v : *any.allowed)
      found = found || element_equals_text(v, target, folded, fold);
    if (!found) {
      problems.push_back(fmt::format("target value '{}' is not in allowed list: [{}]", target,
                                     render_value_list(*any.allowed)));
    }
  }
  if (any.disallowed) {
    bool found = false;
    for (const auto& v : *any.disallowed) {
      found = found || element_equals_text(v, target, folded, fold);
    }
    if (found) {
      problems.push_back(fmt::format("target value '{}' is in disallowed list: [{}]", target,
                                     render_value_list(*any.disallowed)));
    }
  }
  if (problems.empty()) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(op, join(problems, "; ")));
  }
}

// A plain string must occur inside the target, an array needs one element that does, and the
// counted form compares whole texts instead of searching. A plain value of another kind, such as a
// number, records neither a pass nor a failure.
void check_contains_text(CheckContext& ctx, std::string_view target) {
  if (!ctx.test.contains) return;
  const bool fold = folding(ctx.test);
  const std::string folded = fold ? fold_case(target) : std::string();
  const auto& op = *ctx.test.contains;
  if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
    check_allowed_lists_text(ctx, "contains", target, *any);
    return;
  }
  if (const auto* adv = std::get_if<config::ContainsAdv>(&op)) {
    const auto count = count_exact_matches(adv->values, target, folded, fold);
    if (count >= adv->at_least) {
      ctx.pass(ctx.label + "::contains");
    } else {
      ctx.fail(ctx.failure_text(
          "contains", fmt::format("expected target {} to exactly match at least {} of [{}], but "
                                  "found {}",
                                  target, adv->at_least, render_value_list(adv->values), count)));
    }
    return;
  }
  const auto& value = std::get<bj::value>(op);
  if (value.is_string()) {
    // Needle and haystack must both be folded or both be raw; folded is empty when fold is false,
    // so the raw branch searches target.
    const bool found = fold ? folded.find(fold_case(value.get_string())) != std::string::npos
                            : target.find(value.get_string()) != std::string_view::npos;
    if (found) {
      ctx.pass(ctx.label + "::contains");
    } else {
      ctx.fail(ctx.failure_text("contains", fmt::format("expected target {} to contain {}", target,
                                                        std::string_view(value.get_string()))));
    }
    return;
  }
  if (value.is_array()) {
    std::vector<bj::value> list(value.get_array().begin(), value.get_array().end());
    for (const auto& element : list) {
      auto needle = element_needle(element, fold);
      // Null, array and object elements have no text to look for; a list made up of them alone
      // ends in the failure below.
      if (!needle) continue;
      const std::string_view haystack = needle->folded ? std::string_view(folded) : target;
      if (haystack.find(needle->text) != std::string_view::npos) {
        ctx.pass(ctx.label + "::contains");
        return;
      }
    }
    ctx.fail(ctx.failure_text(
        "contains", fmt::format("expected target {} to contain at least one of [{}]", target,
                                render_value_list(list))));
  }
}

// Mirrors check_contains_text with the outcome reversed for counted lists, strings and arrays.
// Allow and deny lists are not reversed: allowed still demands membership and disallowed still
// forbids it.
void check_not_contains_text(CheckContext& ctx, std::string_view target) {
  if (!ctx.test.not_contains) return;
  const bool fold = folding(ctx.test);
  const std::string folded = fold ? fold_case(target) : std::string();
  const auto& op = *ctx.test.not_contains;
  if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
    check_allowed_lists_text(ctx, "not_contains", target, *any);
    return;
  }
  if (const auto* adv = std::get_if<config::ContainsAdv>(&op)) {
    const auto count = count_exact_matches(adv->values, target, folded, fold);
    // With at_least 2, a target equal to one listed value passes and a target equal to two entries
    // fails.
    if (count < adv->at_least) {
      ctx.pass(ctx.label + "::not_contains");
    } else {
      ctx.fail(ctx.failure_text(
          "not_contains",
          fmt::format("expected target {} to exactly match fewer than {} of [{}], but found {} "
                      "matches",
                      target, adv->at_least, render_value_list(adv->values), count)));
    }
    return;
  }
  const auto& value = std::get<bj::value>(op);
  if (value.is_string()) {
    const bool found = fold ? folded.find(fold_case(value.get_string())) != std::string::npos
                            : target.find(value.get_string()) != std::string_view::npos;
    if (found) {
      ctx.fail(ctx.failure_text("not_contains",
                                fmt::format("did not expect target {} to contain {}", target,
                                            std::string_view(value.get_string()))));
    } else {
      ctx.pass(ctx.label + "::not_contains");
    }
    return;
  }
  if (value.is_array()) {
    std::vector<bj::value> list(value.get_array().begin(), value.get_array().end());
    for (const auto& element : list) {
      auto needle = element_needle(element, fold);
      if (!needle) continue;
      const std::string_view haystack = needle->folded ? std::string_view(folded) : target;
      if (haystack.find(needle->text) != std::string_view::npos) {
        // Shows a string as configured, since the needle may be its folded form; for numbers and
        // booleans the needle text is shown.
        const std::string shown =
            element.is_string() ? std::string(element.get_string()) : needle->text;
        ctx.fail(ctx.failure_text(
            "not_contains", fmt::format("did not expect target {} to contain {}", target, shown)));
        return;
      }
    }
    ctx.pass(
        fmt::format("{}::not_contains: none of [{}] found", ctx.label, render_value_list(list)));
  }
}

void record_char_class(CheckContext& ctx, std::string_view flag, std::string_view class_words,
                       std::string_view target, bool expected, bool found) {
  // The flag works both ways: false demands that the class be absent, so this one comparison
  // settles wanted and unwanted findings alike.
  if (found == expected) {
    ctx.pass(fmt::format("{}::{}", ctx.label, flag));
  } else {
    ctx.fail(ctx.failure_text(flag, fmt::format("expected target '{}' to {}contain {}", target,
                                                expected ? "" : "not ", class_words)));
  }
}

namespace {

// Decodes the text from the start and stops at the first code point that satisfies pred; empty
// text gives false.
template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_utf8_at(text, pos);
    // A byte that does not decode is passed to pred as U+FFFD and skipped alone, which keeps the
    // loop moving and lets decoding resume at the next byte.
    const char32_t c = cp ? cp->value : 0xFFFD;
    pos += cp ? cp->length : 1;
    if (pred(c)) return true;
  }
  return false;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Covers more than decimal digits: a superscript two is an "other number" and a Roman numeral sign
// a "letter number".
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

void check_contains_alphabetic(CheckContext& ctx, std::string_view target) {
  if (!ctx.test.contains_text) return;
  record_char_class(ctx, "contains_text", "alphabetic characters", target, *ctx.test.contains_text,
                    any_code_point(target, is_alphabetic));
}

void check_contains_special(CheckContext& ctx, std::string_view target) {
  if (!ctx.test.contains_special) return;
  // Special means whatever is left after letters, numbers and whitespace: "a 1" has none, "a_1"
  // has the underscore, and an undecodable byte counts too because U+FFFD is a symbol.
  const bool found = any_code_point(target, [](char32_t c) {
    return !(is_alphabetic(c) || is_numeric(c) || text::is_unicode_whitespace(c));
  });
  record_char_class(ctx, "contains_special", "special characters", target,
                    *ctx.test.contains_special, found);
}

// Every text starts with, ends with and contains the empty string, so without this guard a prefix,
// suffix or regex operator would give the same result whatever the target.
bool reject_empty_operand(CheckContext& ctx, std::string_view op, std::size_t operand_length) {
  if (operand_length != 0) return false;
  ctx.fail(ctx.failure_text(
      op, fmt::format("an empty value matches everything, so {} asserts nothing here — if this "
                      "came from an `a|...|` marker, check that it resolved",
                      op)));
  return true;
}

namespace {

bool matches_prefix_suffix(bool at_end, std::string_view target, std::string_view candidate) {
  // Must come first: with a longer candidate the subtraction below would wrap around and substr
  // would throw. For "data.csv" and ".csv" it gives 8 - 4, so the last four bytes are compared.
  if (candidate.size() > target.size()) return false;
  return at_end ? target.substr(target.size() - candidate.size()) == candidate
                : target.substr(0, candidate.size()) == candidate;
}

// Serves four operators, with negated and at_end choosing between them. An operand that is absent,
// or neither string nor array, records nothing; otherwise one result is recorded.
void check_prefix_suffix(CheckContext& ctx, std::string_view op,
                         const std::optional<bj::value>& operand, std::string_view target,
                         bool negated, bool at_end) {
  if (!operand || !(operand->is_string() || operand->is_array())) return;
  const bool fold = folding(ctx.test);
  const std::string folded_target = fold ? fold_case(target) : std::string(target);
  const std::string_view to = negated ? "to not" : "to";
  const std::string_view where = at_end ? "end" : "start";
  bool hit = false;
  std::string detail;
  if (operand->is_string()) {
    const std::string_view text = operand->get_string();
    if (reject_empty_operand(ctx, op, text.size())) return;
    hit = matches_prefix_suffix(at_end, folded_target, fold ? fold_case(text) : std::string(text));
    detail = fmt::format("expected target {} {} {} with {}", target, to, where, text);
  } else {
    std::vector<bj::value> list(operand->get_array().begin(), operand->get_array().end());
    for (const auto& element : list) {
      std::string candidate;
      if (element.is_string()) {
        candidate = fold ? fold_case(element.get_string()) : std::string(element.get_string());
      } else if (element.is_number()) {
        // Folded like the strings because folded_target is the only target used here; an exponent
        // letter "E" would otherwise miss its folded form.
        candidate = number_json_text(element);
        if (fold) candidate = fold_case(candidate);
      } else {
        // Booleans are skipped here together with null, arrays and objects, although
        // element_needle gives them a text.
        continue;
      }
      if (matches_prefix_suffix(at_end, folded_target, candidate)) {
        hit = true;
        break;
      }
    }
    detail = fmt::format("expected target {} {} {} with one of [{}]", target, to, where,
                         render_value_list(list));
  }
  // A hit passes the plain operators and fails the negated ones; no hit does the reverse. With no
  // usable element in the list, hit stays false and a negated operator passes.
  if (hit != negated) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(op, detail));
  }
}

void check_like_operator(CheckContext& ctx, std::string_view op,
                         const std::optional<std::string>& pattern, const Pattern& precompiled,
                         bool case_insensitive, bool negated, std::string_view target) {
  if (!pattern) return;
  if (reject_empty_operand(ctx, op, pattern->size())) return;
  auto compiled = like_regex(precompiled, *pattern, case_insensitive);
  // An unusable pattern is recorded as a failure before negation is considered, so not_like cannot
  // pass on a pattern that never ran.
  if (!compiled) {
    ctx.fail(ctx.failure_text(op, compiled.error()));
    return;
  }
  const bool matched = pattern_finds(**compiled, target);
  if (matched != negated) {
    ctx.pass(fmt::format("{}::{}", ctx.label, op));
  } else {
    ctx.fail(ctx.failure_text(
        op, fmt::format("expected target {} to {}match pattern {}{}", target, negated ? "not " : "",
                        *pattern, case_insensitive ? " (case-insensitive)" : "")));
  }
}

}  // namespace

// The operators are independent: a failure does not stop the later ones, so one target can add up
// to ten results to the context.
void check_text_patterns(CheckContext& ctx, std::string_view target) {
  const auto& t = ctx.test;
  check_prefix_suffix(ctx, "starts_with", t.starts_with, target, false, false);
  check_prefix_suffix(ctx, "not_starts_with", t.not_starts_with, target, true, false);
  check_prefix_suffix(ctx, "ends_with", t.ends_with, target, false, true);
  check_prefix_suffix(ctx, "not_ends_with", t.not_ends_with, target, true, true);
  // Here the two flags are case_insensitive and negated, so the operator's name decides about case
  // and the test's own case_insensitive setting is not passed on.
  check_like_operator(ctx, "like", t.like, t.compiled_like, false, false, target);
  check_like_operator(ctx, "ilike", t.ilike, t.compiled_ilike, true, false, target);
  check_like_operator(ctx, "not_like", t.not_like, t.compiled_not_like, false, true, target);
  check_like_operator(ctx, "not_ilike", t.not_ilike, t.compiled_not_ilike, true, true, target);

  // The guard records its own failure, so an empty operand yields exactly one result and the block
  // is skipped.
  if (t.not_regex && !reject_empty_operand(ctx, "not_regex", t.not_regex->size())) {
    // A missing precompiled pattern is compiled into this local, so the test stays unchanged and a
    // later call compiles again.
    Pattern compiled = t.compiled_not_regex;
    std::string error;
    if (!compiled) {
      auto made = compile_pattern(*t.not_regex);
      if (made)
        compiled = *made;
      else
        error = made.error();
    }
    // A pattern that does not compile fails the operator instead of counting as not found in the
    // target.
    if (!compiled) {
      ctx.fail(ctx.failure_text("not_regex",
                                fmt::format("invalid pattern {}: {}", *t.not_regex, error)));
    } else if (pattern_finds(*compiled, target)) {
      ctx.fail(ctx.failure_text("not_regex",
                                fmt::format("{} matches pattern {}", target, *t.not_regex)));
    } else {
      ctx.pass(ctx.label + "::not_regex");
    }
  }
  if (t.regex && !reject_empty_operand(ctx, "regex", t.regex->size())) {
    Pattern compiled = t.compiled_regex;
    std::string error;
    if (!compiled) {
      auto made = compile_pattern(*t.regex);
      if (made)
        compiled = *made;
      else
        error = made.error();
    }
    if (!compiled) {
      // Unlike not_regex, a bad pattern is recorded through fail_without_code and under the name
      // bad_regex, which keeps it apart from an ordinary mismatch.
      ctx.fail_without_code(ctx.failure_text("bad_regex", fmt::format("{}, {}", *t.regex, error)));
    } else if (pattern_finds(*compiled, target)) {
      ctx.pass(ctx.label + "::regex");
    } else {
      ctx.fail(ctx.failure_text("regex", fmt::format("{} does not match pattern", target)));
    }
  }
}

namespace {

// Compares whole values, so nested arrays and objects can match; the case_insensitive setting is
// not consulted for arrays.
bool list_has_deep(const bj::array& list, const bj::value& v) {
  for (const auto& e : list) {
    if (deep_equal(e, v)) return true;
  }
  return false;
}

bool vector_has_deep(const std::vector<bj::value>& list, const bj::value& v) {
  for (const auto& e : list) {
    if (deep_equal(e, v)) return true;
  }
  return false;
}

// Looks from the target's side: each element must be in allowed and none in disallowed. Target [1,
// 5] with allowed [1] and disallowed [5] gives two problems, both naming 5. An empty target gives
// none.
std::vector<std::string> array_any_problems(const bj::array& target,
                                            const config::ContainsAny& any) {
  std::vector<std::string> problems;
  if (any.allowed && !target.empty()) {
    std::vector<bj::value> offending;
    for (const auto& e : target) {
      if (!vector_has_deep(*any.allowed, e)) offending.push_back(e);
    }
    if (!offending.empty()) {
      problems.push_back(
          fmt::format("array contains values not in allowed list: [{}] (allowed: [{}])",
                      render_value_list(offending), render_value_list(*any.allowed)));
    }
  }
  if (any.disallowed && !target.empty()) {
    std::vector<bj::value> offending;
    for (const auto& e : target) {
      if (vector_has_deep(*any.disallowed, e)) offending.push_back(e);
    }
    if (!offending.empty()) {
      problems.push_back(fmt::format("array contains disallowed values: [{}] (disallowed: [{}])",
                                     render_value_list(offending),
                                     render_value_list(*any.disallowed)));
    }
  }
  return problems;
}

// Counts listed values found in the target, not target elements: target [1, 1, 2] with values [1,
// 3] gives 1, while values [1, 1] give 2.
std::size_t count_present(const bj::array& target, const std::vector<bj::value>& values) {
  std::size_t count = 0;
  for (const auto& v : values) {
    if (list_has_deep(target, v)) ++count;
  }
  return count;
}

}  // namespace

// Adds exactly one pass or one failure for each of the two operators that is set; detail stays
// unset until a reason to fail is found.
void check_array_containment(const std::string& label, const bj::array& target,
                             const config::Test& test, TestOutcome& outcome) {
  if (test.contains) {
    const auto& op = *test.contains;
    std::optional<std::string> detail;
    if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
      auto problems = array_any_problems(target, *any);
      if (!problems.empty()) detail = join(problems, "; ");
    } else if (const auto* adv = std::get_if<config::ContainsAdv>(&op)) {
      const auto count = count_present(target, adv->values);
      if (count < adv->at_least) {
        detail = fmt::format("array must contain at least {} of [{}], but found {} matches",
                             adv->at_least, render_value_list(adv->values), count);
      }
    } else {
      const auto& value = std::get<bj::value>(op);
      // The operand is looked up as a single element, even when it is an array: [1, 2] is found in
      // [[1, 2], 3] but not in [1, 2, 3].
      if (!list_has_deep(target, value)) {
        detail = "array does not contain " + compact_json(value);
      }
    }
    if (detail) {
      outcome.failed.push_back(failure_text(label, "contains", test, *detail));
    } else {
      outcome.passed.push_back(label + "::contains");
    }
  }
  if (test.not_contains) {
    const auto& op = *test.not_contains;
    std::optional<std::string> detail;
    if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
      // The lists mean the same under not_contains as under contains, so a target element outside
      // allowed is a failure here too.
      auto problems = array_any_problems(target, *any);
      if (!problems.empty()) detail = join(problems, "; ");
    } else if (const auto* adv = std::get_if<config::ContainsAdv>(&op)) {
      const auto count = count_present(target, adv->values);
      if (count >= adv->at_least) {
        detail = fmt::format("array must contain fewer than {} of [{}], but found {} matches",
                             adv->at_least, render_value_list(adv->values), count);
      }
    } else {
      const auto& value = std::get<bj::value>(op);
      if (list_has_deep(target, value)) {
        detail = "array should not contain " + compact_json(value);
      }
    }
    if (detail) {
      outcome.failed.push_back(failure_text(label, "not_contains", test, *detail));
    } else {
      outcome.passed.push_back(label + "::not_contains");
    }
  }
}

namespace {

// Only string entries can name a key, so a number 1 in the list does not match the member "1".
bool has_string_key(const std::vector<bj::value>& list, std::string_view key) {
  for (const auto& e : list) {
    if (e.is_string() && e.get_string() == key) return true;
  }
  return false;
}

std::string quoted_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out;
}

}  // namespace

// Member values play no part: operands are matched against names alone, and without case folding.
void check_object_containment(const std::string& label, const bj::object& target,
                              const config::Test& test, TestOutcome& outcome) {
  if (test.contains) {
    const auto& op = *test.contains;
    std::optional<std::string> detail;
    // Cleared for a plain value that is neither string nor array, which then records nothing under
    // contains.
    bool applies = true;
    if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
      std::vector<std::string> problems;
      if (any->allowed) {
        std::vector<std::string> offending;
        // An empty object has no offending member, so it passes any allow list, even an empty one.
        for (const auto& m : target) {
          if (!has_string_key(*any->allowed, m.key())) offending.emplace_back(m.key());
        }
        if (!offending.empty()) {
          problems.push_back(
              fmt::format("object contains keys not in allowed list: [{}] (allowed: [{}])",
                          quoted_keys(offending), render_value_list(*any->allowed)));
        }
      }
      if (any->disallowed) {
        std::vector<std::string> offending;
        for (const auto& m : target) {
          if (has_string_key(*any->disallowed, m.key())) offending.emplace_back(m.key());
        }
        if (!offending.empty()) {
          problems.push_back(fmt::format("object contains disallowed keys: [{}] (disallowed: [{}])",
                                         quoted_keys(offending),
                                         render_value_list(*any->disallowed)));
        }
      }
      if (!problems.empty()) detail = join(problems, "; ");
    } else if (const auto* adv = std::get_if<config::ContainsAdv>(&op)) {
      std::size_t count = 0;
      for (const auto& v : adv->values) {
        // Entries that are not strings add nothing to the count but still appear in the message.
        if (v.is_string() && target.contains(v.get_string())) ++count;
      }
      if (count < adv->at_least) {
        detail = fmt::format("object must contain at least {} of keys [{}], but found {} matches",
                             adv->at_least, render_value_list(adv->values), count);
      }
    } else {
      const auto& value = std::get<bj::value>(op);
      if (value.is_string()) {
        if (!target.contains(value.get_string())) {
          detail =
              fmt::format("object does not contain key '{}'", std::string_view(value.get_string()));
        }
      } else if (value.is_array()) {
        bool found = false;
        for (const auto& e : value.get_array()) {
          // One listed key is enough; an empty array finds none and fails.
          if (e.is_string() && target.contains(e.get_string())) found = true;
        }
        if (!found) {
          std::vector<bj::value> list(value.get_array().begin(), value.get_array().end());
          detail = fmt::format("object does not contain at least one of keys [{}]",
                               render_value_list(list));
        }
      } else {
        applies = false;
      }
    }
    if (applies) {
      if (detail) {
        outcome.failed.push_back(failure_text(label, "contains", test, *detail));
      } else {
        outcome.passed.push_back(label + "::contains");
      }
    }
  }
  if (test.not_contains) {
    const auto& op = *test.not_contains;
    std::optional<std::string> detail;
    if (const auto* any = std::get_if<config::ContainsAny>(&op)) {
      std::vector<std::string> problems;
      if (any->allowed) {
        std::vector<std::string> offending;
        for (const auto& m : target) {
          if (!has_string_key(*any->allowed, m.key())) offending.emplace_back(m.key());
        }
        if (!offending.empty()) {
          problems.push_back("keys not in allowed list: '" + join(offending, "', '") + "'");
        }
      }
      if (any->disallowed) {
        std::vector<std::string> offending;
        for (const auto& m : target) {
          if (has_string_key(*any->disallowed, m.key())) offending.emplace_back(m.key());
        }
        if (!offending.empty()) {
          problems.push_back("disallowed keys present: '" + join(offending, "', '") + "'");
        }
      }
      if (!problems.empty()) detail = join(problems, "; ");
    } else if (std::holds_alternative<config::ContainsAdv>(op)) {
      // The counted form is refused whatever the target holds, whereas contains accepts it.
      detail = "not_contains on an object takes a key or a list of keys";
    } else {
      const auto& value = std::get<bj::value>(op);
      if (value.is_string()) {
        if (target.contains(value.get_string())) {
          detail = fmt::format("object should not contain key '{}'",
                               std::string_view(value.get_string()));
        }
      } else if (value.is_array()) {
        std::vector<std::string> present;
        // Collects all listed keys that are present so the message can name them together; an
        // empty list leaves nothing and passes.
        for (const auto& e : value.get_array()) {
          if (e.is_string() && target.contains(e.get_string()))
            present.emplace_back(e.get_string());
        }
        if (!present.empty()) {
          detail = "object should not contain key(s) '" + join(present, "', '") + "'";
        }
      } else {
        // A number, boolean or null operand fails here, while under contains it records nothing.
        detail = "not_contains on an object takes a key or a list of keys";
      }
    }
    if (detail) {
      outcome.failed.push_back(failure_text(label, "not_contains", test, *detail));
      if (test.http_code_on_error) outcome.http_code = test.http_code_on_error;
    } else {
      outcome.passed.push_back(label + "::not_contains");
    }
  }
}

}  // namespace corvane::assertions
