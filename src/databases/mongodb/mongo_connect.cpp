#include "databases/mongodb/mongo_connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "config/types/database.hpp"
#include "config/types/document_operation.hpp"
#include "core/connect_limit.hpp"
#include "core/egress.hpp"
#include "core/egress_connect.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/run_blocking.hpp"
#include "databases/blocking_failure.hpp"
#include "databases/blocking_statement.hpp"
#include "databases/conn_text.hpp"
#include "databases/mongodb/bson_json.hpp"
#include "postgres/egress_addresses.hpp"

namespace corvane::databases {

namespace json = boost::json;
using mongodb::BsonDoc;
using mongodb::new_bson;

namespace {

// Whether a server of the driver's is a Unix socket.
bool is_socket_host(const mongoc_host_list_t& host) {
  return host.family == AF_UNIX || host.host[0] == '/';
}

std::optional<std::string> server_refusal(const mongoc_host_list_t& host) {
  if (is_socket_host(host)) return core::unix_socket_refusal(host.host, core::Reach::Run);
  auto reachable = postgres::reachable_addresses(host.host, host.port, core::Reach::Run);
  if (!reachable) return std::move(reachable.error());
  return std::nullopt;
}

}  // namespace

// The streams of a run's client under the egress policy: the driver opens none of its own. Every
// server it connects to (a seed, a member another server names, a host of an SRV record, for an
// operation or for its monitor) is resolved here, each address is checked, and the stream goes to
// an address that was checked, so a refused server is never connected to. The first refusal is
// kept: from then on the client fails with it.
class EgressStreams {
 public:
  explicit EgressStreams(const mongoc_uri_t* uri)
      : tls_(mongoc_uri_get_tls(uri)),
        connect_timeout_ms_(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                           10'000)) {
    const auto text = [&](const char* option) {
      const char* value = mongoc_uri_get_option_as_utf8(uri, option, nullptr);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    ca_file_ = text(MONGOC_URI_TLSCAFILE);
    const bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
    weak_ = insecure ||
            mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
    any_name_ =
        insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
  }

  // The driver's stream initiators: operations' streams are buffered as the driver's own are,
  // a monitor's are not.
  static mongoc_stream_t* for_operation(const mongoc_uri_t*, const mongoc_host_list_t* host,
                                        void* self, bson_error_t* error) {
    return static_cast<EgressStreams*>(self)->open(*host, true, error);
  }
  static mongoc_stream_t* for_monitor(const mongoc_uri_t*, const mongoc_host_list_t* host,
                                      void* self, bson_error_t* error) {
    return static_cast<EgressStreams*>(self)->open(*host, false, error);
  }

  std::optional<std::string> refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  // A refusal met outside the streams (a server discovery found): the client fails with it too.
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    if (!refusal_) refusal_ = std::move(text);
  }

 private:
  mongoc_stream_t* failed(std::string text, bson_error_t* error) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s", text.c_str());
    if (core::holds_egress_refusal(text)) {
      std::lock_guard lock(mutex_);
      if (!refusal_) refusal_ = std::move(text);
    }
    return nullptr;
  }

  // A connected socket to the first checked address that answers.
  mongoc_socket_t* connected(const std::vector<std::string>& addresses, std::uint16_t port) {
    const std::int64_t expire_at =
        bson_get_monotonic_time() + std::int64_t{connect_timeout_ms_} * 1000;
    for (const auto& address : addresses) {
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        continue;
      mongoc_socket_t* sock = mongoc_socket_new(found->ai_family, SOCK_STREAM, 0);
      const auto length = static_cast<mongoc_socklen_t>(found->ai_addrlen);
      const bool ok =
          sock && mongoc_socket_connect(sock, found->ai_addr, length, expire_at) == 0;
      ::freeaddrinfo(found);
      if (ok) return sock;
      if (sock) mongoc_socket_destroy(sock);
    }
    return nullptr;
  }

  mongoc_stream_t* open(const mongoc_host_list_t& host, bool buffered, bson_error_t* error) {
    // What the driver does on this thread while the stream is made (a certificate's status
    // asked of its responder) is held to the policy too.
    core::ConnectCheck check(core::Reach::Run);
    core::ConnectCheck::Guard guard(check);
    if (auto refused = refusal()) return failed(std::move(*refused), error);
    if (is_socket_host(host))
      return failed(*core::unix_socket_refusal(host.host, core::Reach::Run), error);
    auto addresses = postgres::reachable_addresses(host.host, host.port, core::Reach::Run);
    if (!addresses) return failed(std::move(addresses.error()), error);
    mongoc_socket_t* sock = connected(*addresses, host.port);
    if (!sock) {
      return failed(check.failure_text("Failed to connect to target host: " +
                                       std::string(host.host_and_port)),
                    error);
    }
    mongoc_stream_t* stream = mongoc_stream_socket_new(sock);
    if (tls_) {
      mongoc_ssl_opt_t options = *mongoc_ssl_opt_get_default();
      if (ca_file_) options.ca_file = ca_file_->c_str();
      options.weak_cert_validation = weak_;
      options.allow_invalid_hostname = any_name_;
      mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, host.host, &options, 1);
      if (!tls) {
        mongoc_stream_destroy(stream);
        return failed("Failed to initialize TLS state.", error);
      }
      stream = tls;
      if (!mongoc_stream_tls_handshake_block(stream, host.host, connect_timeout_ms_, error)) {
        mongoc_stream_destroy(stream);
        if (auto refused = check.refusal()) return failed(*refused, error);
        return nullptr;
      }
    }
    return buffered ? mongoc_stream_buffered_new(stream, 1024) : stream;
  }

  const bool tls_;
  const std::int32_t connect_timeout_ms_;
  std::optional<std::string> ca_file_;
  bool weak_ = false;
  bool any_name_ = false;
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
};

