#include "managed_api/variables.hpp"

#include <array>
#include <vector>

#include <openssl/rand.h>

#include <boost/json/object.hpp>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/uuid.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/replies.hpp"
#include "postgres/pg_pool.hpp"
#include "template_sources/hosted_variables.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::managed_api {
namespace {

using http_server::HttpResponse;
namespace bj = boost::json;

HttpResponse success_false_reply(unsigned status, std::string_view message) {
  bj::object body;
  body["success"] = false;
  body["msg"] = message;
  return json_reply(status, json::to_text(body));
}

HttpResponse fetch_refusal(std::string_view message) { return success_false_reply(400, message); }

// A database that cannot be reached or cannot take the work: the client may try again later, and
// the database's own text stays in the log.
HttpResponse store_unavailable_reply(const postgres::PgFailure& failure) {
  CORVANE_WARN_THROTTLED("corvane_managed_api::variables", "variable store unavailable",
                         {"error", failure.message});
  return success_false_reply(503, "variable store unavailable, try again later");
}

// A refusal of the database: an outage answers 503, anything else `refusal` with its text.
HttpResponse database_refusal(const postgres::PgFailure& failure,
                              HttpResponse (*refusal)(std::string_view)) {
  if (failure.outage()) return store_unavailable_reply(failure);
  return refusal(failure.message);
}

HttpResponse write_refusal(std::string_view message) { return bad_request_response(message); }

const bj::value* member(const bj::value& row, std::string_view name) {
  return row.is_object() ? row.get_object().if_contains(name) : nullptr;
}

std::optional<std::string> text_member(const bj::value& row, std::string_view name) {
  const auto* value = member(row, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

constexpr std::string_view kFetchSql = R"(
        WITH api_key_data AS (
            SELECT role_uuid, organization_uuid
            FROM cx_api_keys
            WHERE api_key = $1::uuid
              AND organization_uuid = $2::uuid
        )
        SELECT v.uuid, v.name, v.value, v.nonce, v.tag, v.encrypted, o.enc_key, o.enc_tag
        FROM cx_variables v
        JOIN cx_organization o ON v.organization_uuid = o.uuid
        JOIN api_key_data a ON v.organization_uuid = a.organization_uuid
        WHERE v.name = $3
          AND (
            v.role_uuid IS NULL
            OR v.role_uuid = a.role_uuid
          ))";

// The organization key text, unwrapped with the node key and nonce of the sealed bundle.
std::optional<std::string> organization_key(const core::DecryptedConfig* bundle,
                                            std::string_view enc_key, std::string_view enc_tag) {
  auto node_key = sealed_text(bundle, "mvkey");
  auto node_nonce = sealed_text(bundle, "nonce");
  if (!node_key || !node_nonce) return std::nullopt;
  auto key = template_sources::decrypt_stored_value(*node_key, enc_key, *node_nonce, enc_tag);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<std::string> random_nonce() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

HttpResponse saved_reply() {
  bj::object body;
  body["msg"] = "added successfully";
  body["success"] = true;
  return json_reply(202, json::to_text(body));
}

HttpResponse nothing_saved_reply() {
  bj::object body;
  body["msg"] = "failed to add";
  body["success"] = false;
  return json_reply(400, json::to_text(body));
}

// The result of a write statement: the audit row, then the reply.
boost::asio::awaitable<HttpResponse> finish_write(
    const postgres::PgPool& pool, std::expected<bj::array, postgres::PgFailure> rows,
    const records::variables::VariablePOST& post, const Claims& claims, std::string_view kind) {
  if (!rows) {
    // The role column's foreign key: the role named is not one of the organization's.
    if (rows.error().is("23503") && rows.error().constraint == "role_uuid_to_roles") {
      co_return bad_request_response("invalid role");
    }
    co_return database_refusal(rows.error(), write_refusal);
  }
  if (rows->empty()) co_return nothing_saved_reply();
  if (auto uuid = text_member(rows->front(), "uuid")) {
    const std::string action = std::string(kind) + (post.uuid ? ".update" : ".create");
    std::string sql =
        "INSERT INTO cx_audit_log (organization_uuid, actor_user_uuid, action, target_type, "
        "target_uuid, target_name) VALUES ($1::uuid, $2::uuid, $3, '" +
        std::string(kind) + "', $4::uuid, $5) RETURNING id";
    auto op = postgres::pg_query_json(pool, std::move(sql),
                                      {bj::value(post.org_uuid), bj::value(claims.uuid),
                                       bj::value(action), bj::value(*uuid), bj::value(post.name)});
    (void)co_await std::move(op);  // an audit failure does not change the reply
  }
  co_return saved_reply();
}

// The role column: the role of a role-bound kind, else null.
bj::value stored_role(const records::variables::VariablePOST& post) {
  if (post.permission.starts_with("ROLE") && post.role_uuid) return bj::value(*post.role_uuid);
  return bj::value(nullptr);
}

}  // namespace

std::optional<std::string> validate_permission_type(std::string_view permission) {
  static constexpr std::array<std::string_view, 5> kinds = {
      "PUBLIC", "USER_PRIVATE", "USER_WITH_PUBLIC_READ", "ROLE_PRIVATE", "ROLE_WITH_PUBLIC_READ"};
  for (auto kind : kinds) {
    if (kind == permission) return std::nullopt;
  }
  return std::string("Invalid permission type");
}

boost::asio::awaitable<HttpResponse> handle_variable_fetch(std::string method,
                                                           std::optional<bj::value> body,
                                                           RunMode mode,
                                                           const core::DecryptedConfig* bundle) {
  if (!body || method != "POST") co_return bad_request_response();
  if (!is_managed_node(mode)) {
    co_return fetch_refusal("unsupported");
  }
  auto post = records::variable::deserialize_variable_post_from_value(*body);
  if (!post) co_return fetch_refusal(post.error());
  if (!canonical_uuid(post->org_uuid)) co_return fetch_refusal("bad organization uuid");
  if (!canonical_uuid(post->api_key)) co_return fetch_refusal("bad data");
  auto pool = control_plane_pool();
  if (!pool) co_return fetch_refusal(kDbPoolUnavailable);
  auto op = postgres::pg_query_json_typed(
      *pool, std::string(kFetchSql),
      {bj::value(post->api_key), bj::value(post->org_uuid), bj::value(post->name)});
  auto rows = co_await std::move(op);
  if (!rows) co_return database_refusal(rows.error(), fetch_refusal);
  if (rows->empty()) co_return fetch_refusal("variable not found for this organization and key");
  const bj::value& row = rows->front();
  const auto* encrypted = member(row, "encrypted");
  if (encrypted == nullptr || !encrypted->is_bool()) {
    co_return fetch_refusal("missing or invalid encrypted field");
  }
  auto value = text_member(row, "value");
  if (!value) co_return fetch_refusal("missing or invalid value field");
  auto uuid_text = text_member(row, "uuid");
  auto key_uuid = uuid_text ? canonical_uuid(*uuid_text) : std::nullopt;
  if (!key_uuid) co_return fetch_refusal("missing or invalid uuid field");

  std::string result;
  if (!encrypted->get_bool()) {
    result = std::move(*value);
  } else {
    auto enc_key = text_member(row, "enc_key");
    if (!enc_key) co_return fetch_refusal("missing or invalid enc_key field");
    auto enc_tag = text_member(row, "enc_tag");
    if (!enc_tag) co_return fetch_refusal("missing or invalid enc_tag field");
    auto key = organization_key(bundle, *enc_key, *enc_tag);
    if (!key) co_return fetch_refusal("unable to get customer key");
    auto nonce = text_member(row, "nonce");
    if (!nonce) co_return fetch_refusal("missing or invalid nonce field");
    auto tag = text_member(row, "tag");
    if (!tag) co_return fetch_refusal("missing or invalid tag field");
    auto plain = template_sources::decrypt_stored_value(*key, *value, *nonce, *tag);
    if (!plain) co_return fetch_refusal("unable to decrypt variable");
    result = std::move(*plain);
  }
  bj::object reply;
  reply["success"] = true;
  reply["key_uuid"] = *key_uuid;
  reply["result"] = std::move(result);
  co_return json_reply(200, json::to_text(reply));
}

boost::asio::awaitable<HttpResponse> handle_variables(std::string method,
                                                      http_server::HeaderList headers,
                                                      std::optional<bj::value> body,
                                                      const core::DecryptedConfig* bundle) {
  auto verify = verify_jwt_header(std::move(headers), bundle);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!body) co_return bad_request_response();
  if (method == "DELETE") co_return json_reply(202, R"({"msg":"accepted"})");
  if (method != "POST" && method != "PUT") co_return bad_request_response();
  auto post = records::variables::deserialize_variable_post_from_value(*body);
  if (!post) co_return bad_request_response(post.error());
  if (method == "PUT") {
    if (!post->uuid) co_return bad_request_response("missing uuid");
    if (!canonical_uuid(*post->uuid)) co_return bad_request_response("bad uuid");
  }
  if (!post->value && !(post->value_staging && post->value_production)) {
    co_return bad_request_response(
        "Either 'value' must be provided, or both 'value_staging' and 'value_production' must be "
        "provided");
  }
  if (auto invalid = validate_permission_type(post->permission)) {
    co_return bad_request_response(*invalid);
  }
  if (post->permission.starts_with("ROLE")) {
    if (!post->role_uuid) co_return bad_request_response("role_uuid missing");
    if (!canonical_uuid(*post->role_uuid)) co_return bad_request_response("bad role_uuid");
  }
  auto organization = canonical_uuid(post->org_uuid);
  if (!organization) co_return bad_request_response("bad organization_uuid");
  auto check = require_role_scope(*claims, post->org_uuid, "variable:write", post->role_uuid);
  auto decision = co_await std::move(check);
  if (!decision) co_return bad_request_response();
  if (!*decision) co_return forbidden_response();
  // Every statement below names the organization the token granted, in one form.
  post->org_uuid = std::move(*organization);
  if (post->encrypt.value_or(false)) {
    auto op = save_secret(std::move(*post), std::move(*claims), bundle);
    co_return co_await std::move(op);
  }
  auto op = save_variable(std::move(*post), std::move(*claims));
  co_return co_await std::move(op);
}

boost::asio::awaitable<HttpResponse> save_variable(records::variables::VariablePOST post,
                                                   Claims claims) {
  auto pool = control_plane_pool();
  if (!pool) co_return error_response(kDbPoolUnavailable, true);
  std::string sql;
  std::vector<bj::value> params;
  if (!post.uuid) {
    sql =
        "INSERT INTO cx_variables (uuid, value, value_staging, value_production, name, "
        "description, organization_uuid, created_by_user_uuid, owner_uuid, "
        "last_edited_by_user_uuid, permission, role_uuid, encrypted) VALUES ($1::uuid, $2, $3, "
        "$4, $5, $6, $7::uuid, $8::uuid, $8::uuid, $8::uuid, $9::permission_types, $10::uuid, "
        "false) RETURNING uuid";
    params = {bj::value(to_string(new_uuid_v7())), optional_text(post.value),
              optional_text(post.value_staging), optional_text(post.value_production),
              bj::value(post.name), optional_text(post.description), bj::value(post.org_uuid),
              bj::value(claims.uuid), bj::value(post.permission), stored_role(post)};
  } else {
    // Only a variable of the organization is updated, and it stays in it.
    sql =
        "UPDATE cx_variables SET value = $2, value_staging = $3, value_production = $4, name = "
        "$5, description = $6, last_edited_by_user_uuid = $8::uuid, "
        "permission = $9::permission_types, role_uuid = $10::uuid, encrypted = false WHERE uuid "
        "= $1::uuid AND organization_uuid = $7::uuid RETURNING uuid";
    params = {bj::value(*post.uuid), optional_text(post.value),
              optional_text(post.value_staging), optional_text(post.value_production),
              bj::value(post.name), optional_text(post.description), bj::value(post.org_uuid),
              bj::value(claims.uuid), bj::value(post.permission), stored_role(post)};
  }
  auto op = postgres::pg_query_json_typed(*pool, std::move(sql), std::move(params));
  auto rows = co_await std::move(op);
  auto finish = finish_write(*pool, std::move(rows), post, claims, "variable");
  co_return co_await std::move(finish);
}

boost::asio::awaitable<HttpResponse> save_secret(records::variables::VariablePOST post,
                                                 Claims claims,
                                                 const core::DecryptedConfig* bundle) {
  auto pool = control_plane_pool();
  if (!pool) co_return error_response(kDbPoolUnavailable, true);
  auto query = postgres::pg_query_json_typed(
      *pool, "SELECT enc_key, enc_tag from cx_organization WHERE uuid = $1::uuid",
      {bj::value(post.org_uuid)});
  auto rows = co_await std::move(query);
  if (!rows) co_return database_refusal(rows.error(), write_refusal);
  if (rows->empty()) co_return bad_request_response("customer key unavailable");
  auto enc_key = text_member(rows->front(), "enc_key");
  if (!enc_key) co_return bad_request_response("missing enc_key");
  auto enc_tag = text_member(rows->front(), "enc_tag");
  if (!enc_tag) co_return bad_request_response("missing enc_tag");
  auto key = organization_key(bundle, *enc_key, *enc_tag);
  if (!key) co_return bad_request_response("unable to get customer key");

  // Each present value under a fresh nonce: ciphertext, nonce and tag, or three nulls.
  std::array<std::array<bj::value, 3>, 3> sealed;
  const std::array<const std::optional<std::string>*, 3> values = {
      &post.value, &post.value_staging, &post.value_production};
  for (std::size_t i = 0; i < values.size(); ++i) {
    sealed[i] = {bj::value(nullptr), bj::value(nullptr), bj::value(nullptr)};
    if (!*values[i]) continue;
    auto nonce = random_nonce();
    auto out = nonce ? transform_formats::aes_gcm_seal(*key, **values[i], *nonce)
                     : std::expected<transform_formats::SealedValue, std::string>(
                           std::unexpected(std::string()));
    if (!out) co_return bad_request_response("unable to encrypt variable");
    sealed[i] = {bj::value(out->value), bj::value(out->nonce), bj::value(out->tag)};
  }
  std::string sql;
  std::vector<bj::value> params;
  if (!post.uuid) {
    sql =
        "INSERT INTO cx_variables (uuid, value, value_staging, value_production, name, "
        "description, organization_uuid, created_by_user_uuid, owner_uuid, "
        "last_edited_by_user_uuid, permission, role_uuid, nonce, nonce_staging, "
        "nonce_production, tag, tag_staging, tag_production, encrypted) VALUES ($1::uuid, $2, $3, "
        "$4, $5, $6, $7::uuid, $8::uuid, $8::uuid, $8::uuid, $9::permission_types, $10::uuid, "
        "$11, $12, $13, $14, $15, $16, true) RETURNING uuid";
    params.push_back(bj::value(to_string(new_uuid_v7())));
  } else {
    sql =
        "UPDATE cx_variables SET value = $2, value_staging = $3, value_production = $4, name = "
        "$5, description = $6, last_edited_by_user_uuid = $8::uuid, "
        "permission = $9::permission_types, role_uuid = $10::uuid, nonce = $11, nonce_staging = "
        "$12, nonce_production = $13, tag = $14, tag_staging = $15, tag_production = $16, "
        "encrypted = true WHERE uuid = $1::uuid AND organization_uuid = $7::uuid RETURNING uuid";
    params.push_back(bj::value(*post.uuid));
  }
  params.insert(params.end(),
                {sealed[0][0], sealed[1][0], sealed[2][0], bj::value(post.name),
                 optional_text(post.description), bj::value(post.org_uuid),
                 bj::value(claims.uuid), bj::value(post.permission), stored_role(post),
                 sealed[0][1], sealed[1][1], sealed[2][1], sealed[0][2], sealed[1][2],
                 sealed[2][2]});
  auto op = postgres::pg_query_json_typed(*pool, std::move(sql), std::move(params));
  auto written = co_await std::move(op);
  auto finish = finish_write(*pool, std::move(written), post, claims, "secret");
  co_return co_await std::move(finish);
}

}  // namespace corvane::managed_api
