// Regular-expression builtins: test, match, capture, scan, split and splits, sub and gsub. Each
// takes the pattern and its flags as two arguments, or (with one argument) as the pattern alone or
// the array [pattern, flags].

#include "jq/natives.hpp"
#include "jq/regex.hpp"

namespace corvane::jq {

namespace {

// The input text of a regex builtin.
std::string_view subject(const value& in) {
  if (!in.is_string()) throw type_error(describe(in) + " cannot be matched, as it is not a string");
  return in.get_string();
}

jq::Regex make_regex(const value& re, const value& flags) {
  if (!re.is_string()) throw type_error(describe(re) + " cannot be matched, as it is not a string");
  if (!flags.is_null() && !flags.is_string()) throw type_error(describe(flags) + " is not a string");
  const std::string_view letters = flags.is_string() ? std::string_view(flags.get_string()) : "";
  auto rx = jq::compile_regex(re.get_string(), letters);
  if (!rx) throw type_error(std::move(rx.error()));
  return std::move(*rx);
}

// The pattern of a one-argument call: a string, or [pattern] or [pattern, flags].
jq::Regex regex_of(const value& re) {
  if (re.is_string()) return make_regex(re, nullptr);
  if (const auto* a = re.if_array(); a && !a->empty()) {
    return make_regex((*a)[0], a->size() > 1 ? (*a)[1] : value(nullptr));
  }
  throw type_error(fmt::format("{} not a string or array", jq::type_name(re)));
}

// Runs the body once per compiled pattern the call's arguments give (two-argument forms take
// every pair of their values, the flags outermost).
bool each_regex(const CallSite& c, const std::function<bool(const jq::Regex&)>& body) {
  if (c.n.kids.size() == 1) return c.each(0, [&](value re) { return body(regex_of(re)); });
  return c.each(1, [&](value flags) {
    return c.each(0, [&](value re) { return body(make_regex(re, flags)); });
  });
}

std::string_view piece(std::string_view s, const jq::MatchSpan& span) {
  return s.substr(span.begin, span.end - span.begin);
}

// The named captures of one match: name to text, null for a group that took no part.
object capture_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                      std::string_view s) {
  object o;
  for (std::size_t k = 0; k < m.groups.size() && k < names.size(); ++k) {
    if (names[k].empty()) continue;
    const auto& g = m.groups[k];
    o[names[k]] = g ? value(piece(s, *g)) : value(nullptr);
  }
  return o;
}

// One match as jq describes it: offsets and lengths in code points, every capture group with its
// name (null when unnamed); a group that took no part has offset -1 and string null.
value match_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                   std::string_view s) {
  auto span_object = [&](const jq::MatchSpan& span) {
    object o;
    o["offset"] = static_cast<std::int64_t>(code_point_count(s.substr(0, span.begin)));
    o["length"] = static_cast<std::int64_t>(code_point_count(piece(s, span)));
    o["string"] = piece(s, span);
    return o;
  };
  object whole = span_object(m.whole);
  array captures;
  for (std::size_t k = 0; k < m.groups.size(); ++k) {
    object c;
    if (m.groups[k]) {
      c = span_object(*m.groups[k]);
    } else {
      c["offset"] = -1;
      c["length"] = 0;
      c["string"] = nullptr;
    }
    c["name"] = k < names.size() && !names[k].empty() ? value(names[k]) : value(nullptr);
    captures.push_back(std::move(c));
  }
  whole["captures"] = std::move(captures);
  return whole;
}

bool test_native(const CallSite& c) {
  return each_regex(c, [&](const jq::Regex& rx) {
    return c.out(!jq::find_matches(rx, subject(c.in), false).empty());
  });
}

enum class Shape { Match, Capture, Scan };

