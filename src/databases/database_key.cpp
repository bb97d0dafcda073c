#include "databases/database_key.hpp"

#include <functional>

#include "config/types/database.hpp"

namespace corvane::databases {

DatabaseKey database_key(std::string name, const config::Database& db) {
  return DatabaseKey{std::move(name), db.conn_string, db.user,   db.pass,
                     db.host,         db.port,        db.dbname, db.params};
}

namespace {

void mix(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void mix_optional(std::size_t& seed, const std::optional<T>& v) {
  // An absent field hashes apart from every present one, the empty text included.
  mix(seed, v ? std::hash<T>{}(*v) : 0x5bd1e995ULL);
  mix(seed, v.has_value());
}

}  // namespace

std::size_t DatabaseKeyHash::operator()(const DatabaseKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.name);
  mix_optional(seed, key.conn_string);
  mix_optional(seed, key.user);
  mix_optional(seed, key.pass);
  mix_optional(seed, key.host);
  mix_optional(seed, key.port);
  mix_optional(seed, key.dbname);
  mix_optional(seed, key.params);
  return seed;
}

}  // namespace corvane::databases
