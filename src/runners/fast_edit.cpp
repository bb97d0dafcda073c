#include "runners/fast_edit.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "core/uuid.hpp"

namespace corvane::runners {
namespace {

boost::json::value added_value(const plan::AddValue& value) {
  if (const auto* literal = std::get_if<plan::AddLiteral>(&value)) return literal->value;
  if (std::holds_alternative<plan::AddUuid>(value)) return boost::json::value(to_string(new_uuid_v7()));
  const auto unit = std::get<plan::AddTimestamp>(value).unit;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t n =
      unit == plan::AddTimestamp::Unit::Seconds
          ? std::chrono::duration_cast<std::chrono::seconds>(since).count()
          : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return n;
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
      auto found = object->find(from);
      if (found == object->end() || object->contains(to)) break;
      boost::json::value moved = std::move(found->value());
      object->erase(found);
      object->emplace(to, std::move(moved));
    }
    return true;
  }
  for (const auto& [key, added] : std::get<plan::AddKeys>(step).pairs) {
    (*object)[key] = added_value(added);
  }
  return true;
}

}  // namespace corvane::runners