// match, capture and scan: one output per match (every match with "g", and always for scan).
template <Shape S>
bool matches_native(const CallSite& c) {
  return each_regex(c, [&](jq::Regex rx) {
    if (S == Shape::Scan) rx.global = true;
    const std::string_view s = subject(c.in);
    const auto names = jq::group_names(rx);
    for (const auto& m : jq::find_group_matches(rx, s, false)) {
      c.ip.step();
      value r;
      if (S == Shape::Match) {
        r = match_object(m, names, s);
      } else if (S == Shape::Capture) {
        r = capture_object(m, names, s);
      } else if (m.groups.empty()) {
        r = value(piece(s, m.whole));
      } else {
        array texts;
        for (const auto& g : m.groups) texts.push_back(g ? value(piece(s, *g)) : value(nullptr));
        r = std::move(texts);
      }
      if (!c.out(std::move(r))) return false;
    }
    return true;
  });
}

// The pieces of `s` between the matches of `rx`, the empty ones included.
array split_by_regex(const jq::Regex& rx, std::string_view s) {
  array r;
  std::size_t last = 0;
  for (const auto& m : jq::find_matches(rx, s, true)) {
    r.emplace_back(s.substr(last, m.begin - last));
    last = m.end;
  }
  r.emplace_back(s.substr(last));
  return r;
}

bool split_native(const CallSite& c) {
  return each_regex(c, [&](const jq::Regex& rx) { return c.out(split_by_regex(rx, subject(c.in))); });
}

bool splits_native(const CallSite& c) {
  return each_regex(c, [&](const jq::Regex& rx) {
    for (auto& part : split_by_regex(rx, subject(c.in))) {
      if (!c.out(std::move(part))) return false;
    }
    return true;
  });
}

// sub and gsub: the replacement is evaluated over each match's named captures and may give
// several strings; the outputs are every combination of them, the first match's choice varying
// fastest. Flags are the third argument.
template <bool All>
bool replace_native(const CallSite& c) {
  auto replace = [&](jq::Regex rx) {
    if (All) rx.global = true;
    const std::string_view s = subject(c.in);
    const auto names = jq::group_names(rx);
    const auto found = jq::find_group_matches(rx, s, false);
    std::vector<std::vector<value>> choices;
    for (const auto& m : found) {
      choices.push_back(c.ip.collect(c.arg(1), value(capture_object(m, names, s)), c.env));
      if (choices.back().empty()) return true;
    }
    // Which output of each match's replacement the next result takes.
    std::vector<std::size_t> pick(found.size(), 0);
    while (true) {
      c.ip.step();
      std::string r;
      std::size_t last = 0;
      for (std::size_t k = 0; k < found.size(); ++k) {
        r += s.substr(last, found[k].whole.begin - last);
        const value& insert = choices[k][pick[k]];
        if (!insert.is_string()) {
          throw type_error(fmt::format("{} and {} cannot be added", describe(value(r)), describe(insert)));
        }
        charge_bytes(r.size() + insert.get_string().size());
        r += std::string_view(insert.get_string());
        last = found[k].whole.end;
      }
      r += s.substr(last);
      if (!c.out(value(r, built_storage()))) return false;
      std::size_t k = 0;
      while (k < pick.size() && ++pick[k] == choices[k].size()) pick[k++] = 0;
      if (k == pick.size()) return true;
    }
  };
  if (c.n.kids.size() == 2) return c.each(0, [&](value re) { return replace(make_regex(re, nullptr)); });
  return c.each(2, [&](value flags) {
    return c.each(0, [&](value re) { return replace(make_regex(re, flags)); });
  });
}

constexpr NativeEntry entries[] = {
    {"test", 1, test_native},
    {"test", 2, test_native},
    {"match", 1, matches_native<Shape::Match>},
    {"match", 2, matches_native<Shape::Match>},
    {"capture", 1, matches_native<Shape::Capture>},
    {"capture", 2, matches_native<Shape::Capture>},
    {"scan", 1, matches_native<Shape::Scan>},
    {"scan", 2, matches_native<Shape::Scan>},
    {"split", 2, split_native},
    {"splits", 1, splits_native},
    {"splits", 2, splits_native},
    {"sub", 2, replace_native<false>},
    {"sub", 3, replace_native<false>},
    {"gsub", 2, replace_native<true>},
    {"gsub", 3, replace_native<true>},
};

}  // namespace

std::span<const NativeEntry> regex_natives() { return entries; }

}  // namespace corvane::jq
