#pragma once
// Whether configuration values hold template markers, asked before any resolution is started so
// that values without one are never handed to the template engine.

#include <string_view>
#include <vector>

#include "config/resolution/marked_slots.hpp"
#include "config/types/action.hpp"
#include "config/types/interface_words.hpp"

namespace corvane::plan {

// Whether a text holds a marker start: "|" right after 'a', 'e' or 'i'.
inline bool has_interpolation_marker(std::string_view text) {
  return config::text_has_marker(text);
}

// Whether a block holds a marker start in a field that value resolution resolves; the fields the
// declarations mark as never resolved or excluded are not looked at.
template <class T>
bool contains_marker(const T& block) {
  std::vector<config::MarkedSlot> slots;
  // The walk only records where the marked values are; nothing is written through the pointers.
  config::collect_marked(const_cast<T&>(block), slots);
  return !slots.empty();
}

// The action marker flags: whether the action's resolved fields hold a marker start (the excluded
// ones, `post_transforms` and the nested `actions` among them, left out), and whether its
// post-transforms do, searched in their JSON text so that map keys and member names count too.
bool action_needs_interpolation(const config::Action& action);
bool post_transforms_need_interpolation(const config::Action& action);

// How runners read the flags: a flag the plan compiler has not computed counts as set, so an
// action that was never compiled is still resolved.
inline bool needs_interpolation(const config::Action& action) {
  return action.needs_interpolation.value_or(true);
}
inline bool post_transforms_need_interpolation_flag(const config::Action& action) {
  return action.post_transforms_need_interpolation.value_or(true);
}

// The name of an interface's output setting in log events: "http", "cli" or "none".
std::string docs_mode_name(const std::optional<config::InterfaceOutput>& output);

}  // namespace corvane::plan
