#include "runners/fast_edit.hpp"

#include <boost/json.hpp>

#include "transforms/object_edit.hpp"

namespace corvane::runners {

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
    const auto* literal = std::get_if<plan::AddLiteral>(&added);
    if (literal == nullptr) return false;
    (*object)[key] = literal->value;
  }
  return true;
}

}  // namespace corvane::runners