namespace detail {

struct MongoClientState {
  mongoc_client_pool_t* pool = nullptr;
  // Passwords of the entry, masked wherever a driver text might quote them.
  std::vector<std::string> secrets;
  // A run's client under the egress policy only; the pool's streams are opened by it until the
  // pool is destroyed.
  std::unique_ptr<EgressStreams> streams;

  MongoClientState() = default;
  MongoClientState(const MongoClientState&) = delete;
  MongoClientState& operator=(const MongoClientState&) = delete;
  // Closing ends the pool's sessions on the server, which may wait for server selection: it runs
  // on a thread of its own, never on the thread that dropped the last handle.
  ~MongoClientState() {
    if (pool) {
      std::thread([p = pool, s = std::move(streams)] { mongoc_client_pool_destroy(p); }).detach();
    }
  }
};

}  // namespace detail

namespace {

using detail::MongoClientState;

constexpr std::string_view kTarget = "corvane_databases::mongodb";

void driver_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver's own notes; its warnings and errors are kept, masked like any driver text.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  CORVANE_WARN(kTarget, "mongodb driver", {"domain", std::string_view(domain ? domain : "")},
               {"message", mask_conn_string(message ? message : "")});
}

void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(&driver_log, nullptr);
    mongoc_init();
  });
}

// The driver's error: its message and code, the labels, and what the server answered.
std::string client_error_text(const bson_error_t& error, const bson_t* reply,
                              const std::vector<std::string>& secrets) {
  std::string text = error.message;
  if (error.code != 0) text += " (code " + std::to_string(error.code) + ")";
  if (reply && !bson_empty(reply)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, "errorLabels")) {
      auto labels = mongodb::bson_value_to_json(it);
      if (labels) text += ", labels: " + corvane::json::to_text(*labels);
    }
    BsonDoc response = new_bson();
    bson_copy_to_excluding_noinit(reply, response.get(), "errorLabels", "$clusterTime",
                                  "operationTime", nullptr);
    if (!bson_empty(response.get())) {
      auto body = mongodb::document_to_json(*response);
      if (body) text += ", server response: " + corvane::json::to_text(*body);
    }
  }
  return mask_secrets(text, secrets);
}

