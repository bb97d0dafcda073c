#include "postgres/pg_run_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <libpq-fe.h>

#include "core/egress.hpp"
#include "postgres/egress_addresses.hpp"

namespace corvane::postgres {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

constexpr const char* kNoPasswordFile = "/nonexistent/corvane-no-password-file";

// Every libpq setting that the environment can give, with the value that stands for it when the
// entry gives none: the compiled default, else none. Where libpq would look further for "none"
// the value says so: a password file that cannot exist, no GSS encryption and no Kerberos
// service name (so the node's tickets never authenticate a run), no time-out.
const std::vector<std::pair<std::string, std::string>>& environment_settings() {
  static const auto settings = [] {
    std::vector<std::pair<std::string, std::string>> out;
    PQconninfoOption* defaults = PQconndefaults();
    for (auto* o = defaults; o && o->keyword; ++o) {
      const std::string_view key = o->keyword;
      if (!o->envvar || key == "service") continue;
      std::string value = o->compiled ? o->compiled : "";
      if (key == "passfile") value = kNoPasswordFile;
      if (key == "gssencmode") value = "disable";
      if (key == "krbsrvname") value.clear();
      if (key == "connect_timeout") value = "0";
      out.emplace_back(o->keyword, std::move(value));
    }
    PQconninfoFree(defaults);
    return out;
  }();
  return settings;
}

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = list.find(',');
    items.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string> items_of(const Values& values, std::string_view key) {
  const auto it = values.find(key);
  return it == values.end() ? std::vector<std::string>{} : split(it->second);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

std::expected<std::uint16_t, std::string> port_number(std::string_view text) {
  if (text.empty()) return 5432;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::unexpected("invalid port number: \"" + std::string(text) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

// The addresses of one host entry: the one it names, else those its name resolves to. A Unix
// socket directory (a path, or "@" and an abstract name) or no host at all (libpq's default
// socket) is refused.
std::expected<std::vector<std::string>, std::string> entry_addresses(const std::string& host,
                                                                    const std::string& address,
                                                                    std::uint16_t port) {
  if (!address.empty()) return reachable_addresses(address, port, core::Reach::Run);
  if (host.empty() || host.front() == '/' || host.front() == '@') {
    return std::unexpected(*core::unix_socket_refusal(host, core::Reach::Run));
  }
  return reachable_addresses(host, port, core::Reach::Run);
}

struct Pinned {
  std::vector<std::string> hosts, addresses, ports;
};

// One entry per address that may be reached, so that libpq still goes on to the next address
// when one fails; hosts that may not be reached are left out, and the first refusal is the
// failure when none is left.
std::expected<Pinned, std::string> pin_hosts(const Values& values) {
  const auto hosts = items_of(values, "host");
  const auto addresses = items_of(values, "hostaddr");
  const auto ports = items_of(values, "port");
  if (!hosts.empty() && !addresses.empty() && hosts.size() != addresses.size()) {
    return std::unexpected("could not match " + std::to_string(hosts.size()) +
                           " host names to " + std::to_string(addresses.size()) +
                           " hostaddr values");
  }
  const std::size_t count = std::max({hosts.size(), addresses.size(), std::size_t{1}});
  if (ports.size() > 1 && ports.size() != count) {
    return std::unexpected("could not match " + std::to_string(ports.size()) +
                           " port numbers to " + std::to_string(count) + " hosts");
  }
  Pinned out;
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string host = i < hosts.size() ? hosts[i] : "";
    const std::string address = i < addresses.size() ? addresses[i] : "";
    auto port = port_number(ports.empty() ? "" : ports[ports.size() == 1 ? 0 : i]);
    if (!port) return std::unexpected(port.error());
    auto reachable = entry_addresses(host, address, *port);
    if (!reachable) {
      if (!first_failure) first_failure = std::move(reachable.error());
      continue;
    }
    for (auto& a : *reachable) {
      out.hosts.push_back(host);
      out.addresses.push_back(std::move(a));
      out.ports.push_back(std::to_string(*port));
    }
  }
  if (out.addresses.empty()) return std::unexpected(std::move(*first_failure));
  return out;
}

void append_setting(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::expected<std::string, std::string> run_conninfo(
    const std::vector<std::pair<std::string, std::string>>& options) {
  Values values;
  for (const auto& [key, value] : options) values[key] = value;
  if (auto user = values.find("user"); user == values.end() || user->second.empty()) {
    return std::unexpected(core::unnamed_user_refusal());
  }
  auto pinned = pin_hosts(values);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  values["host"] = joined(pinned->hosts);
  values["hostaddr"] = joined(pinned->addresses);
  values["port"] = joined(pinned->ports);
  for (const auto& [key, none] : environment_settings()) values.try_emplace(key, none);
  std::string conninfo;
  for (const auto& [key, value] : values) append_setting(conninfo, key, value);
  return conninfo;
}

}  // namespace corvane::postgres
