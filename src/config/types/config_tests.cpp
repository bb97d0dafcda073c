#include "config/types/config_tests.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "config/resolution/marked_slots.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/test.hpp"
#include "config/writing/text.hpp"

namespace corvane::config {

namespace {

// `Const` for const Test, const Interface...: the same walk reading or writing.
template <bool Const, class T>
using Ref = std::conditional_t<Const, const T&, T&>;

template <bool Const>
class TestWalk {
 public:
  using TestPtr = std::conditional_t<Const, const Test*, Test*>;

  void config(Ref<Const, IntegrationConfig> config) {
    std::vector<std::string_view> names;
    for (const auto& [name, held] : config.interfaces) {
      if (held) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (auto name : names) {
      const auto& held = config.interfaces.at(std::string(name));
      if constexpr (Const) {
        interface(*held);
      } else {
        // The sole owner writes into the interfaces it read (see every_test).
        interface(const_cast<Interface&>(*held));
      }
    }
  }

  std::vector<TestPtr> found;

 private:
  template <class Map, class Visit>
  static void by_name(Map& map, Visit visit) {
    std::vector<std::string_view> names;
    for (auto& [name, value] : map) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (auto name : names) visit(map.find(std::string(name))->second);
  }

  void interface(Ref<Const, Interface> interface) {
    if (interface.tests) tests(*interface.tests);
    if (interface.assert_ && interface.assert_->tests) tests(*interface.assert_->tests);
    if (interface.params) {
      by_name(*interface.params, [&](auto& param) {
        if (param.validate) test(*param.validate);
      });
    }
    if constexpr (Const) {
      actions(interface.actions.list());
    } else {
      actions(interface.actions.edit());
    }
  }

  void actions(Ref<Const, ActionList> list) {
    for (auto& action : list) {
      if (action.assert_ && action.assert_->tests) tests(*action.assert_->tests);
      if (action.run_on_assertion && action.run_on_assertion->tests) {
        tests(*action.run_on_assertion->tests);
      }
      if (action.conditional_input) {
        auto* choices =
            std::get_if<std::vector<ConditionalInputConfig>>(&*action.conditional_input);
        if (choices) {
          for (auto& choice : *choices) tests(choice.tests);
        }
      }
      if (action.post_transforms) {
        for (auto& transform : *action.post_transforms) {
          if (transform.filter) by_name(transform.filter->conditions, [&](auto& t) { test(t); });
        }
      }
      if (action.actions) actions(*action.actions);
    }
  }

  void tests(Ref<Const, std::vector<Test>> list) {
    for (auto& t : list) test(t);
  }

  void test(Ref<Const, Test> t) {
    found.push_back(&t);
    if (t.verify_schema) structure(t.verify_schema->structure);
  }

  void structure(Ref<Const, ValueType> node) {
    if (auto* leaf = std::get_if<FieldType>(&node)) {
      if (leaf->validate) test(**leaf->validate);
    } else if (auto* map = std::get_if<Box<ValueTypeMap>>(&node)) {
      by_name(**map, [&](auto& child) { structure(child); });
    } else {
      for (auto& child : std::get<std::vector<ValueType>>(node)) structure(child);
    }
  }
};

void gather_strings(const boost::json::value& value, std::string& out) {
  if (const auto* text = value.if_string()) {
    out.append(text->data(), text->size()).push_back('\n');
  } else if (const auto* list = value.if_array()) {
    for (const auto& item : *list) gather_strings(item, out);
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) gather_strings(member.value(), out);
  }
}

// The texts of a test that its failure texts may quote, one after another: the test written out,
// the settings that word its own messages left out.
std::string quoted_texts(const Test& test) {
  boost::json::value written = to_json_value(test);
  std::string out;
  if (const auto* object = written.if_object()) {
    for (const auto& member : *object) {
      if (!is_message_setting(member.key())) gather_strings(member.value(), out);
    }
  }
  return out;
}

}  // namespace

std::vector<Test*> every_test(IntegrationConfig& config) {
  TestWalk<false> walk;
  walk.config(config);
  return std::move(walk.found);
}

std::vector<const Test*> every_test(const IntegrationConfig& config) {
  TestWalk<true> walk;
  walk.config(config);
  return std::move(walk.found);
}

void note_substituted_values(IntegrationConfig& reread, const IntegrationConfig& written,
                             const std::vector<HiddenValue>& substituted) {
  const auto before = every_test(written);
  bool any = std::any_of(before.begin(), before.end(),
                         [](const Test* test) { return !test->hidden.empty(); });
  if (substituted.empty() && !any) return;
  const auto after = every_test(reread);
  if (after.size() != before.size()) return;
  for (std::size_t k = 0; k < after.size(); ++k) {
    Test& test = *after[k];
    test.hidden = before[k]->hidden;
    if (substituted.empty()) continue;
    const std::string texts = quoted_texts(*before[k]);
    for (const auto& note : substituted) {
      if (texts.find(note.marker) == std::string::npos) continue;
      if (std::find(test.hidden.begin(), test.hidden.end(), note) == test.hidden.end()) {
        test.hidden.push_back(note);
      }
    }
  }
}

boost::json::value test_notes_json(const IntegrationConfig& config) {
  boost::json::array out;
  for (const Test* test : every_test(config)) {
    boost::json::array notes;
    for (const auto& note : test->hidden) {
      notes.push_back(boost::json::object{{"value", note.value}, {"marker", note.marker}});
    }
    out.push_back(std::move(notes));
  }
  return out;
}

void take_test_notes(IntegrationConfig& config, const boost::json::value& notes) {
  const auto* lists = notes.if_array();
  if (lists == nullptr) return;
  const auto tests = every_test(config);
  if (tests.size() != lists->size()) return;
  for (std::size_t k = 0; k < tests.size(); ++k) {
    const auto* list = (*lists)[k].if_array();
    if (list == nullptr) continue;
    for (const auto& item : *list) {
      const auto* note = item.if_object();
      const auto* value = note ? note->if_contains("value") : nullptr;
      const auto* marker = note ? note->if_contains("marker") : nullptr;
      if (value && marker && value->is_string() && marker->is_string()) {
        tests[k]->hidden.push_back(
            {std::string(value->get_string()), std::string(marker->get_string())});
      }
    }
  }
}

}  // namespace corvane::config