// A client of the pool for one step; back to the pool at the end of it. Under the egress policy
// the client's streams are the policy's, and whatever else the driver connects to on this thread
// during the step (a credential service) is checked as well.
class Lease {
 public:
  explicit Lease(const MongoClientState& state)
      : pool_(state.pool), guard_(check_), client_(mongoc_client_pool_pop(state.pool)) {
    if (state.streams) {
      mongoc_client_set_stream_initiator(client_, &EgressStreams::for_operation,
                                         state.streams.get());
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { mongoc_client_pool_push(pool_, client_); }
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  core::ConnectCheck check_{core::Reach::Run};
  core::ConnectCheck::Guard guard_;
  mongoc_client_t* client_;
};

struct UriFree {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct FamFree {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// ---- connecting

// The first seed of the string that a run's client may not reach.
std::optional<std::string> seed_refusal(const mongoc_uri_t* uri) {
  for (const auto* host = mongoc_uri_get_hosts(uri); host; host = host->next) {
    if (auto refused = server_refusal(*host)) return refused;
  }
  return std::nullopt;
}

// What a run's client may not log in with: no user (no login, or one the driver makes of the
// node's own: its AWS credentials, a certificate's subject), the node's Kerberos tickets, or a
// key file of the node's as the client certificate.
std::optional<std::string> identity_refusal(const mongoc_uri_t* uri) {
  const char* user = mongoc_uri_get_username(uri);
  if (!user || !*user) return core::unnamed_user_refusal();
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  if (mechanism && std::string_view(mechanism) == "GSSAPI") {
    return std::string("authMechanism GSSAPI logs in with the node's Kerberos credentials, which a "
                       "run on this node never uses (CORVANE__EGRESS)");
  }
  if (mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr)) {
    return std::string("tlsCertificateKeyFile names a key file of the node's, which a run on this "
                       "node never uses (CORVANE__EGRESS)");
  }
  return std::nullopt;
}

// The pool's streams made by the policy, set before the pool's first client: the pool starts its
// monitor then. The pool's own initiator (the monitors') is set through the driver's function
// for it, which its headers leave private.
extern "C" void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t* pool,
                                                         mongoc_stream_initiator_t initiator,
                                                         void* context);

void open_streams_by_policy(MongoClientState& state, const mongoc_uri_t* uri) {
  state.streams = std::make_unique<EgressStreams>(uri);
  _mongoc_client_pool_set_stream_initiator(state.pool, &EgressStreams::for_monitor,
                                           state.streams.get());
}

std::optional<std::string> refusal_of(const MongoClientState& state) {
  return state.streams ? state.streams->refusal() : std::nullopt;
}

// The first member named in a server's hello answer ("hosts", "passives", "arbiters") that a run
// may not reach; each name read as the driver reads a seed.
std::optional<std::string> named_member_refusal(const bson_t* hello) {
  if (!hello) return std::nullopt;
  for (const char* list : {"hosts", "passives", "arbiters"}) {
    bson_iter_t iter, member;
    if (!bson_iter_init_find(&iter, hello, list) || !BSON_ITER_HOLDS_ARRAY(&iter) ||
        !bson_iter_recurse(&iter, &member)) {
      continue;
    }
    while (bson_iter_next(&member)) {
      if (!BSON_ITER_HOLDS_UTF8(&member)) continue;
      const std::string text = std::string("mongodb://") + bson_iter_utf8(&member, nullptr);
      // A name the driver cannot read as a server is one it never connects to.
      std::unique_ptr<mongoc_uri_t, UriFree> named(mongoc_uri_new(text.c_str()));
      if (!named) continue;
      if (auto refused = seed_refusal(named.get())) return refused;
    }
  }
  return std::nullopt;
}

// The first server the client's discovery knows of (a member a seed named) that a run may not
// reach. The monitors' streams refuse it as well, but whether a monitor gets to it before the
// first operation is answered is a matter of timing, and a member no monitor has reached yet is
// not among the servers the driver describes; once a seed has answered, the members it names are
// in its hello answer, so the connect fails with the refusal either way.
std::optional<std::string> discovered_refusal(mongoc_client_t* client) {
  std::size_t count = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &count);
  std::optional<std::string> refused;
  for (std::size_t i = 0; i < count && !refused; ++i) {
    refused = server_refusal(*mongoc_server_description_host(servers[i]));
    if (!refused) {
      refused = named_member_refusal(mongoc_server_description_hello_response(servers[i]));
    }
  }
  mongoc_server_descriptions_destroy_all(servers, count);
  return refused;
}

// The driver's own waits (a connect, TLS, a server's first answer, the choice of a server) end
// within the connect's limit where the string sets no time of its own.
void bound_waits(mongoc_uri_t* uri, std::optional<std::chrono::milliseconds> connect_limit) {
  if (!connect_limit) return;
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  const auto ms =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(connect_limit->count(), 1, kMost));
  for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS}) {
    if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
  }
}

std::expected<std::shared_ptr<MongoClientState>, std::string> open_client(
    const config::Database& db, std::optional<std::chrono::milliseconds> connect_limit) {
  init_driver();
  auto state = std::make_shared<MongoClientState>();
  state->secrets = entry_secrets(db);
  bson_error_t error{};
  std::unique_ptr<mongoc_uri_t, UriFree> uri(
      mongoc_uri_new_with_error(db.conn_string->c_str(), &error));
  if (!uri) return std::unexpected(client_error_text(error, nullptr, state->secrets));
  bound_waits(uri.get(), connect_limit);
  if (const char* password = mongoc_uri_get_password(uri.get())) {
    state->secrets.emplace_back(password);
  }
  if (!mongoc_uri_get_username(uri.get()) && db.user && db.pass) {
    bool ok = mongoc_uri_set_username(uri.get(), db.user->c_str()) &&
              mongoc_uri_set_password(uri.get(), db.pass->c_str());
    if (ok && db.auth_source) ok = mongoc_uri_set_auth_source(uri.get(), db.auth_source->c_str());
    if (!ok)
      return std::unexpected(std::string("the user, password or auth_source is not valid UTF-8"));
  }
  const bool checked = core::egress_checked(core::Reach::Run);
  if (checked) {
    if (auto refused = identity_refusal(uri.get())) return std::unexpected(std::move(*refused));
    if (auto refused = seed_refusal(uri.get())) return std::unexpected(std::move(*refused));
  }
  state->pool = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (!state->pool) return std::unexpected(client_error_text(error, nullptr, state->secrets));
  mongoc_client_pool_set_error_api(state->pool, MONGOC_ERROR_API_VERSION_2);
  if (checked) open_streams_by_policy(*state, uri.get());

  BsonDoc ping = new_bson();
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_t reply;
  bool pinged = false;
  {
    Lease lease(*state);
    pinged =
        mongoc_client_command_simple(lease.get(), "admin", ping.get(), nullptr, &reply, &error);
    if (checked) {
      if (auto refused = discovered_refusal(lease.get())) state->streams->keep(std::move(*refused));
    }
  }
  std::string text = pinged ? std::string() : client_error_text(error, &reply, state->secrets);
  bson_destroy(&reply);
  if (auto refused = refusal_of(*state)) text = std::move(*refused);
  if (!text.empty()) return std::unexpected("MongoDB connection failed: " + text);
  return state;
}

