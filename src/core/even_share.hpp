#pragma once
// The even share of a budget that several holders take places of (the connection cap's
// connections, the document readers): the budget spread over the holders that hold or want a
// place, counted in whole numbers without a division. One holder alone may take the whole budget.

#include <algorithm>
#include <cstddef>

namespace corvane::core {

// Whether `held` places are less than an even share of `budget` among `sharers` holders (the one
// asking counted; at least one).
constexpr bool under_even_share(std::size_t held, std::size_t sharers, std::size_t budget) {
  return held * std::max<std::size_t>(sharers, 1) < budget;
}

// Whether `held` places are more than an even share of `budget` among `sharers` holders.
constexpr bool over_even_share(std::size_t held, std::size_t sharers, std::size_t budget) {
  return held * std::max<std::size_t>(sharers, 1) > budget;
}

}  // namespace corvane::core
