#include "config/types/code_config.hpp"

namespace corvane::config {

Status read_package_versions(Deserializer& d, PackageVersions& out) {
  out.clear();
  detail::MapVisitor v([&](MapAccess& map) -> Status {
    for (;;) {
      std::string name;
      auto more = map.next_key([&](Deserializer& k) { return read_string(k, name); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      std::string version;
      auto value = map.next_value([&](Deserializer& e) { return read_string(e, version); });
      if (!value) return value;
      out.insert_or_assign(std::move(name), std::move(version));
    }
  });
  return d.read_map(v);
}

WriteStatus write_package_versions(Serializer& s, const PackageVersions& v) {
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& [name, version] : v) {
    if (auto st = s.key(name); !st) return st;
    if (auto st = s.string(version); !st) return st;
  }
  return s.end_map();
}

CORVANE_RECORD_INFO(CodeConfig, CODE_CONFIG_FIELDS)

}  // namespace corvane::config