// ---- options

std::optional<bson_iter_t> option(const bson_t* options, const char* key, bson_type_t type) {
  bson_iter_t it;
  if (!options || !bson_iter_init_find(&it, options, key) || bson_iter_type(&it) != type) {
    return std::nullopt;
  }
  return it;
}

// The document an iterator stands on, as an owned copy.
BsonDoc copy_document(const bson_iter_t& at) {
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&at, &len, &data);
  bson_t view;
  if (!data || !bson_init_static(&view, data, len)) return new_bson();
  return BsonDoc(bson_copy(&view));
}

std::string found_text(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: return "string " + corvane::json::quoted(bson_iter_utf8(&it, nullptr));
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: return "integer `" + std::to_string(bson_iter_as_int64(&it)) + "`";
    case BSON_TYPE_DOUBLE:
      return "floating point `" + corvane::json::number_text(bson_iter_double(&it)) + "`";
    case BSON_TYPE_BOOL:
      return std::string("boolean `") + (bson_iter_bool(&it) ? "true" : "false") + "`";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_ARRAY: return "sequence";
    case BSON_TYPE_DOCUMENT: return "map";
    default: return "a BSON value";
  }
}

// A collation document read into the collation setting: `locale` is required; the other members
// have their types and words, and members of other names are passed over. The canonical document
// or the reader's message.
std::expected<BsonDoc, std::string> read_collation(const bson_iter_t& at) {
  bson_iter_t it;
  if (!bson_iter_recurse(&at, &it)) return std::unexpected(std::string("invalid collation"));
  std::optional<std::string> locale;
  std::optional<std::int32_t> strength;
  std::optional<std::string> case_first, alternate, max_variable;
  std::optional<bool> case_level, numeric_ordering, normalization, backwards;
  auto invalid = [](const bson_iter_t& v, std::string_view expected) {
    return std::unexpected("invalid type: " + found_text(v) + ", expected " +
                           std::string(expected));
  };
  auto word =
      [&](const bson_iter_t& v, std::optional<std::string>& out,
          std::initializer_list<std::string_view> words) -> std::expected<void, std::string> {
    if (bson_iter_type(&v) != BSON_TYPE_UTF8) return invalid(v, "a string");
    const std::string text = bson_iter_utf8(&v, nullptr);
    std::string list;
    for (auto w : words) {
      if (w == text) {
        out = text;
        return {};
      }
      list += (list.empty() ? "`" : ", `") + std::string(w) + "`";
    }
    return std::unexpected("unknown variant `" + text + "`, expected one of " + list);
  };
  auto flag = [&](const bson_iter_t& v,
                  std::optional<bool>& out) -> std::expected<void, std::string> {
    if (bson_iter_type(&v) != BSON_TYPE_BOOL) return invalid(v, "a boolean");
    out = bson_iter_bool(&v);
    return {};
  };
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    std::expected<void, std::string> r;
    if (key == "locale") {
      if (bson_iter_type(&it) != BSON_TYPE_UTF8) return invalid(it, "a string");
      locale = bson_iter_utf8(&it, nullptr);
    } else if (key == "strength") {
      const auto type = bson_iter_type(&it);
      if (type != BSON_TYPE_INT32 && type != BSON_TYPE_INT64) return invalid(it, "an integer");
      const std::int64_t n = bson_iter_as_int64(&it);
      if (n < 1 || n > 5) {
        return std::unexpected("invalid value: integer `" + std::to_string(n) +
                               "`, expected a strength from 1 to 5");
      }
      strength = static_cast<std::int32_t>(n);
    } else if (key == "caseLevel") {
      r = flag(it, case_level);
    } else if (key == "caseFirst") {
      r = word(it, case_first, {"upper", "lower", "off"});
    } else if (key == "numericOrdering") {
      r = flag(it, numeric_ordering);
    } else if (key == "alternate") {
      r = word(it, alternate, {"non-ignorable", "shifted"});
    } else if (key == "maxVariable") {
      r = word(it, max_variable, {"punct", "space"});
    } else if (key == "normalization") {
      r = flag(it, normalization);
    } else if (key == "backwards") {
      r = flag(it, backwards);
    }
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!locale) return std::unexpected(std::string("missing field `locale`"));
  BsonDoc out = new_bson();
  BSON_APPEND_UTF8(out.get(), "locale", locale->c_str());
  if (strength) BSON_APPEND_INT32(out.get(), "strength", *strength);
  if (case_level) BSON_APPEND_BOOL(out.get(), "caseLevel", *case_level);
  if (case_first) BSON_APPEND_UTF8(out.get(), "caseFirst", case_first->c_str());
  if (numeric_ordering) BSON_APPEND_BOOL(out.get(), "numericOrdering", *numeric_ordering);
  if (alternate) BSON_APPEND_UTF8(out.get(), "alternate", alternate->c_str());
  if (max_variable) BSON_APPEND_UTF8(out.get(), "maxVariable", max_variable->c_str());
  if (normalization) BSON_APPEND_BOOL(out.get(), "normalization", *normalization);
  if (backwards) BSON_APPEND_BOOL(out.get(), "backwards", *backwards);
  return out;
}

