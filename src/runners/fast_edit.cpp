#include "runners/fast_edit.hpp"

#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "core/uuid.hpp"
#include "transforms/object_edit.hpp"

namespace corvane::runners {

namespace {

// The value an add step sets: a copy of its literal, a new time-ordered UUID, or the Unix time
// in whole seconds or milliseconds; nothing for a clock of any other unit.
std::optional<boost::json::value> added_value(const plan::AddValue& added) {
  if (const auto* literal = std::get_if<plan::AddLiteral>(&added)) return literal->value;
  if (std::holds_alternative<plan::AddUuid>(added)) {
    return boost::json::value(to_string(new_uuid_v7()));
  }
  using std::chrono::duration_cast;
  const std::string& unit = std::get<plan::AddTimestamp>(added).unit;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (unit == "s") {
    return boost::json::value(duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  if (unit == "ms") {
    return boost::json::value(duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
  return std::nullopt;
}

}  // namespace

bool apply_fast_step(boost::json::value& value, const plan::CompiledTransform& step) {
  auto* object = value.if_object();
  if (object == nullptr) return false;
  if (const auto* remove = std::get_if<plan::RemoveKeys>(&step)) {
    for (const auto& key : remove->keys) object->stable_erase(key);
    return true;
  }
  if (const auto* rename = std::get_if<plan::RenameKeys>(&step)) {
    for (const auto& [from, to] : rename->pairs) {
      if (object->contains(from)) transforms::rename_member(*object, from, to);
    }
    return true;
  }
  for (const auto& [key, added] : std::get<plan::AddKeys>(step).pairs) {
    auto made = added_value(added);
    if (!made) return false;
    (*object)[key] = std::move(*made);
  }
  return true;
}

}  // namespace corvane::runners
