#pragma once
// The owner a use counts in when what names it is an organization's UUID as text: that
// organization, every spelling of it one owner; a text that is no UUID names no organization and
// counts apart from every one.

#include <string_view>

#include "core/owner.hpp"
#include "core/uuid.hpp"

namespace corvane {

inline Owner organization_owner(std::string_view organization) {
  if (auto uuid = parse_uuid(organization)) return Owner::organization(*uuid);
  return Owner::anonymous("");
}

}  // namespace corvane