// ---- operations

enum class Op {
  Find,
  FindOne,
  FindOneAndDelete,
  FindOneAndReplace,
  Aggregate,
  InsertOne,
  InsertMany,
  UpdateOne,
  UpdateMany,
  DeleteOne,
  DeleteMany
};

enum Key : unsigned {
  Sort = 1,
  Projection = 2,
  Limit = 4,
  Skip = 8,
  BatchSize = 16,
  AllowDiskUse = 32,
  Upsert = 64,
  Bypass = 128,
  Ordered = 256,
  Collation = 512
};

enum class Input { Filter, Pipeline, Insert, Delete, Update };

struct OpRow {
  std::string_view name;
  Op op;
  std::array<std::optional<Input>, 2> inputs;
  unsigned keys;
};

constexpr std::array<OpRow, 11> kOperations = {{
    {"find", Op::Find, {Input::Filter, std::nullopt}, Sort | Limit | Skip},
    {"findOne", Op::FindOne, {Input::Filter, std::nullopt}, Sort | Projection | Skip},
    {"findOneAndDelete", Op::FindOneAndDelete, {Input::Filter, std::nullopt}, Sort | Projection},
    {"findOneAndReplace",
     Op::FindOneAndReplace,
     {Input::Filter, Input::Update},
     Sort | Projection | Upsert},
    {"aggregate",
     Op::Aggregate,
     {Input::Pipeline, std::nullopt},
     AllowDiskUse | BatchSize | Collation},
    {"insertOne", Op::InsertOne, {Input::Insert, std::nullopt}, Bypass},
    {"insertMany", Op::InsertMany, {Input::Insert, std::nullopt}, Bypass | Ordered},
    {"updateOne", Op::UpdateOne, {Input::Filter, Input::Update}, Upsert | Collation},
    {"updateMany", Op::UpdateMany, {Input::Filter, Input::Update}, Upsert | Collation},
    {"deleteOne", Op::DeleteOne, {Input::Delete, std::nullopt}, Collation},
    {"deleteMany", Op::DeleteMany, {Input::Delete, std::nullopt}, Collation},
}};

std::string_view input_name(Input input) {
  switch (input) {
    case Input::Filter: return "filter";
    case Input::Pipeline: return "pipeline";
    case Input::Insert: return "insert";
    case Input::Delete: return "delete";
    case Input::Update: return "update";
  }
  return "";
}

const std::optional<json::value>& input_of(const config::DocumentOperation& op, Input input) {
  switch (input) {
    case Input::Filter: return op.filter;
    case Input::Pipeline: return op.pipeline;
    case Input::Insert: return op.insert;
    case Input::Delete: return op.delete_;
    case Input::Update: return op.update;
  }
  return op.filter;
}

// Whether the last reply on this thread was the server's refusal of the command (not a failure
// of the network or the client, nor a write it took without its write concern): each operation
// runs whole on one blocking thread.
thread_local bool refused_by_server = false;

// Everything an operation hands the driver, converted before the driver is called.
struct Prepared {
  Op op = Op::Find;
  std::string database;
  std::string collection;
  BsonDoc first;                 // filter or selector, or the one document to insert
  BsonDoc second;                // update or replacement
  std::vector<BsonDoc> list;     // documents to insert, or pipeline stages
  std::vector<json::value> ids;  // the `_id` of each document to insert
  BsonDoc opts = new_bson();     // the driver's options document
  BsonDoc sort;                  // find-and-modify settings
  BsonDoc projection;
  bool upsert = false;
  // How long the server may take before it ends the operation itself (maxTimeMS).
  std::optional<std::int64_t> max_time_ms;
};

// The document with an `_id` (a new ObjectId first when it has none), and that `_id` as JSON.
std::expected<BsonDoc, std::string> with_id(BsonDoc doc, std::vector<json::value>& ids) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc.get(), "_id")) {
    auto id = mongodb::bson_value_to_json(it);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
    return doc;
  }
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BsonDoc out = new_bson();
  BSON_APPEND_OID(out.get(), "_id", &oid);
  if (!bson_concat(out.get(), doc.get())) return std::unexpected(std::string("document too large"));
  char hex[25];
  bson_oid_to_string(&oid, hex);
  ids.emplace_back(json::object{{"$oid", hex}});
  return out;
}

