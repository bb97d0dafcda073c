/*
 * Finds mistakes in a configuration before it runs, in two separate ways. `lint_config` works on
 * the parsed configuration: `Linter` runs a fixed series of passes that append to one list of
 * findings, then sorts it by message. `lint_config_text` works on the YAML text instead, so it can
 * give a line: it walks the parser's events with a stack of open collections, works out the path
 * and key of each scalar, and hands them to `lint_scalar`, which judges jq filters, marker steps
 * and markers that do not close. Neither way stops at the first finding, and values that depend on
 * markers are mostly passed over, since they are known only at run time.
 */
#include "loading/lint.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "config/resolution/marked_slots.hpp"
#include "config/writing/text.hpp"
#include "config/yaml/events.hpp"
#include "core/marker_text.hpp"
#include "core/totp.hpp"
#include "core/unicode_text.hpp"
#include "jq/jq.hpp"
#include "loading/load_messages.hpp"
#include "templates/markers.hpp"
#include "templates/template_value.hpp"

namespace corvane::loading {

namespace {

using config::Action;
using config::ActionList;


std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// A marker root listed here is not looked up among the actions, so a source missing from the list
// would be reported as an undefined action. The comparison is exact and case-sensitive. The two
// prefixes cover roots that carry text of their own, such as `string(...)`, which a plain list
// cannot hold.
bool is_known_source(std::string_view root) {
  static constexpr std::array<std::string_view, 17> kSources{
      "ip",       "env",     "var",      "body",     "test",     "uuid",
      "state",    "params",  "cx_var",   "secret",   "request",  "headers",
      "include",  "raw_body", "org_uuid", "internal", "template"};
  if (root.starts_with("string(") || root.starts_with("timestamp:")) return true;
  return std::find(kSources.begin(), kSources.end(), root) != kSources.end();
}

// A subset of the known sources, used to recognise an `input:` that is resolved before its action
// runs. `env` or `secret`, for example, are known but not request-scoped.
bool is_request_scoped(std::string_view root) {
  static constexpr std::array<std::string_view, 7> kSources{
      "ip", "body", "test", "params", "headers", "request", "raw_body"};
  return std::find(kSources.begin(), kSources.end(), root) != kSources.end();
}

// The fallback has the same form that `ActionIndex` registers, so the label of an unnamed action
// in a message is also a name a condition can use.
std::string index_label(const Action& action, std::size_t position) {
  return action.name ? *action.name : fmt::format("cx.action.{}", position);
}

// The script of a code step: the text alone, or `source` of the full form.
const std::string* code_source(const Action& action) {
  if (!action.code) return nullptr;
  if (auto* text = std::get_if<std::string>(&*action.code)) return text;
  return &std::get<config::Box<config::CodeConfig>>(*action.code)->source;
}

// A condition is either a plain list of names or a full form with an `actions` list. Both are
// appended to `out`, so a caller can gather several conditions into one list.
void append_condition_names(const std::optional<config::RunCondition>& condition,
                            std::vector<std::string>& out) {
  if (!condition) return;
  if (auto* names = std::get_if<std::vector<std::string>>(&*condition)) {
    out.insert(out.end(), names->begin(), names->end());
  } else {
    const auto& full = std::get<config::RunOnConfig>(*condition);
    out.insert(out.end(), full.actions.begin(), full.actions.end());
  }
}

// The name table and the dependency levels of one interface's top-level actions.
struct ActionIndex {
  std::unordered_map<std::string, std::size_t> names;
  std::vector<std::size_t> levels;

  explicit ActionIndex(const ActionList& actions) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
      // The first action of a duplicated name keeps it, because `try_emplace` does not overwrite.
      // The positional name is added even when the action has a name, so the second action can be
      // found both as `B` and as `cx.action.1`.
      if (actions[i].name) names.try_emplace(*actions[i].name, i);
      names.try_emplace(fmt::format("cx.action.{}", i), i);
    }
    levels.assign(actions.size(), 0);
    // An action's level is one more than the highest level among its dependencies, or 0 without
    // any. With A free, B after A, C after A and B, and D free, the levels are 0, 1, 2 and 0. All
    // names are registered before this loop, so a name that points forward is found and then
    // passed over below, not taken for an unknown one.
    for (std::size_t i = 0; i < actions.size(); ++i) {
      std::vector<std::string> deps;
      append_condition_names(actions[i].depends_on, deps);
      append_condition_names(actions[i].run_when_succeeded, deps);
      append_condition_names(actions[i].run_when_failed, deps);
      std::optional<std::size_t> highest;
      for (const auto& dep : deps) {
        std::optional<std::size_t> j;
        if (dep == "previous") {
          if (i > 0) j = i - 1;
        } else if (auto it = names.find(dep); it != names.end()) {
          j = it->second;
        }
        // Unknown names, the action itself and later actions do not raise the level. This also
        // ensures that `levels[*j]` has already been computed when it is read.
        if (!j || *j >= i) continue;
        highest = std::max(highest.value_or(0), levels[*j]);
      }
      levels[i] = highest ? *highest + 1 : 0;
    }
  }

  std::optional<std::size_t> position(std::string_view name) const {
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return it->second;
  }

  // Whether action i may read action j's result: itself, or an action of a lower level.
  bool reachable(std::size_t i, std::size_t j) const { return j == i || levels[j] < levels[i]; }
};

