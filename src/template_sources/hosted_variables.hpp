#pragma once
// Hosted variables: named values an organization keeps on the control plane, read by "cx_var::"
// references when they are not set locally. Self-hosted processes ask the control plane's API and
// keep answers briefly; managed nodes read the control-plane database and decrypt stored values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "postgres/pg_pool.hpp"
#include "postgres/store_failure.hpp"
#include "template_sources/clock.hpp"
#include "templates/unread_sources.hpp"

namespace corvane::template_sources {

class HttpSender;

// AES-256-GCM opening of a stored value: key, data, nonce and tag in standard Base64; the key
// must be 32 bytes and the nonce 12; the last 16 bytes of data + tag are the authentication tag.
// The plaintext must be UTF-8.
std::expected<std::string, std::string> decrypt_stored_value(std::string_view key,
                                                             std::string_view data,
                                                             std::string_view nonce,
                                                             std::string_view tag);

// The master key of the sealed settings ("mvkey" and "nonce", Base64) that unwraps organization
// keys. The stored format shares this one nonce between every organization key wrapped under the
// master key, so it is only ever read here; nothing in this code writes values that way.
struct MasterKey {
  std::string key;
  std::string nonce;
};

struct ManagedVariableQuery {
  // The configuration whose role decides what is readable; it must be one of the organization's.
  std::optional<std::string> configuration_uuid;
  // The organization the run acts for: every row read is one of its own.
  std::string organization_uuid;
  std::optional<std::string> role_uuid;
  std::string name;
  std::string environment;  // "production", "staging", anything else for the base value
};

// The variable's text for the environment, decrypted when stored encrypted. Not served (the
// organization stores no value for it): "variable not found", "no value available for production
// environment", "no value available for staging environment", "no base value available".
// Unavailable: "db pool unavailable", or the query's message when the database could not be
// reached or could not take the work; Failed: the query's message for any other refusal,
// "missing enc_key", "missing enc_tag", "master key unavailable", "unable to get customer key",
// "nonce missing for encrypted value", "tag missing for encrypted value", "unable to decrypt
// variable" (a value stored that the node cannot open).
boost::asio::awaitable<std::expected<std::string, postgres::LookupFailure>> load_managed_variable(
    std::optional<postgres::PgPool> pool, ManagedVariableQuery query,
    std::optional<MasterKey> master_key);

// Answers of the control plane by (organization, role, name), each kept until a sweep finds it
// 60 seconds old or more. Safe for concurrent use; the lock is never held across a fetch.
class HostedVariableCache {
 public:
  struct Entry {
    boost::json::value value;
    std::int64_t last_used = 0;  // seconds since the Unix epoch when fetched
  };
  using Key = std::tuple<std::string, std::optional<std::string>, std::string>;

  std::optional<Entry> find(const Key& key) const;
  // Keeps an entry already present.
  void insert_if_absent(const Key& key, Entry entry);
  // Removes the entries fetched 60 seconds or more before `now_seconds`; an entry stamped later
  // than `now_seconds` stays.
  void sweep_stale_entries(std::int64_t now_seconds);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<Key, Entry> entries_;
};

// The process's cache, shared by every resolution and swept by the 60-second housekeeping.
HostedVariableCache& process_hosted_variables();

// Who the process runs for, and where the control plane's API answers ("https://host").
struct ControlPlaneAccount {
  std::optional<std::string> api_key;
  std::optional<std::string> organization_uuid;
  std::optional<std::string> role_uuid;
  std::string api_base_url;
};

// POSTs {"api_key", "org_uuid", "name"} to api_base_url + "/variable" unless the cache answers.
// Messages: "hosted variables need an API key and an organization", the sender's message,
// "Response missing 'body' field", "Response body missing 'result' field",
// "Result field is not a valid string".
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_hosted_variable(
    std::string name, const ControlPlaneAccount& account, HostedVariableCache& cache,
    const HttpSender& sender, SystemClock clock = {});

// A hosted variable the control plane could not give as the run notes it (the control plane's
// failure, its text for the log), and the control plane's failure that a noted one answers with.
templates::UnreadSource unread_source_of(const postgres::LookupFailure& failure);
postgres::LookupFailure store_failure_of(const templates::UnreadSource& unread);

}  // namespace corvane::template_sources