std::expected<void, std::string> read_options(const bson_t* options, unsigned keys, Prepared& p) {
  bson_t* opts = p.opts.get();
  const bool find_and_modify = p.op == Op::FindOneAndDelete || p.op == Op::FindOneAndReplace;
  if (keys & Sort) {
    if (auto it = option(options, "sort", BSON_TYPE_DOCUMENT)) {
      if (find_and_modify) {
        p.sort = copy_document(*it);
      } else {
        bson_append_iter(opts, "sort", -1, &*it);
      }
    }
  }
  if (keys & Projection) {
    if (auto it = option(options, "projection", BSON_TYPE_DOCUMENT)) {
      if (find_and_modify) {
        p.projection = copy_document(*it);
      } else {
        bson_append_iter(opts, "projection", -1, &*it);
      }
    }
  }
  if (keys & Limit) {
    if (auto it = option(options, "limit", BSON_TYPE_INT64)) {
      BSON_APPEND_INT64(opts, "limit", bson_iter_int64(&*it));
    }
  }
  if (keys & Skip) {
    if (auto it = option(options, "skip", BSON_TYPE_INT64)) {
      BSON_APPEND_INT64(opts, "skip", bson_iter_int64(&*it));
    }
  }
  if (keys & BatchSize) {
    if (auto it = option(options, "batch_size", BSON_TYPE_INT64)) {
      const auto low =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(bson_iter_int64(&*it)));
      BSON_APPEND_INT64(opts, "batchSize", std::int64_t(low));
    }
  }
  if (keys & AllowDiskUse) {
    if (auto it = option(options, "allow_disk_use", BSON_TYPE_BOOL)) {
      BSON_APPEND_BOOL(opts, "allowDiskUse", bson_iter_bool(&*it));
    }
  }
  if (keys & Upsert) {
    if (auto it = option(options, "upsert", BSON_TYPE_BOOL)) {
      if (find_and_modify) {
        p.upsert = bson_iter_bool(&*it);
      } else {
        BSON_APPEND_BOOL(opts, "upsert", bson_iter_bool(&*it));
      }
    }
  }
  if (keys & Bypass) {
    if (auto it = option(options, "bypass_document_validation", BSON_TYPE_BOOL)) {
      BSON_APPEND_BOOL(opts, "bypassDocumentValidation", bson_iter_bool(&*it));
    }
  }
  if (keys & Ordered) {
    if (auto it = option(options, "ordered", BSON_TYPE_BOOL)) {
      BSON_APPEND_BOOL(opts, "ordered", bson_iter_bool(&*it));
    }
  }
  if (keys & Collation) {
    if (auto it = option(options, "collation", BSON_TYPE_DOCUMENT)) {
      auto collation = read_collation(*it);
      if (!collation) return std::unexpected("Failed to parse collation: " + collation.error());
      BSON_APPEND_DOCUMENT(opts, "collation", collation->get());
    }
  }
  return {};
}

std::expected<Prepared, std::string> prepare(const config::DocumentOperation& op) {
  const OpRow* row = nullptr;
  for (const auto& candidate : kOperations) {
    if (candidate.name == op.operation) row = &candidate;
  }
  if (!row) return std::unexpected("operation '" + op.operation + "' not supported");
  Prepared p;
  p.op = row->op;
  p.database = op.database;
  p.collection = op.collection;
  for (std::size_t k = 0; k < row->inputs.size(); ++k) {
    if (!row->inputs[k]) continue;
    const Input input = *row->inputs[k];
    const auto& value = input_of(op, input);
    if (!value) {
      return std::unexpected(std::string(row->name) + " requires " +
                             std::string(input_name(input)) + " to be defined");
    }
    const bool many = input == Input::Pipeline || row->op == Op::InsertMany;
    if (many) {
      auto docs = mongodb::documents_from_json(*value);
      if (!docs) return std::unexpected(std::move(docs.error()));
      p.list = std::move(*docs);
    } else {
      auto doc = mongodb::document_from_json(*value);
      if (!doc) return std::unexpected(std::move(doc.error()));
      (k == 0 ? p.first : p.second) = std::move(*doc);
    }
  }
  if (p.op == Op::InsertOne) {
    auto doc = with_id(std::move(p.first), p.ids);
    if (!doc) return std::unexpected(std::move(doc.error()));
    p.first = std::move(*doc);
  } else if (p.op == Op::InsertMany) {
    for (auto& item : p.list) {
      auto doc = with_id(std::move(item), p.ids);
      if (!doc) return std::unexpected(std::move(doc.error()));
      item = std::move(*doc);
    }
  }
  if (op.options) {
    auto options = mongodb::document_from_json(*op.options);
    if (!options) return std::unexpected(std::move(options.error()));
    auto read = read_options(options->get(), row->keys, p);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return p;
}

using Outcome = std::expected<json::value, std::string>;

Outcome drain(mongoc_cursor_t* cursor, const MongoClientState& state, bool first_only) {
  json::array out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    auto value = mongodb::document_to_json(*doc);
    if (!value) return std::unexpected(std::move(value.error()));
    if (first_only) return std::move(*value);
    out.push_back(std::move(*value));
  }
  bson_error_t error{};
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &error, &reply)) {
    return std::unexpected(client_error_text(error, reply, state.secrets));
  }
  if (first_only) return json::value(nullptr);
  return out;
}

