#include "core/tls_policy.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

namespace corvane::tls {

namespace {

// The text of the oldest error OpenSSL queued on this thread, or `fallback`; the queue is left
// empty.
std::string openssl_failure(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The policy as an OpenSSL configuration: the "system_default" section of the SSL module is what
// every new context starts from.
std::string policy_configuration() {
  std::string text;
  text += "corvane_tls = corvane_tls_modules\n";
  text += "[corvane_tls_modules]\nssl_conf = corvane_tls_ssl\n";
  text += "[corvane_tls_ssl]\nsystem_default = corvane_tls_policy\n";
  text += "[corvane_tls_policy]\n";
  text += std::string("MinProtocol = ") + kMinVersion + "\n";
  text += std::string("MaxProtocol = ") + kMaxVersion + "\n";
  text += std::string("CipherString = ") + kTls12Suites + "\n";
  text += std::string("Ciphersuites = ") + kTls13Suites + "\n";
  text += std::string("Groups = ") + kGroups + "\n";
  return text;
}

std::expected<void, std::string> load_policy_configuration() {
  // The platform's own configuration is read first (once per process, whoever asks), so that it
  // cannot replace the policy later on.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return std::unexpected("cannot initialise OpenSSL: " + openssl_failure("unknown error"));
  }
  const std::string text = policy_configuration();
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), NCONF_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!conf || !bio) return std::unexpected(std::string("out of memory"));
  long line = 0;
  if (NCONF_load_bio(conf.get(), bio.get(), &line) <= 0) {
    return std::unexpected("cannot read the TLS policy: " + openssl_failure("syntax error"));
  }
  if (CONF_modules_load(conf.get(), "corvane_tls", 0) <= 0) {
    return std::unexpected("cannot install the TLS policy: " + openssl_failure("rejected"));
  }
  // Check it took: a fresh context starts from the policy's versions.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_method()),
                                                         SSL_CTX_free);
  if (!probe) {
    return std::unexpected("cannot install the TLS policy: " + openssl_failure("no context"));
  }
  if (SSL_CTX_get_min_proto_version(probe.get()) != TLS1_2_VERSION ||
      SSL_CTX_get_max_proto_version(probe.get()) != TLS1_3_VERSION) {
    return std::unexpected(std::string("cannot install the TLS policy: not applied"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_process_policy() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  auto loaded = load_policy_configuration();
  if (loaded) installed = true;
  return loaded;
}

std::expected<void, std::string> apply_to_context(ssl_ctx_st* context) {
  const bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(context, kTls12Suites) == 1 &&
                  SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1 &&
                  SSL_CTX_set1_groups_list(context, kGroups) == 1;
  if (!ok) return std::unexpected("cannot apply the TLS policy: " + openssl_failure("rejected"));
  return {};
}

}  // namespace corvane::tls