// The marker content of an input text: after "a|", without a final "|".
std::optional<std::string> input_content(std::string_view input) {
  const std::string_view t = trim(input);
  // `a|` alone has no content. The size check also keeps the rest non-empty until the final pipe
  // is removed.
  if (!t.starts_with("a|") || t.size() <= 2) return std::nullopt;
  std::string_view rest = t.substr(2);
  // One final pipe is removed: `a|body::id|` and `a|body::id` both give `body::id`, while `a||`
  // leaves nothing and is refused just below.
  if (rest.ends_with('|')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The names, each in backticks, joined by commas.
std::string listed_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// What follows a name that names nothing in a finding: the names there are, in backticks, and
// the nearest to it when one is near enough to be what was meant; `none` when there are none.
std::string names_there_are(std::string_view wrong, const std::vector<std::string>& names,
                            std::string_view none) {
  // The result begins with its own space or colon because callers place it directly after the word
  // "is" in their message.
  if (names.empty()) return fmt::format(" ({})", none);
  std::string out = ": " + listed_names(names);
  if (const std::string nearest = nearest_key(wrong, names); !nearest.empty()) {
    out += fmt::format(" (did you mean `{}`?)", nearest);
  }
  return out;
}

// The names of a list's actions, in list order, each once.
std::vector<std::string> action_names(const ActionList& list) {
  std::vector<std::string> names;
  for (const auto& action : list) {
    if (action.name && std::find(names.begin(), names.end(), *action.name) == names.end()) {
      names.push_back(*action.name);
    }
  }
  return names;
}

// Goes through nested arrays and objects and gathers the contents of markers from strings. Object
// keys are not searched, only their values.
void collect_strings(const boost::json::value& v, std::vector<std::string>& out) {
  if (auto* s = v.if_string()) {
    for (auto& content : templates::find_action_markers(std::string_view(*s))) {
      out.push_back(std::move(content));
    }
  } else if (auto* a = v.if_array()) {
    for (const auto& e : *a) collect_strings(e, out);
  } else if (auto* o = v.if_object()) {
    for (const auto& m : *o) collect_strings(m.value(), out);
  }
}

// Gathers the marker contents an action uses outside its script. `input` and its fallbacks are
// read separately first because they may leave out the closing pipe; they are in the serialized
// form too, so the same content can appear twice. The caller has to remove duplicates, as
// `references` does by root name.
std::vector<std::string> action_marker_contents(const Action& action) {
  std::vector<std::string> out;
  if (action.input) {
    if (auto c = input_content(*action.input)) out.push_back(std::move(*c));
  }
  if (action.input_fallbacks) {
    for (const auto& fallback : *action.input_fallbacks) {
      if (auto c = input_content(fallback)) out.push_back(std::move(*c));
    }
  }
  boost::json::value form = config::to_json_value(action);
  if (auto* object = form.if_object()) {
    // Nested actions are cut out so that their markers are not charged to the action that holds
    // them, whose siblings are a different list.
    object->erase("actions");
    // Script text is removed because `per_action_settings` judges the markers in it by other
    // rules. In the full form only `source` goes, so markers in the other fields of `code` are
    // still collected.
    if (auto* code = object->if_contains("code")) {
      if (auto* full = code->if_object()) {
        full->erase("source");
      } else {
        object->erase("code");
      }
    }
  }
  collect_strings(form, out);
  return out;
}

// Letters and digits are judged by Unicode category, so a name such as `Größe` is accepted, while
// blanks and quotes are not.
bool is_name_char(char32_t c) {
  return c == '-' || c == '.' || c == '_' || u_isalnum(static_cast<UChar32>(c));
}

// The names of the `$('name')` reads of a script, first first, each once.
std::vector<std::string> script_reads(std::string_view source) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while ((pos = source.find("$(", pos)) != std::string_view::npos) {
    pos += 2;
    // The search goes on from just after `$(`, so a `$(` that is no quoted read, or a malformed
    // one, costs only itself and later reads are still found.
    if (pos >= source.size() || (source[pos] != '\'' && source[pos] != '"')) continue;
    const char quote = source[pos];
    std::size_t at = pos + 1;
    bool valid = true;
    while (at < source.size() && source[at] != quote) {
      auto cp = text::decode_utf8_at(source, at);
      if (!cp || !is_name_char(cp->value)) {
        valid = false;
        break;
      }
      at += cp->length;
    }
    // Refuses a bad character, an empty name, a string that does not end, and anything but `)`
    // right after the quote. The length check comes before the reads of `source[at]` and
    // `source[at + 1]`, which could otherwise pass the end. `$('Get Orders')` is skipped because
    // of its blank.
    if (!valid || at == pos + 1 || at + 1 >= source.size() || source[at] != quote ||
        source[at + 1] != ')') {
      continue;
    }
    std::string name(source.substr(pos + 1, at - pos - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    pos = at + 2;
  }
  return names;
}

// Checks one parsed configuration. The object is meant for one run: the passes share `findings_`,
// and `run` moves that list out at the end. It keeps a reference to the configuration, which must
// outlive it.
class Linter {
 public:
  explicit Linter(const config::IntegrationConfig& config) : config_(config) {}

  std::vector<LintFinding> run() {
    declared_data_types();
    on_error();
    references();
    conditions();
    databases();
    per_action_settings();
    verifying_keys();
    // Sorting by message makes the order independent of the order of the passes. Being stable, it
    // leaves equal messages in the order they were found.
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const LintFinding& a, const LintFinding& b) { return a.message < b.message; });
    return std::move(findings_);
  }

 private:
  // The second value tells the two severities apart: false for an error, true for a warning.
  void error(std::string message) { findings_.push_back({std::move(message), false}); }
  void warning(std::string message) { findings_.push_back({std::move(message), true}); }

  void declared_data_types() {
    for (const auto& [name, interface] : config_.interfaces) {
      for (const auto& action : interface->actions) {
        if (!action.assert_ || !action.assert_->tests) continue;
        for (const auto& test : *action.assert_->tests) {
          // `is_type_name` trims and ignores case, so ` number ` is accepted. A test that declares
          // no type is left alone.
          if (!test.data_type || is_type_name(*test.data_type)) continue;
          error(fmt::format(
              "interface '{}': action '{}' declares data_type '{}', which is not one of {} \u2014 "
              "the comparison it was meant to settle would be refused at run time",
              name, action.name.value_or("(unnamed)"), *test.data_type,
              "Number, String, Array, Object"));
        }
      }
    }
  }

  void on_error() {
    if (!config_.on_error) return;
    const std::string& target = config_.on_error->interface;
    if (!config_.interfaces.contains(target)) {
      error(fmt::format("on_error names interface '{}', which this config does not define \u2014 "
                        "the handler would never run",
                        target));
    } else if (config_.interfaces.size() == 1) {
      // Here the target exists and is the sole interface, so the failure it would handle could
      // come only from itself. With a second interface there is something for it to handle, and
      // nothing is reported.
      warning(fmt::format(
          "on_error names '{}', the only interface in this config \u2014 a handler cannot handle "
          "its own failure, so it will never run",
          target));
    }
  }

  void references() {
    for (const auto& [name, interface] : config_.interfaces) {
      const auto& actions = interface->actions;
      if (actions.empty()) continue;
      const ActionIndex index(actions);
      for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& action = actions[i];
        const std::string label = index_label(action, i);
        // One finding is made per root and action. If `a|Gone::x|` and `a|Gone::y|` both stand in
        // an action, only the first is reported, since both have the same cause.
        std::set<std::string> judged;
        for (const auto& content : action_marker_contents(action)) {
          auto root = templates::marker_root_name(content);
          if (!root || is_known_source(*root) || !judged.insert(*root).second) continue;
          const auto j = index.position(*root);
          // An unknown name is an error because no run can give it a value. A known action that is
          // not on a lower level is a warning, since whether its output is there depends on
          // timing.
          if (!j) {
            error(fmt::format(
                "interface '{}': action '{}' references 'a|{}|' but '{}' is not a known input "
                "source or a defined action in this interface \u2014 it will always resolve to null",
                name, label, content, *root));
          } else if (!index.reachable(i, *j)) {
            warning(fmt::format(
                "interface '{}': action '{}' references action '{}' (via 'a|{}|') but does not "
                "declare a dependency on it \u2014 the actions run concurrently, so '{}' output may "
                "be missing. Add `depends_on: [{}]` (or run_when_succeeded)",
                name, label, *root, content, *root, *root));
          }
        }
        const std::string* source = code_source(action);
        if (!source) continue;
        // Script reads are not compared with the known sources: `$('body')` asks for an action
        // called `body`, so a source of that name does not satisfy it. `script_reads` already
        // returns each name once, so no set is needed here.
        for (const auto& read : script_reads(*source)) {
          const auto j = index.position(read);
          if (!j) {
            warning(fmt::format(
                "interface '{}': the script in action '{}' reads `$('{}')`, but '{}' is not an "
                "action in this interface \u2014 the script will see `undefined`",
                name, label, read, read));
          } else if (!index.reachable(i, *j)) {
            warning(fmt::format(
                "interface '{}': the script in action '{}' reads `$('{}')` but does not declare a "
                "dependency on it \u2014 the actions run concurrently, so the script may read it "
                "before it has run and see nothing. Add `depends_on: [{}]` (use depends_on rather "
                "than run_when_succeeded when '{}' can be skipped)",
                name, label, read, read, read));
          }
        }
      }
    }
  }

  // Calls check(interface name, action, index label) for every action of the tree, nested lists
  // included.
  template <class Check>
  void walk(const std::string& name, const ActionList& list, const Check& check) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The position starts again at 0 in each nested list, so an unnamed action is labelled by
      // its place in its own list. The check sees a parent before the actions nested in it.
      check(name, list[i], index_label(list[i], i));
      if (list[i].actions) walk(name, *list[i].actions, check);
    }
  }

  template <class Check>
  void walk_all(const Check& check) {
    for (const auto& [name, interface] : config_.interfaces) walk(name, interface->actions, check);
  }

  // Calls check(interface name, list) for every list of actions of the tree, nested ones included.
  template <class Check>
  void walk_lists(const std::string& name, const ActionList& list, const Check& check) {
    check(name, list);
    for (const auto& action : list) {
      if (action.actions) walk_lists(name, *action.actions, check);
    }
  }

  // A condition that names no action of its own list refuses the action at each run, so it never
  // runs. "previous" and the "cx.action." forms are told by position, which the run decides.
  void conditions() {
    for (const auto& [interface_name, interface] : config_.interfaces) {
      // The address is kept to tell the top list from nested ones. `walk_lists` passes lists by
      // reference, so the comparison in the callback holds; a copy of the list anywhere on the way
      // would make the top list look nested.
      const ActionList* top = &interface->actions.list();
      walk_lists(interface_name, *top, [&](const std::string& name, const ActionList& list) {
        const ActionIndex index(list);
        // A nested list's conditions name the actions of that list.
        const std::string_view where = &list == top ? "this interface" : "its nested list";
        const std::vector<std::string> names = action_names(list);
        if (!list.empty()) first_action_conditions(name, list[0], index, where);
        // Starts at 1 because the first action has rules of its own, applied just above.
        for (std::size_t i = 1; i < list.size(); ++i) {
          const Action& action = list[i];
          for (const auto& [key, listed] : condition_names(action)) {
            // A new set per key, so a wrong name repeated within `depends_on` is reported once,
            // but the same name under `depends_on` and `run_when_failed` gives two findings, one
            // for each place to correct.
            std::set<std::string> judged;
            for (const auto& reference : listed) {
              if (reference == "previous" || reference.starts_with("cx.action.")) continue;
              if (index.position(reference) || !judged.insert(reference).second) continue;
              error(fmt::format(
                  "interface '{}': action '{}' lists '{}' in `{}`, which is not an action of {} "
                  "\u2014 the action will never run (each run refuses it with \"no previous "
                  "action '{}' exists to work\"). Name one that is{}",
                  name, index_label(action, i), reference, key, where, reference,
                  names_there_are(reference, names, "none of them has a name")));
            }
          }
        }
      });
    }
  }

  // The names each condition of an action lists, by its key.
  static std::vector<std::pair<std::string_view, std::vector<std::string>>> condition_names(
      const Action& action) {
    std::vector<std::pair<std::string_view, std::vector<std::string>>> out;
    // The table holds pointers so that the conditions are not copied. Its order is the order in
    // which an action's keys are examined, and keys that list no names are left out of the result.
    const std::pair<std::string_view, const std::optional<config::RunCondition>*> keys[] = {
        {"depends_on", &action.depends_on},
        {"run_when_succeeded", &action.run_when_succeeded},
        {"run_when_failed", &action.run_when_failed}};
    for (const auto& [key, condition] : keys) {
      std::vector<std::string> listed;
      append_condition_names(*condition, listed);
      if (!listed.empty()) out.emplace_back(key, std::move(listed));
    }
    return out;
  }

  // The first action of a list runs at once, its conditions never judged: whatever a condition
  // names, the action runs on every request as if it held ("previous" names nothing there).
  void first_action_conditions(const std::string& name, const Action& action,
                               const ActionIndex& index, std::string_view where) {
    const std::string label = index_label(action, 0);
    for (const auto& [key, listed] : condition_names(action)) {
      std::set<std::string> judged;
      for (const auto& reference : listed) {
        // `previous` gives no finding on a first action, and a name repeated under one key gives
        // one.
        if (reference == "previous" || !judged.insert(reference).second) continue;
        // A positional name counts as known here even if no such action exists. Both branches warn
        // that the condition has no effect; they differ in whether the message can speak of an
        // action to wait for.
        if (reference.starts_with("cx.action.") || index.position(reference)) {
          warning(fmt::format(
              "interface '{}': action '{}' lists '{}' in `{}`, but it is the first action of {}, "
              "whose conditions are never judged: it runs at once on every request, without "
              "waiting for '{}' or asking how it ended, and the `{}` has no effect. Drop it, or "
              "move the action after the one it waits for",
              name, label, reference, key, where, reference, key));
          continue;
        }
        warning(fmt::format(
            "interface '{}': action '{}' lists '{}' in `{}`, which is not an action of {} \u2014 "
            "but it is the first action there, whose conditions are never judged: it runs at "
            "once, and the `{}` has no effect. Drop it, or move the action after the one it "
            "waits for",
            name, label, reference, key, where, key));
      }
    }
    // Reached whether or not the action has conditions, since an input choice or an assertion can
    // be misplaced without them.
    first_action_choices(name, action, label, where);
  }

  // The first action's `conditional_input` waits for nothing, and nothing has completed when it
  // chooses; its `run_on_assertion` is never evaluated.
  void first_action_choices(const std::string& name, const Action& action,
                            const std::string& label, std::string_view where) {
    // `conditional_input` has two forms. Only the plain list of action names is judged here; for
    // the form with tests `simple` stays null and nothing is said.
    const auto* simple = action.conditional_input
                             ? std::get_if<std::vector<std::string>>(&*action.conditional_input)
                             : nullptr;
    if (simple && !simple->empty()) {
      warning(fmt::format(
          "interface '{}': action '{}' chooses its input by `conditional_input` from {}, but it "
          "is the first action of {}, which waits for none of them: it chooses at once, before "
          "any has completed, so it fails on every request with \"action: no conditional input "
          "condition matched\". Move the action after the ones it chooses from",
          name, label, listed_names(*simple), where));
    }
    if (action.run_on_assertion) {
      warning(fmt::format(
          "interface '{}': action '{}' sets `run_on_assertion`, but it is the first action of {}, "
          "whose conditions are never judged: it runs at once on every request, whatever the "
          "tests find. Drop it, or move the action after another one, where it is judged",
          name, label, where));
    }
  }

  // A database named by no entry of `global.databases` fails every run; a name that holds a
  // marker is only known at run time.
  void databases() {
    const auto& global = config_.global;
    // Without a `global.databases` section the list stays empty, so a plain database name is
    // reported and the message says that none are declared.
    std::vector<std::string> entries;
    if (global && global->databases) {
      for (const auto& [entry, settings] : *global->databases) entries.push_back(entry);
    }
    // Needed by the binary search below, and it also gives the message a steady order of names.
    std::sort(entries.begin(), entries.end());
    walk_all([&](const std::string& name, const Action& action, const std::string& label) {
      if (!action.database || action.database->find("a|") != std::string::npos) return;
      if (std::binary_search(entries.begin(), entries.end(), *action.database)) return;
      error(fmt::format(
          "interface '{}': action '{}' uses database '{}', which is not an entry of "
          "`global.databases` in this config \u2014 the action will fail each time it runs. "
          "Declare the entry there, or name one that is{}",
          name, label, *action.database,
          names_there_are(*action.database, entries, "this config declares none")));
    });
  }

  // Each walk below judges one combination of settings that loads without complaint but does not
  // do what it seems to say. They are independent, so one action can receive several warnings, and
  // an early return in one does not affect the next.
  void per_action_settings() {
    walk_all([&](const std::string& name, const Action& action, const std::string& label) {
      if (!action.input || !action.json_output) return;
      warning(fmt::format(
          "interface '{}': action '{}' sets both `input:` and `json_output:` \u2014 `input:` wins, "
          "so the `json_output` is IGNORED and the action returns the raw input. Read the input in "
          "a prior action and reference it (e.g. `a|ReadBody::field|`) from a `json_output`-only "
          "action",
          name, label));
    });
    walk_all([&](const std::string& name, const Action& action, const std::string& label) {
      // An `expect_status` of whatever value means that the outcome by status has been settled
      // explicitly, so an assert on it is no mistake.
      if (!action.http || action.http->expect_status) return;
      if (!action.assert_ || !action.assert_->tests) return;
      const bool on_status = std::any_of(
          action.assert_->tests->begin(), action.assert_->tests->end(), [](const auto& test) {
            if (!test.value) return false;
            std::string_view v = trim(*test.value);
            while (v.starts_with('.')) v.remove_prefix(1);
            return text::equals_ascii_nocase(v, "status");
          });
      if (!on_status) return;
      warning(fmt::format(
          "interface '{}': action '{}' asserts on `status`, which does not decide the outcome "
          "\u2014 `expect_status` does (default: 2xx or 304). On a non-2xx response the action "
          "fails first, so this assert never runs. Say it directly instead: `expect_status: 403` "
          "for a status you EXPECT, `expect_status: [2xx, 404]` to treat one as data, or "
          "`expect_status: any` to read whatever comes back. An interface whose actions all want "
          "the same thing (a test runner, a health-check fan-out) can declare it once with "
          "`defaults: {{expect_status: any}}`",
          name, label));
    });
    walk_all([&](const std::string& name, const Action& action, const std::string& label) {
      if (action.http || !action.retry) return;
      // A `retry` without a filter works for other kinds of action, so only `on` and `except` are
      // reported. When both are set, the message names `retry.on`.
      if (!action.retry->on && !action.retry->except) return;
      warning(fmt::format(
          "interface '{}': action '{}' sets `{}` but is not an http action. Those lists match "
          "HTTP statuses and transport failures, so on this action they match nothing and every "
          "failure is retried. Remove the filter, or gate the retry another way (an `assert` that "
          "decides what counts as failure)",
          name, label, action.retry->on ? "retry.on" : "retry.except"));
    });
    walk_all([&](const std::string& name, const Action& action, const std::string& label) {
      // An action with `code` is left out because its script reads the input as `$input`, so the
      // two belong together.
      if (!action.input || action.code) return;
      std::string_view root = trim(*action.input);
      while (root.starts_with("a|")) root.remove_prefix(2);
      while (root.ends_with('|')) root.remove_suffix(1);
      // Reduces the input to its root. `a|body::items|` loses its markers, then everything from
      // `::`, and leaves `body`; `a|headers.host|` is cut at the dot and leaves `headers`. Where a
      // separator is missing, `find` gives `npos` and `substr` keeps the whole text.
      root = root.substr(0, root.find("::"));
      root = root.substr(0, root.find('.'));
      if (!is_request_scoped(root)) return;
      // The first kind that is set is the one named in the message. If none is, the action does
      // nothing but return its input, which is a normal use and gives no warning.
      const char* kind = action.http       ? "http"
                         : action.database ? "database"
                         : action.google   ? "google"
                         : action.aws      ? "aws"
                         : action.command  ? "command"
                         : action.email    ? "email"
                                           : nullptr;
      if (!kind) return;
      warning(fmt::format(
          "interface '{}': action '{}' sets both `input: {}` and `{}:`. A request-scoped input is "
          "resolved before the action runs, so the `{}` will NOT run -- the action reports "
          "success and returns the input unchanged. Drop the `input:` and reference the value "
          "inline (for example `a|body::field|` in the url or body), or keep the input and move "
          "the `{}` to its own action",
          name, label, *action.input, kind, kind, kind));
    });
    walk_all([&](const std::string& name, const Action& action, const std::string&) {
      const std::string* source = code_source(action);
      if (!source) return;
      const std::string label = action.name.value_or("<unnamed>");
      // As in `references`, one finding is made per root, so a script that uses `a|env::A|` and
      // `a|env::B|` is told about the first only.
      std::set<std::string> judged;
      for (const auto& content : templates::find_action_markers(*source)) {
        auto root = templates::marker_root_name(content);
        if (!root || !judged.insert(*root).second) continue;
        // These two are substituted in script text, so they pass. `env` gets a message of its own
        // because it depends on where the configuration runs, and other roots stay as literal
        // text.
        if (*root == "var" || *root == "cx_var") continue;
        if (*root == "env") {
          warning(fmt::format(
              "interface '{}': action '{}' reads 'a|{}|' inside its code source. `env` is "
              "substituted self-hosted but NOT in managed mode, so the script would see the marker "
              "text there. Use `cx_var` for a value that has to work in both",
              name, label, content));
        } else {
          warning(fmt::format(
              "interface '{}': action '{}' reads 'a|{}|' inside its code source, where only "
              "var/cx_var markers are substituted \u2014 this one is left as literal text, so the "
              "script sees the marker rather than the value and fails silently. Pass it in with "
              "`input:` and read `$input`, or read another action with `$('Name')`",
              name, label, content));
        }
      }
    });
  }

  // A verifying key written in the file (or given by a variable when it loaded) that is empty
  // verifies nothing, and one shorter than its algorithm's output can be found by trying: anyone
  // who finds it makes what the check accepts. Keys still holding a marker are known only at run
  // time. The key itself is never shown.
  void verifying_keys() {
    // Visits the places where tests can stand: the interface's own tests and assert, the
    // validation of its parameters, and the assert, `run_on_assertion` and `conditional_input` of
    // its actions, nested ones included. A new setting that holds tests must be added here, or its
    // keys go unjudged.
    for (const auto& [name, interface] : config_.interfaces) {
      const std::string where = fmt::format("interface '{}'", name);
      if (interface->tests) check_tests(where, "tests", *interface->tests);
      if (interface->assert_ && interface->assert_->tests) {
        check_tests(where, "assert.tests", *interface->assert_->tests);
      }
      if (interface->params) {
        for (const auto& [param, settings] : *interface->params) {
          if (settings.validate) {
            check_test(where, "params." + param + ".validate", *settings.validate);
          }
        }
      }
      walk(name, interface->actions, [&](const std::string&, const Action& action,
                                         const std::string& label) {
        const std::string at = fmt::format("interface '{}': action '{}'", name, label);
        if (action.assert_ && action.assert_->tests) {
          check_tests(at, "assert.tests", *action.assert_->tests);
        }
        if (action.run_on_assertion && action.run_on_assertion->tests) {
          check_tests(at, "run_on_assertion.tests", *action.run_on_assertion->tests);
        }
        // The counterpart of the form read in `first_action_choices`: here the list of settings
        // with tests matters, and a plain list of names gives null.
        if (const auto* choices = action.conditional_input
                                      ? std::get_if<std::vector<config::ConditionalInputConfig>>(
                                            &*action.conditional_input)
                                      : nullptr) {
          for (std::size_t k = 0; k < choices->size(); ++k) {
            check_tests(at, fmt::format("conditional_input[{}].tests", k), (*choices)[k].tests);
          }
        }
      });
    }
  }

  void check_tests(const std::string& where, const std::string& path,
                   const std::vector<config::Test>& tests) {
    for (std::size_t k = 0; k < tests.size(); ++k) {
      // Builds the path shown in the message step by step: `assert.tests` with k = 2 becomes
      // `assert.tests[2]`, to which `check_test` adds for instance `.is_valid_hmac.secret`.
      check_test(where, fmt::format("{}[{}]", path, k), tests[k]);
    }
  }

  void check_test(const std::string& where, const std::string& path, const config::Test& test) {
    if (test.is_valid_jwt) {
      // The short form is a bare secret, measured against the HS256 minimum of 32 bytes. The full
      // form can name another algorithm, and falls back to HS256 when it names none.
      if (const auto* plain = std::get_if<std::string>(&*test.is_valid_jwt)) {
        check_key(where, path + ".is_valid_jwt", *plain, plain->size(),
                  hmac_key_minimum("HS256", "token"));
      } else {
        const auto& settings = std::get<config::JwtVerifyConfig>(*test.is_valid_jwt);
        // When both are given, `secret` is judged and `public_key` is not looked at.
        if (settings.secret) {
          check_key(where, path + ".is_valid_jwt.secret", *settings.secret, settings.secret->size(),
                    hmac_key_minimum(settings.alg.value_or("HS256"), "token"));
        } else if (settings.public_key) {
          // A minimum of 0 leaves only the empty key to report, since the length of a public key's
          // text says little about its strength.
          check_key(where, path + ".is_valid_jwt.public_key", *settings.public_key,
                    settings.public_key->size(), KeyMinimum{0, "", "token"});
        }
      }
    }
    if (test.is_valid_hmac) {
      const auto& secret = test.is_valid_hmac->secret;
      check_key(where, path + ".is_valid_hmac.secret", secret, secret.size(),
                hmac_key_minimum(test.is_valid_hmac->algorithm.value_or("sha256"), "signature"));
    }
    // The marker has to be ruled out before decoding. `check_key` also tests for one, but by then
    // the marker's text would have been decoded as if it were the secret.
    if (test.is_valid_totp && !config::text_has_marker(test.is_valid_totp->secret)) {
      const auto& totp = *test.is_valid_totp;
      // Judged on the bytes the encoding gives; a secret it cannot read fails on its own.
      if (auto bytes = crypto::decode_totp_secret(totp.secret, totp.encoding)) {
        // The decoded size is passed, not the length of the text, as the two differ: 16 base32
        // characters carry 80 bits, which is 10 bytes and below the 16 required.
        check_key(where, path + ".is_valid_totp.secret", totp.secret, bytes->size(),
                  KeyMinimum{16, "RFC 4226 wants at least 128 bits", "code"});
      }
    }
    if (test.verify_signature) {
      const auto& key = test.verify_signature->public_key;
      check_key(where, path + ".verify_signature.public_key", key, key.size(),
                KeyMinimum{0, "", "signature"});
    }
  }

  // The bytes a key needs, the rule that says so, and what the check verifies; no minimum when
  // the algorithm is none the check knows (the check refuses it on its own).
  struct KeyMinimum {
    // 0 means no minimum. The size is unsigned, so no key is below it, and `check_key` still
    // reports an empty one.
    std::size_t bytes = 0;
    std::string_view rule;
    std::string_view what;
  };

  // The minimum of an HMAC key by the algorithm name the check reads (exactly as written): the
  // JWT names of `is_valid_jwt` (`what` "token") or the digest names of `is_valid_hmac`
  // ("signature").
  static KeyMinimum hmac_key_minimum(std::string_view name, std::string_view what) {
    // Sizes are in bytes while the texts speak of bits: 32 bytes are 256 bits, 48 are 384, 64 are
    // 512 and 20 are 160.
    static constexpr std::array<std::pair<std::string_view, KeyMinimum>, 6> known{{
        {"HS256", {32, "RFC 7518, section 3.2, wants at least 256 bits for HS256", "token"}},
        {"HS384", {48, "RFC 7518, section 3.2, wants at least 384 bits for HS384", "token"}},
        {"HS512", {64, "RFC 7518, section 3.2, wants at least 512 bits for HS512", "token"}},
        {"sha1", {20, "RFC 2104 wants at least the 160 bits of SHA-1", "signature"}},
        {"sha256", {32, "RFC 2104 wants at least the 256 bits of SHA-256", "signature"}},
        {"sha512", {64, "RFC 2104 wants at least the 512 bits of SHA-512", "signature"}},
    }};
    for (const auto& [known_name, minimum] : known) {
      // The name alone is not enough. `sha256` asked for a token, or `HS256` for a signature,
      // finds no entry and falls through to no minimum.
      if (known_name == name && minimum.what == what) return minimum;
    }
    return {0, "", what};
  }

  // Reports an empty or short key. `bytes` is separate from `text` because an encoded secret is
  // measured after decoding; `text` serves only to look for a marker and must stay out of the
  // messages. A 6-byte secret under `sha256` is below 32 and gives the second warning, and a key
  // of exactly 32 bytes gives none.
  void check_key(const std::string& where, const std::string& setting, std::string_view text,
                 std::size_t bytes, const KeyMinimum& minimum) {
    if (config::text_has_marker(text)) return;
    if (bytes == 0) {
      // Left empty when there is no minimum, so the sentence ends with "Give it a key" and does
      // not ask for at least 0 bytes.
      const std::string length =
          minimum.bytes ? fmt::format(" of at least {} bytes", minimum.bytes) : std::string();
      warning(fmt::format(
          "{}: the key `{}` is empty \u2014 no {} verifies under an empty key, so the check "
          "refuses every one. Give it a key{}",
          where, setting, minimum.what, length));
    } else if (bytes < minimum.bytes) {
      warning(fmt::format(
          "{}: the key `{}` is {} bytes long \u2014 {}, {} bytes: a key that short can be found by "
          "trying, and whoever finds it makes {}s the check accepts. Give it a longer key",
          where, setting, bytes, minimum.rule, minimum.bytes, minimum.what));
    }
  }

  const config::IntegrationConfig& config_;
  std::vector<LintFinding> findings_;
};