std::uint64_t count_of(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  const std::int64_t n = bson_iter_as_int64(&it);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The `_id` an update inserted, or null.
Outcome upserted_id(const bson_t& reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "upsertedId")) return mongodb::bson_value_to_json(it);
  bson_iter_t list;
  bson_iter_t entry;
  if (bson_iter_init_find(&list, &reply, "upserted") && BSON_ITER_HOLDS_ARRAY(&list) &&
      bson_iter_recurse(&list, &entry) && bson_iter_next(&entry) &&
      BSON_ITER_HOLDS_DOCUMENT(&entry)) {
    bson_iter_t id;
    if (bson_iter_recurse(&entry, &id) && bson_iter_find(&id, "_id")) {
      return mongodb::bson_value_to_json(id);
    }
  }
  return json::value(nullptr);
}

// A driver call that fills a reply: the reply on success, else the client error text.
template <class Call>
std::expected<BsonDoc, std::string> with_reply(const MongoClientState& state, Call call) {
  bson_t raw;
  bson_error_t error{};
  const bool ok = call(&raw, &error);
  refused_by_server = !ok && error.domain == MONGOC_ERROR_SERVER;
  BsonDoc reply(bson_copy(&raw));
  if (!ok) {
    std::string text = client_error_text(error, &raw, state.secrets);
    bson_destroy(&raw);
    return std::unexpected(std::move(text));
  }
  bson_destroy(&raw);
  return reply;
}

