/*
 * Gets named variables by two separate routes. load_managed_variable reads a database row, picks
 * the value for the environment and, when the row is marked encrypted, opens it in two steps: the
 * master key unseals the organization's key, which unseals the value. fetch_hosted_variable asks
 * an HTTP endpoint and keeps the answer in a HostedVariableCache, whose map is guarded by one lock
 * and thinned by sweep_stale_entries. The last two functions carry failures between the database's
 * type and the template engine's.
 */
#include "template_sources/hosted_variables.hpp"

#include <memory>

#include <boost/json/object.hpp>
#include <openssl/evp.h>

#include "config/types/http_request.hpp"
#include "core/base64.hpp"
#include "core/organization_owner.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "template_sources/http_sender.hpp"

namespace corvane::template_sources {

namespace {

// choose_value builds these column names from a suffix and load_managed_variable looks up the rest
// by name, so a column renamed only here reads as absent there.
constexpr std::string_view kRowColumns =
    "v.uuid::text AS uuid, v.name, v.value, v.nonce, v.tag, v.value_staging, v.nonce_staging, "
    "v.tag_staging, v.value_production, v.nonce_production, v.tag_production, v.encrypted, "
    "o.enc_key, o.enc_tag";

// A missing column, a JSON null and a non-string all give nothing, but an empty string counts as
// present.
std::optional<std::string> text_member(const boost::json::object& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

struct Chosen {
  std::string value;
  std::optional<std::string> nonce;
  std::optional<std::string> tag;
};

// Value, nonce and tag are taken together from one suffix, since a ciphertext opens only with its
// own nonce and tag. For "staging" with value_staging null and value "abc", the first trio is
// nothing and the base trio gives "abc". Environments other than production and staging go
// straight to the base columns.
std::expected<Chosen, std::string> choose_value(const boost::json::object& row,
                                                const std::string& environment) {
  auto trio = [&](std::string_view suffix) -> std::optional<Chosen> {
    auto value = text_member(row, std::string("value") + std::string(suffix));
    if (!value) return std::nullopt;
    return Chosen{std::move(*value), text_member(row, std::string("nonce") + std::string(suffix)),
                  text_member(row, std::string("tag") + std::string(suffix))};
  };
  if (environment == "production" || environment == "staging") {
    if (auto c = trio("_" + environment)) return std::move(*c);
    if (auto c = trio("")) return std::move(*c);
    return std::unexpected("no value available for " + environment + " environment");
  }
  if (auto c = trio("")) return std::move(*c);
  return std::unexpected(std::string("no base value available"));
}

}  // namespace

// Opens AES-256-GCM data whose four parts arrive as Base64. load_managed_variable calls it twice
// and uses the first result as the key of the second call, so the text sealed in enc_key must
// itself be Base64 of 32 bytes.
std::expected<std::string, std::string> decrypt_stored_value(std::string_view key,
                                                             std::string_view data,
                                                             std::string_view nonce,
                                                             std::string_view tag) {
  auto k = base64::decode(key);
  auto d = base64::decode(data);
  auto n = base64::decode(nonce);
  auto t = base64::decode(tag);
  if (!k || !d || !n || !t) return std::unexpected(std::string("invalid Base64"));
  if (n->size() != 12) return std::unexpected(std::string("the nonce must be 12 bytes"));
  if (k->size() != 32) return std::unexpected(std::string("the key must be 32 bytes"));
  // The last 16 bytes of the joined text are taken as the tag, wherever the split between data and
  // tag fell: 20 bytes of data and 16 of tag make 36, which leaves 20 bytes of text.
  std::string sealed = *d + *t;
  if (sealed.size() < 16) return std::unexpected(std::string("the sealed value is too short"));
  const std::size_t text_size = sealed.size() - 16;

  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(text_size + 16, '\0');
  int written = 0;
  int final_written = 0;
  // The order matters: cipher first, then nonce length, then key and nonce. EVP_DecryptUpdate
  // writes text that is not yet authenticated, and only EVP_DecryptFinal_ex checks the tag, so
  // plain must not be used before the whole chain has succeeded. A null context stops the chain at
  // its first term.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*k), bytes(*n)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes(sealed), static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<char*>(sealed.data() + text_size)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_written) == 1;
  if (!ok) return std::unexpected(std::string("authentication failed"));
  plain.resize(static_cast<std::size_t>(written + final_written));
  if (!text::is_valid_utf8(plain)) return std::unexpected(std::string("the value is not UTF-8"));
  return plain;
}

// The parameters are taken by value, so the coroutine's frame owns them while the query is
// awaited. An absent variable or value is reported as not served, apart from failures to open a
// value that was found.
boost::asio::awaitable<std::expected<std::string, postgres::LookupFailure>> load_managed_variable(
    std::optional<postgres::PgPool> pool, ManagedVariableQuery query,
    std::optional<MasterKey> master_key) {
  using postgres::LookupFailure;
  // A value stored that the node cannot open is the node's failure, not an absent variable.
  const auto unopenable = [](std::string_view why) {
    return std::unexpected(LookupFailure{LookupFailure::Kind::Failed, std::string(why)});
  };
  if (!pool) co_return std::unexpected(LookupFailure::pool_missing());
  std::string sql;
  std::vector<boost::json::value> params;
  // A variable without a role is readable throughout its organization; one with a role needs that
  // role or the public-read permission. When the role compared is SQL NULL, the equality is not
  // true and the other two conditions decide.
  constexpr std::string_view readable =
      "(v.role_uuid IS NULL OR v.role_uuid = {} OR "
      "(v.role_uuid IS NOT NULL AND v.permission = 'ROLE_WITH_PUBLIC_READ'))";
  if (query.configuration_uuid) {
    // The configuration gives the role; the organization is the run's, and a configuration of
    // another organization gives nothing.
    sql = std::string("SELECT ") + std::string(kRowColumns) +
          " FROM cx_configurations c"
          " JOIN cx_variables v ON v.organization_uuid = c.organization_uuid"
          " JOIN cx_organization o ON o.uuid = c.organization_uuid"
          " WHERE c.uuid = $1::uuid AND c.organization_uuid = $3::uuid AND v.name = $2::text AND " +
          std::string(readable).replace(std::string(readable).find("{}"), 2, "c.role_uuid");
    // The order follows the $ numbers of the query above: the organization is $3 here but $1 in
    // the other branch.
    params = {boost::json::value(*query.configuration_uuid), boost::json::value(query.name),
              boost::json::value(query.organization_uuid)};
  } else {
    sql = std::string("SELECT ") + std::string(kRowColumns) +
          " FROM cx_variables v JOIN cx_organization o ON o.uuid = v.organization_uuid"
          " WHERE v.organization_uuid = $1::uuid AND v.name = $2::text AND " +
          std::string(readable).replace(std::string(readable).find("{}"), 2, "$3::uuid");
    params = {boost::json::value(query.organization_uuid), boost::json::value(query.name),
              boost::json::value(query.role_uuid.value_or("00000000-0000-0000-0000-000000000000"))};
  }
  // The organization's reads take its share of the control plane's connections.
  const auto theirs = pool->for_owner(organization_owner(query.organization_uuid));
  auto rows = co_await postgres::pg_query_json_typed(theirs, std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(LookupFailure::of_database(std::move(rows.error())));
  if (rows->empty() || !rows->front().is_object()) {
    co_return std::unexpected(LookupFailure::not_served("variable not found"));
  }
  const auto& row = rows->front().get_object();
  auto chosen = choose_value(row, query.environment);
  if (!chosen) co_return std::unexpected(LookupFailure::not_served(std::move(chosen.error())));
  // Plain values leave here, before the master key is looked at, so a node without one can still
  // serve them.
  const auto encrypted = row.find("encrypted");
  if (encrypted == row.end() || !encrypted->value().is_bool() || !encrypted->value().get_bool()) {
    co_return std::move(chosen->value);
  }
  const auto enc_key = text_member(row, "enc_key");
  if (!enc_key) co_return unopenable("missing enc_key");
  const auto enc_tag = text_member(row, "enc_tag");
  if (!enc_tag) co_return unopenable("missing enc_tag");
  if (!master_key) co_return unopenable("master key unavailable");
  // The master key's nonce goes with enc_key and enc_tag; the variable's own nonce and tag serve
  // only the second call.
  auto organization_key = decrypt_stored_value(master_key->key, *enc_key, master_key->nonce, *enc_tag);
  if (!organization_key) co_return unopenable("unable to get customer key");
  if (!chosen->nonce) co_return unopenable("nonce missing for encrypted value");
  if (!chosen->tag) co_return unopenable("tag missing for encrypted value");
  auto plain = decrypt_stored_value(*organization_key, chosen->value, *chosen->nonce, *chosen->tag);
  if (!plain) co_return unopenable("unable to decrypt variable");
  co_return std::move(*plain);
}

// Returns a copy made under the lock, so the caller's entry stays valid if a sweep removes the
// original.
std::optional<HostedVariableCache::Entry> HostedVariableCache::find(const Key& key) const {
  std::lock_guard guard(lock_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

// The first entry for a key wins: when two fetches miss at the same time, the later insert changes
// nothing.
void HostedVariableCache::insert_if_absent(const Key& key, Entry entry) {
  std::lock_guard guard(lock_);
  entries_.try_emplace(key, std::move(entry));
}

void HostedVariableCache::sweep_stale_entries(std::int64_t now_seconds) {
  std::lock_guard guard(lock_);
  // An entry whose last_used is 1000 survives a sweep at 1059 and is removed at 1060.
  std::erase_if(entries_, [&](const auto& item) { return now_seconds - item.second.last_used >= 60; });
}

std::size_t HostedVariableCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

HostedVariableCache& process_hosted_variables() {
  static HostedVariableCache cache;  // lives for the rest of the process
  return cache;
}

// account, cache and sender are held by reference across the awaited request, so the caller must
// keep them alive until the coroutine finishes.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_hosted_variable(
    std::string name, const ControlPlaneAccount& account, HostedVariableCache& cache,
    const HttpSender& sender, SystemClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  if (!account.api_key || !account.organization_uuid) {
    co_return std::unexpected(std::string("hosted variables need an API key and an organization"));
  }
  // The key is built only after the check above, because it dereferences the optional
  // organization.
  const HostedVariableCache::Key key{*account.organization_uuid, account.role_uuid, name};
  auto as_text = [](const boost::json::value& v) -> std::expected<std::string, std::string> {
    if (const auto* s = v.if_string()) return std::string(*s);
    return std::unexpected(std::string("Result field is not a valid string"));
  };
  if (auto hit = cache.find(key)) co_return as_text(hit->value);

  config::HttpRequest request;
  request.method = "POST";
  request.url = account.api_base_url + "/variable";
  request.headers.emplace();
  request.headers->emplace("content-type", "application/json");
  boost::json::object body;
  body["api_key"] = *account.api_key;
  body["org_uuid"] = *account.organization_uuid;
  body["name"] = name;
  request.body = boost::json::value(json::to_text(body));
  auto response = co_await sender.send(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const auto* top = response->if_object();
  const auto b = top ? top->find("body") : nullptr;
  if (!top || b == top->end()) co_return std::unexpected(std::string("Response missing 'body' field"));
  const auto* answer = b->value().if_object();
  const auto r = answer ? answer->find("result") : nullptr;
  if (!answer || r == answer->end()) {
    co_return std::unexpected(std::string("Response body missing 'result' field"));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch());
  // Failures before this point store nothing, so the next call asks again. The raw result is
  // stored before it is checked for being a string, which is why a cache hit goes through as_text
  // too.
  cache.insert_if_absent(key, {r->value(), now.count()});
  co_return as_text(r->value());
}

// Only Unavailable keeps its kind; whatever else the lookup reports becomes Failed, with the text
// unchanged. Converting back with store_failure_of therefore restores just these two kinds.
templates::UnreadSource unread_source_of(const postgres::LookupFailure& failure) {
  using Kind = templates::UnreadSource::Kind;
  return {failure.kind == postgres::LookupFailure::Kind::Unavailable ? Kind::Unavailable
                                                                     : Kind::Failed,
          failure.text};
}

postgres::LookupFailure store_failure_of(const templates::UnreadSource& unread) {
  using Kind = postgres::LookupFailure::Kind;
  return {unread.kind == templates::UnreadSource::Kind::Unavailable ? Kind::Unavailable
                                                                    : Kind::Failed,
          unread.cause};
}

}  // namespace corvane::template_sources
