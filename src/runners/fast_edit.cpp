#include "runners/fast_edit.hpp"

#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "core/uuid.hpp"
#include "transforms/object_edit.hpp"

namespace corvane::runners {
namespace {

// The current Unix time in the unit, or none for a unit other than "s" and "ms".
std::optional<std::int64_t> clock_value(const std::string& unit) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (unit == "s") return std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (unit == "ms") return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::nullopt;
}

bool can_work_out(const plan::AddTemplate& t) {
  for (const auto& part : t.parts) {
    const auto* clock = std::get_if<plan::AddTimestamp>(&part);
    if (clock && clock->unit != "s" && clock->unit != "ms") return false;
  }
  return true;
}

// One part's value: its text, a new UUID's text, or the time as an integer.
boost::json::value part_value(const plan::AddPart& part) {
  if (const auto* text = std::get_if<plan::AddText>(&part)) return boost::json::string(text->text);
  if (std::holds_alternative<plan::AddUuid>(part)) return boost::json::string(to_string(new_uuid_v7()));
  return *clock_value(std::get<plan::AddTimestamp>(part).unit);
}

boost::json::value template_value(const plan::AddTemplate& t) {
  if (t.parts.size() == 1) return part_value(t.parts.front());
  std::string joined;
  for (const auto& part : t.parts) {
    auto v = part_value(part);
    if (const auto* s = v.if_string()) {
      joined.append(s->data(), s->size());
    } else {
      joined += std::to_string(v.as_int64());
    }
  }
  return boost::json::string(joined);
}

}  // namespace

bool apply_fast_step(boost::json::value& value, const plan::CompiledTransform& step) {
  auto* object = value.if_object();
  if (object == nullptr) return false;
  if (const auto* remove = std::get_if<plan::RemoveKeys>(&step)) {
    for (const auto& key : remove->keys) object->erase(key);
    return true;
  }
  if (const auto* rename = std::get_if<plan::RenameKeys>(&step)) {
    for (const auto& [from, to] : rename->pairs) {
      if (object->contains(from)) transforms::rename_member(*object, from, to);
    }
    return true;
  }
  for (const auto& [key, added] : std::get<plan::AddKeys>(step).pairs) {
    if (const auto* literal = std::get_if<plan::AddLiteral>(&added)) {
      (*object)[key] = literal->value;
      continue;
    }
    const auto& t = std::get<plan::AddTemplate>(added);
    if (!can_work_out(t)) return false;
    (*object)[key] = template_value(t);
  }
  return true;
}

}  // namespace corvane::runners