// The settings whose texts are no configuration values to resolve, or whose markers another rule
// judges: documentation, script sources, and `input`, whose bare form leaves the marker open.
bool lints_markers(std::string_view key) {
  return key != "description" && key != "summary" && key != "notes" && key != "code" &&
         key != "source";
}
// Stricter than `lints_markers`: jq settings are also left out because `|` is an operator there,
// so a filter such as `.data|length` contains `a|` without meaning a marker.
bool lints_openers(std::string_view key) {
  return lints_markers(key) && key != "input" && key != "input_fallbacks" && key != "jq" &&
         key != "extract_with_jq";
}

bool is_root_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_root_char(char c) {
  return is_root_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Whether "a|" at `at` opens what reads as a reference (a name, then "::", "->", "(", a blank or
// the end) where no marker of the text holds it: one that never closes. An opener right after a
// letter, a digit or a "." (a jq path such as `.data|length`) is none.
bool opens_unclosed(std::string_view text, std::size_t at,
                    const std::vector<templates::MarkerSpan>& spans) {
  if (at > 0) {
    const char before = text[at - 1];
    // A hyphen before the opener is allowed although names may contain one, so `id-a|body::id` is
    // still examined.
    if (is_root_char(before) && before != '-') return false;
  }
  std::size_t j = at + 2;
  // `a|` at the end of the text, or followed by a digit, a blank or another pipe, is ordinary
  // text.
  if (j >= text.size() || !is_root_start(text[j])) return false;
  while (j < text.size() && is_root_char(text[j])) ++j;
  // The character after the name decides. `a|body::id` and `a|body` at the end of the text read as
  // references, while `a|b, c` stops at a comma and does not.
  const bool reads_as_reference =
      j == text.size() || text.compare(j, 2, "::") == 0 || text.compare(j, 2, "->") == 0 ||
      text[j] == '(' || text[j] == ' ' || text[j] == '\n' || text[j] == '\t';
  if (!reads_as_reference) return false;
  // An opener inside a known span belongs to a marker that closes, including one nested in another
  // marker's content.
  return std::none_of(spans.begin(), spans.end(), [&](const templates::MarkerSpan& span) {
    return at >= span.begin && at < span.end;
  });
}

// The pipeline steps of a marker's content that are no filter, with the reason. A marker nested
// in the content is judged on its own; the steps of the content around it are those written
// outside it.
void judge_steps(std::string_view content, std::vector<std::pair<std::string, std::string>>& out) {
  // Spans are searched in the unescaped text, so their offsets apply to `reference` and not to
  // `content`.
  const std::string reference = text::unescape_pipes(content);
  std::string outer;
  std::size_t from = 0;
  for (const auto& span : templates::find_action_marker_spans(reference)) {
    // A span covers `a|`, the content and the closing pipe. Skipping 2 and shortening by 3 leaves
    // the content alone: for `a|xy|`, a length of 5, that is `xy`.
    judge_steps(std::string_view(reference).substr(span.begin + 2, span.end - span.begin - 3), out);
    outer.append(reference, from, span.begin - from);
    // The nested marker is replaced by one letter. Its own `->` then cannot split the outer steps,
    // and a filter argument that was a marker does not become empty, which could make a valid step
    // look wrong.
    outer += "a";
    from = span.end;
  }
  outer.append(reference, from);
  std::string_view rest = outer;
  auto cut = rest.find("->");
  if (cut == std::string_view::npos) return;
  // What stands before the first arrow is the reference itself, not a step. From `x->one->two` the
  // loop takes `one` and then `two`.
  rest.remove_prefix(cut + 2);
  for (;;) {
    cut = rest.find("->");
    // On the last step `cut` is `npos`, and `substr` then takes the whole rest. The test for the
    // end comes after the step is judged, so the last one is not lost.
    const std::string_view step = trim(rest.substr(0, cut));
    if (auto filter = templates::parse_filter(step); !filter) {
      out.emplace_back(std::string(step), filter.error());
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
}

// The line of the file at which byte `at` of a scalar's value stands.
std::size_t line_in_file(const yaml::Event& scalar, std::string_view value, std::size_t at) {
  const auto lines = static_cast<std::size_t>(std::count(value.begin(), value.begin() + at, '\n'));
  const bool block =
      scalar.style == yaml::ScalarStyle::Literal || scalar.style == yaml::ScalarStyle::Folded;
  return scalar.start.line + lines + (block ? 1 : 0);
}

// Whether a setting holds a jq filter: the `extract_with_jq` of a transform, the `jq` of a test,
// the `id` of `only_new`.
bool holds_jq_filter(std::string_view path, std::string_view key) {
  // The key alone is not enough for two of these. A `jq` directly under `bcrypt` is not taken as a
  // filter, and an `id` is one only directly under `only_new`.
  return key == "extract_with_jq" || (key == "jq" && !path.ends_with("bcrypt.jq")) ||
         (key == "id" && path.ends_with("only_new.id"));
}

// Why a jq filter written in the file does not compile, or nothing. Compiling it here also puts it
// into the process's cache of compiled filters, where its runs find it.
std::optional<std::string> jq_refusal(std::string_view filter) {
  auto compiled = jq::compile_jq_filter(filter);
  if (compiled) return std::nullopt;
  return std::move(compiled.error());
}

// The jq filter of a marker's content (`Orders::jq::map(.total)`, `body::jq::.items[0]`), when it
// has one and nothing the run resolves stands in it.
std::optional<std::string> marker_jq_filter(std::string_view content) {
  // A filter with a marker inside is not complete until the run fills it in, so compiling it now
  // would judge the wrong text.
  if (templates::holds_inner_marker(content)) return std::nullopt;
  const std::string reference = text::unescape_pipes(content);
  std::string_view rest = reference;
  // The filter steps after the first arrow are cut off before `::jq::` is looked for.
  // `Orders::jq::map(.total)->x` gives `map(.total)`.
  rest = rest.substr(0, rest.find("->"));
  const auto at = rest.find("::jq::");
  if (at == std::string_view::npos) return std::nullopt;
  // The 6 is the length of `::jq::`. The result is copied into a string because `rest` is a view
  // of the local `reference`.
  return std::string(trim(rest.substr(at + 6)));
}

void lint_jq_setting(const yaml::Event& scalar, const std::string& path,
                     std::vector<TextFinding>& out) {
  const std::string_view value = scalar.value;
  // A filter the run builds from markers can only be judged once they are resolved.
  if (!templates::find_action_marker_spans(value).empty()) return;
  if (auto refused = jq_refusal(value)) {
    out.push_back({fmt::format("`{}`: the jq filter `{}` does not compile ({}) — it fails each "
                               "time it runs",
                               path, trim(value), *refused),
                   path, line_in_file(scalar, value, 0)});
  }
}

void lint_scalar(const yaml::Event& scalar, const std::string& path, std::string_view key,
                 std::vector<TextFinding>& out) {
  const std::string_view value = scalar.value;
  // Judged before the marker checks and independently of them, since the return below leaves early
  // for a value without `a|`, as many filters are.
  if (holds_jq_filter(path, key)) lint_jq_setting(scalar, path, out);
  if (!lints_markers(key) || value.find("a|") == std::string_view::npos) return;
  // Found once per value and used twice: here to judge the closed markers, and below to tell
  // openers that belong to none of them.
  const auto spans = templates::find_action_marker_spans(value);
  for (const auto& span : spans) {
    std::vector<std::pair<std::string, std::string>> refused;
    const std::string_view marker = value.substr(span.begin, span.end - span.begin);
    // A marker can fail in both ways, so a bad filter does not keep its steps from being judged
    // afterwards.
    if (auto filter = marker_jq_filter(marker.substr(2, marker.size() - 3))) {
      if (auto reason = jq_refusal(*filter)) {
        out.push_back({fmt::format("`{}`: the marker `{}` holds the jq filter `{}`, which does "
                                   "not compile ({}) — the marker gives no value each time it "
                                   "is resolved",
                                   path, marker, *filter, *reason),
                       path, line_in_file(scalar, value, span.begin)});
      }
    }
    judge_steps(marker.substr(2, marker.size() - 3), refused);
    for (const auto& [step, reason] : refused) {
      out.push_back({fmt::format("`{}`: the marker `{}` has the step `{}`, which is no filter ({}) "
                                 "— the marker fails each time it is resolved",
                                 path, marker, step, reason),
                     path, line_in_file(scalar, value, span.begin)});
    }
  }
  if (!lints_openers(key)) return;
  // Continues 2 bytes on, past the opener just judged, so a value with several unclosed markers
  // gives a finding for each.
  for (std::size_t at = value.find("a|"); at != std::string_view::npos; at = value.find("a|", at + 2)) {
    if (!opens_unclosed(value, at, spans)) continue;
    // The excerpt is at most 40 bytes and stops at the first line break, which keeps the message
    // on one line.
    std::string_view shown = value.substr(at, std::min<std::size_t>(40, value.size() - at));
    shown = shown.substr(0, shown.find('\n'));
    out.push_back({fmt::format("`{}`: the marker that opens at `{}` does not close (no `|` after "
                               "it on its line within 500 characters) — it is sent as the "
                               "text it is; end it with `|`",
                               path, shown),
                   path, line_in_file(scalar, value, at)});
  }
}

}  // namespace

std::vector<TextFinding> lint_config_text(std::string_view text) {
  std::vector<TextFinding> findings;
  auto document = yaml::read_events(text);
  // A text that cannot be read as YAML gives no findings here, so an empty result does not mean
  // that the text is valid.
  if (!document) return findings;
  const auto& events = document->events;
  // One frame per open collection: its path, and for a mapping the key of the value to come.
  struct Frame {
    bool mapping = false;
    // Alternates within a mapping: true while a key is expected, false while its value is. A
    // sequence does not use it and counts in `index` instead.
    bool at_key = true;
    std::size_t index = 0;
    std::string path;
    // In a sequence this is the key the list itself stands under, so the items of a `jq:` list are
    // judged as `jq` settings.
    std::string key;
  };
  std::vector<Frame> open;
  auto child_path = [&](const Frame& frame) {
    // An item adds its index and a mapping value adds its key, so the paths read like
    // `interfaces.orders.actions[0].input`. At the top level the key stands without a leading dot.
    if (!frame.mapping) return fmt::format("{}[{}]", frame.path, frame.index);
    return frame.path.empty() ? frame.key : frame.path + "." + frame.key;
  };
  // The value just read completes its parent's entry.
  auto value_done = [&] {
    if (open.empty()) return;
    if (open.back().mapping) {
      open.back().at_key = true;
    } else {
      ++open.back().index;
    }
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const yaml::Event& event = events[i];
    if (event.kind == yaml::EventKind::MappingEnd || event.kind == yaml::EventKind::SequenceEnd) {
      // The collection's own frame goes first, so that `value_done` then marks the entry of its
      // parent as complete. In the other order it would change the frame about to be dropped.
      open.pop_back();
      value_done();
      continue;
    }
    if (!open.empty() && open.back().mapping && open.back().at_key) {
      // A key: its text names the value after it; a key that is a collection is passed over.
      open.back().key = event.kind == yaml::EventKind::Scalar ? event.value : "?";
      if (event.kind != yaml::EventKind::Scalar && event.kind != yaml::EventKind::Alias) {
        // Jumps to the end event of the collection used as a key, and the loop's increment passes
        // it. No frame was pushed for it, so letting the loop see that end event would pop the
        // wrong frame.
        i = event.end_index;
      }
      open.back().at_key = false;
      continue;
    }
    const std::string path = open.empty() ? std::string() : child_path(open.back());
    // The key a value stands under; the items of a list keep the key of the list.
    const std::string_view key = open.empty() ? std::string_view() : open.back().key;
    if (event.kind == yaml::EventKind::MappingStart || event.kind == yaml::EventKind::SequenceStart) {
      Frame frame;
      frame.mapping = event.kind == yaml::EventKind::MappingStart;
      frame.path = path;
      // The key is copied before the push: `key` is a view into the last frame, and `push_back`
      // may move the frames. A list inside a list inherits the key the same way.
      frame.key = frame.mapping ? std::string() : std::string(key);
      open.push_back(std::move(frame));
      continue;
    }
    // An alias standing as a value is not judged, but it still completes its entry below. Without
    // that, the next key would be read as a value and the paths after it would be wrong.
    if (event.kind == yaml::EventKind::Scalar) lint_scalar(event, path, key, findings);
    value_done();
  }
  return findings;
}

// Accepts the four names whatever their case and surrounding blanks, so `array` and ` Array `
// pass, while an empty text or a shortened name such as `Num` does not.
bool is_type_name(std::string_view text) {
  const std::string_view t = trim(text);
  for (std::string_view name : {"Number", "String", "Array", "Object"}) {
    if (text::equals_ascii_nocase(t, name)) return true;
  }
  return false;
}

std::vector<LintFinding> lint_config(const config::IntegrationConfig& config) {
  return Linter(config).run();
}

}  // namespace corvane::loading