Outcome find_and_modify(mongoc_collection_t* coll, Prepared& p, const MongoClientState& state) {
  std::unique_ptr<mongoc_find_and_modify_opts_t, FamFree> fam(mongoc_find_and_modify_opts_new());
  if (p.max_time_ms) {
    mongoc_find_and_modify_opts_set_max_time_ms(fam.get(), static_cast<std::uint32_t>(*p.max_time_ms));
  }
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (p.op == Op::FindOneAndDelete) {
    flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
  } else {
    mongoc_find_and_modify_opts_set_update(fam.get(), p.second.get());
    if (p.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  }
  mongoc_find_and_modify_opts_set_flags(fam.get(),
                                        static_cast<mongoc_find_and_modify_flags_t>(flags));
  if (p.sort) mongoc_find_and_modify_opts_set_sort(fam.get(), p.sort.get());
  if (p.projection) mongoc_find_and_modify_opts_set_fields(fam.get(), p.projection.get());
  auto reply = with_reply(state, [&](bson_t* raw, bson_error_t* error) {
    return mongoc_collection_find_and_modify_with_opts(coll, p.first.get(), fam.get(), raw, error);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply->get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return json::value(nullptr);
  }
  BsonDoc value = copy_document(it);
  return mongodb::document_to_json(*value);
}

Outcome run_operation(const MongoClientState& state, Prepared& p) {
  if (auto refused = refusal_of(state)) return std::unexpected(std::move(*refused));
  Lease lease(state);
  std::unique_ptr<mongoc_collection_t, CollectionFree> coll(
      mongoc_client_get_collection(lease.get(), p.database.c_str(), p.collection.c_str()));
  const bson_t* opts = p.opts.get();
  switch (p.op) {
    case Op::Find:
    case Op::FindOne: {
      if (p.op == Op::FindOne) {
        BSON_APPEND_INT64(p.opts.get(), "limit", 1);
        BSON_APPEND_BOOL(p.opts.get(), "singleBatch", true);
      }
      std::unique_ptr<mongoc_cursor_t, CursorFree> cursor(
          mongoc_collection_find_with_opts(coll.get(), p.first.get(), opts, nullptr));
      return drain(cursor.get(), state, p.op == Op::FindOne);
    }
    case Op::Aggregate: {
      BsonDoc pipeline = new_bson();
      bson_t stages;
      BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
      for (std::size_t i = 0; i < p.list.size(); ++i) {
        const char* key = nullptr;
        char buffer[16];
        bson_uint32_to_string(std::uint32_t(i), &key, buffer, sizeof buffer);
        BSON_APPEND_DOCUMENT(&stages, key, p.list[i].get());
      }
      bson_append_array_end(pipeline.get(), &stages);
      std::unique_ptr<mongoc_cursor_t, CursorFree> cursor(mongoc_collection_aggregate(
          coll.get(), MONGOC_QUERY_NONE, pipeline.get(), opts, nullptr));
      return drain(cursor.get(), state, false);
    }
    case Op::InsertOne: {
      auto reply = with_reply(state, [&](bson_t* raw, bson_error_t* error) {
        return mongoc_collection_insert_one(coll.get(), p.first.get(), opts, raw, error);
      });
      if (!reply) return std::unexpected(std::move(reply.error()));
      return json::object{{"upserted_id", std::move(p.ids.front())}};
    }
    case Op::InsertMany: {
      // The driver takes a C array of documents.
      const std::size_t count = p.list.size();
      auto docs = static_cast<const bson_t**>(bson_malloc0(sizeof(bson_t*) * (count + 1)));
      for (std::size_t i = 0; i < count; ++i) docs[i] = p.list[i].get();
      auto reply = with_reply(state, [&](bson_t* raw, bson_error_t* error) {
        return mongoc_collection_insert_many(coll.get(), docs, count, opts, raw, error);
      });
      bson_free(docs);
      if (!reply) return std::unexpected(std::move(reply.error()));
      json::object ids;
      for (std::size_t i = 0; i < p.ids.size(); ++i) ids[std::to_string(i)] = std::move(p.ids[i]);
      return json::object{{"inserted_ids", std::move(ids)}};
    }
    case Op::UpdateOne:
    case Op::UpdateMany: {
      auto reply = with_reply(state, [&](bson_t* raw, bson_error_t* error) {
        return p.op == Op::UpdateOne
                   ? mongoc_collection_update_one(coll.get(), p.first.get(), p.second.get(), opts,
                                                  raw, error)
                   : mongoc_collection_update_many(coll.get(), p.first.get(), p.second.get(), opts,
                                                   raw, error);
      });
      if (!reply) return std::unexpected(std::move(reply.error()));
      auto id = upserted_id(*reply->get());
      if (!id) return id;
      json::object out;
      out["upserted_id"] = std::move(*id);
      out["matched_count"] = count_of(*reply->get(), "matchedCount");
      out["modified_count"] = count_of(*reply->get(), "modifiedCount");
      return out;
    }
    case Op::DeleteOne:
    case Op::DeleteMany: {
      auto reply = with_reply(state, [&](bson_t* raw, bson_error_t* error) {
        return p.op == Op::DeleteOne
                   ? mongoc_collection_delete_one(coll.get(), p.first.get(), opts, raw, error)
                   : mongoc_collection_delete_many(coll.get(), p.first.get(), opts, raw, error);
      });
      if (!reply) return std::unexpected(std::move(reply.error()));
      return json::object{{"deleted", count_of(*reply->get(), "deletedCount")}};
    }
    case Op::FindOneAndDelete:
    case Op::FindOneAndReplace: return find_and_modify(coll.get(), p, state);
  }
  return std::unexpected(std::string("operation not supported"));
}

}  // namespace

boost::asio::awaitable<std::expected<MongoClient, std::string>> connect_mongodb(
    config::Database db, RunMode, std::optional<std::chrono::milliseconds> connect_limit) {
  const core::ConnectLimit limit(connect_limit);
  if (!db.conn_string) co_return std::unexpected(std::string("Missing conn_string"));
  if (db.conn_string->find("a|cx_var") != std::string::npos) {
    co_return std::unexpected(std::string("hosted variable not available yet"));
  }
  auto opening = limit.run(core::run_blocking(
      [db = std::move(db), connect_limit] { return open_client(db, connect_limit); }));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("MongoDB connection failed: " + limit.passed_text());
  if (!*opened) co_return std::unexpected(blocking_failure(opened->error()));
  if (!**opened) co_return std::unexpected(std::move((*opened)->error()));
  co_return MongoClient{std::move(***opened)};
}

namespace {

// How an operation whose caller gave up ended: the server refused an operation that writes one
// document, or none, so nothing of it was written; one that writes many (or an aggregation,
// which may write its output) may have written a part before it failed.
core::GivenUp operation_ending(const Outcome& outcome, Op op) {
  if (outcome) return core::GivenUp::Completed;
  const bool whole = op != Op::InsertMany && op != Op::UpdateMany && op != Op::DeleteMany &&
                     op != Op::Aggregate;
  return whole && refused_by_server ? core::GivenUp::Cancelled : core::GivenUp::Unknown;
}

}  // namespace

boost::asio::awaitable<std::expected<json::value, std::string>> execute_document_operation(
    MongoClient client, config::DocumentOperation operation,
    std::optional<std::chrono::milliseconds> server_limit) {
  if (!operation.insert && !operation.update && !operation.delete_ && !operation.filter &&
      !operation.pipeline) {
    co_return std::unexpected(
        std::string("insert, filter, update, delete or pipeline should be defined"));
  }
  auto prepared = prepare(operation);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!client.state) co_return std::unexpected(std::string("MongoDB client not connected"));
  if (server_limit) {
    prepared->max_time_ms = std::max<std::int64_t>(server_limit->count(), 1);
    BSON_APPEND_INT64(prepared->opts.get(), "maxTimeMS", *prepared->max_time_ms);
  }
  // libmongoc cannot end an operation from another thread: a caller that gives up waits within
  // the grace for the driver to end it (at the server's maxTimeMS, or on its own).
  auto statement = std::make_shared<BlockingStatement>();
  auto job = [state = client.state, p = std::make_shared<Prepared>(std::move(*prepared)), statement,
              ended = statement->job_permit()] {
    if (!statement->start(nullptr)) {
      return Outcome(std::unexpected(std::string("the operation was given up before it ran")));
    }
    refused_by_server = false;
    auto outcome = run_operation(*state, *p);
    statement->finish(operation_ending(outcome, p->op));
    // A server found while the step ran may not be reached either: its result is not used.
    if (auto refused = refusal_of(*state)) return Outcome(std::unexpected(std::move(*refused)));
    return outcome;
  };
  auto running = run_blocking_statement(std::move(job), statement);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(blocking_failure(done.error()));
  co_return std::move(*done);
}

}  // namespace corvane::databases
