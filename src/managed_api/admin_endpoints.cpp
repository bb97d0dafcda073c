/*
 * Answers operators' requests for this node's database connection statistics and pairs module type
 * names with their schema definitions. The statistics handler checks the token, then the operator
 * rule, then the method, and takes the snapshot last. The operator rule reads its environment
 * variables at each call and compares lower-cased text on both sides.
 */
#include "managed_api/admin_endpoints.hpp"

#include <cstdlib>

#include <boost/json/object.hpp>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "databases/organization_connections.hpp"
#include "managed_api/console_jwt.hpp"
#include "managed_api/replies.hpp"
#include "templates/case_mapping.hpp"

namespace corvane::managed_api {
namespace {

namespace bj = boost::json;

// A blank variable counts as unset. Otherwise an empty CORVANE__OPERATOR_EMAIL would equal the
// empty address of a token without one.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text = templates::unicode_lower(text::trim_unicode_whitespace(value));
  if (text.empty()) return std::nullopt;
  return text;
}

// The cases follow the order of the pool's alternatives, so a new or moved alternative has to be
// mirrored here; whatever lies past index 3 is told as "Sqlite".
std::string_view client_kind(const databases::DatabasePool& pool) {
  switch (pool.index()) {
    case 0: return "MongoDb";
    case 1: return "Postgres";
    case 2: return "MySql";
    case 3: return "Mssql";
    default: return "Sqlite";
  }
}

bj::value optional_json(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

bool is_operator_email(std::string_view email) {
  const std::string address = templates::unicode_lower(text::trim_unicode_whitespace(email));
  if (auto domain = setting("CORVANE__OPERATOR_EMAIL_DOMAIN")) {
    // The "@" belongs to the suffix: with the domain "corp.test", an address at "mycorp.test" or
    // at "eu.corp.test" does not pass.
    if (address.ends_with("@" + *domain)) return true;
  }
  if (auto single = setting("CORVANE__OPERATOR_EMAIL")) {
    if (address == *single) return true;
  }
  return false;
}

bj::object database_stats_snapshot() {
  bj::object top;
  for (auto& [organization, connections] : databases::organization_connections().snapshot()) {
    bj::object entries;
    for (auto& [key, connection] : connections) {
      bj::object shown;
      shown["name"] = key.name;
      shown["host"] = optional_json(key.host);
      shown["port"] = key.port ? bj::value(*key.port) : bj::value(nullptr);
      shown["dbname"] = optional_json(key.dbname);
      shown["params"] = optional_json(key.params);
      bj::object value;
      value["driver"] = connection ? connection->driver : std::string();
      value["client"] = connection ? client_kind(connection->pool) : std::string_view("Sqlite");
      value["org_uuid"] = connection ? optional_json(connection->org_uuid) : bj::value(nullptr);
      // Zero stands for a missing connection as well as for one that has no use time.
      value["last_used"] =
          connection && connection->last_used ? connection->last_used->load() : std::uint64_t{0};
      // The key's description as JSON text names the entry, so two connections that differ only
      // in, say, the port stay two entries.
      entries[json::to_text(shown)] = std::move(value);
    }
    top[organization] = std::move(entries);
  }
  return top;
}

boost::asio::awaitable<http_server::HttpResponse> handle_database_stats(
    std::string method, http_server::HeaderList headers, const core::DecryptedConfig* bundle) {
  auto verify = verify_jwt_header(std::move(headers), bundle);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_message_response(claims.error());
  if (!is_operator_email(claims->email)) co_return error_response("forbidden", false);
  if (method != "GET") co_return bad_request_response();
  co_return json_reply(202, json::to_text(database_stats_snapshot()));
}

bj::array module_type_entries(const std::vector<std::string>& names,
                              const bj::value& definitions) {
  bj::array out;
  if (!definitions.is_object()) return out;
  for (const auto& name : names) {
    const auto* definition = definitions.get_object().if_contains(name);
    if (definition == nullptr) continue;
    bj::object entry;
    entry["type"] = name;
    entry["schema"] = *definition;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace corvane::managed_api
