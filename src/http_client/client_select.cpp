/*
 * Settles a request's total time-out and picks the settings it is sent with. select_http_client
 * takes one of three roads: a fresh client when the request names an identity or trust anchors,
 * the default client when it changes nothing, or a cached one found by HttpClientKey.
 * build_http_client fills the settings, using the helpers above it to turn files and the proxy
 * text into the form they are stored in. Clients are shared pointers to const settings, so many
 * requests can hold one at once; the cache's map does change, and is used under its mutex.
 */
#include "http_client/client_select.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/duration_text.hpp"

namespace corvane::http_client {

namespace {

// The client layer's generic text for a configuration it cannot use.
constexpr const char* kBuilderError = "builder error";

// Absent fields are left out of the mix. Keys that are equal by the defaulted comparison hash
// alike, as the map requires; a field added to HttpClientKey but not here would cost extra
// collisions, not wrong matches.
struct KeyHash {
  std::size_t operator()(const HttpClientKey& k) const {
    std::size_t h = std::hash<bool>()(k.accept_invalid);
    if (k.connect_timeout_ms) h = h * 31 + std::hash<std::uint64_t>()(*k.connect_timeout_ms) + 1;
    if (k.proxy) h = h * 31 + std::hash<std::string>()(*k.proxy) + 2;
    return h;
  }
};

struct ClientCache {
  std::mutex mutex;
  std::unordered_map<HttpClientKey, HttpClient, KeyHash> clients;
};

ClientCache& cache() {
  static ClientCache instance;
  return instance;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  // Binary mode hands DER bytes over unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return out.str();
}

std::string pem_section(const char* name, const unsigned char* data, long len) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(out.get(), name, "", data, len);
  char* ptr = nullptr;
  const long n = BIO_get_mem_data(out.get(), &ptr);
  // The memory belongs to the BIO and goes with it, so the text is copied out before the return.
  return std::string(ptr, static_cast<std::size_t>(n));
}

// Certificates in order and the last key of a PEM text; any other section is refused.
std::expected<std::pair<std::string, std::string>, std::string> split_identity(
    const std::string& text) {
  // The BIO reads text in place without a copy, so text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::string certs, key;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates three buffers that the caller must free, on the refusing path
    // as well. The loop ends when no further section can be read.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    const std::string kind = name;
    if (kind == "CERTIFICATE") {
      certs += pem_section(name, data, len);
    } else if (kind == "PRIVATE KEY" || kind == "RSA PRIVATE KEY" || kind == "EC PRIVATE KEY") {
      // Certificates are appended but a key is replaced, which is why the last one wins.
      key = pem_section(name, data, len);
    } else {
      certs.clear();
      key.clear();
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      return std::unexpected(std::string(kBuilderError));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (certs.empty() || key.empty()) return std::unexpected(std::string(kBuilderError));
  return std::pair{std::move(certs), std::move(key)};
}

const std::string& platform_roots() {
  // Read once, on first use, and kept for the life of the process: a later change to the file is
  // not seen, and a failed read stays as an empty string. The added newline keeps the last line of
  // the roots from running into the first extra certificate.
  static const std::string roots = [] {
    const auto* info = curl_version_info(CURLVERSION_NOW);
    std::string path = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    auto text = read_file(path);
    return text ? *text + "\n" : std::string();
  }();
  return roots;
}

std::expected<std::string, std::string> der_to_pem(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::unexpected(std::string(kBuilderError));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* ptr = nullptr;
  const long n = BIO_get_mem_data(out.get(), &ptr);
  return std::string(ptr, static_cast<std::size_t>(n));
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The proxy URL with a scheme that the client accepts; a value without a scheme is a plain-HTTP
// proxy.
std::expected<std::string, std::string> proxy_url(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  std::string url = text;
  if (!parsed || !parsed->has_authority()) {
    url = "http://" + text;
    parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return std::unexpected(std::string(kBuilderError));
  }
  const auto scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h")
    return std::unexpected(std::string(kBuilderError));
  if (parsed->host().empty()) return std::unexpected(std::string(kBuilderError));
  if (scheme.starts_with("socks") && !parsed->has_port()) {
    boost::urls::url with_port(*parsed);
    with_port.set_port_number(1080);
    return std::string(with_port.buffer());
  }
  return url;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  // Truncates: 1,500,999 ns gives 1.
  return static_cast<std::uint64_t>(d.count() / 1'000'000);
}

}  // namespace

std::expected<HttpClient, std::string> build_http_client(
    const config::HttpRequest& request, std::optional<std::chrono::nanoseconds> connect_timeout) {
  auto settings = std::make_shared<HttpClientSettings>();
  settings->connect_timeout = connect_timeout.value_or(std::chrono::seconds(45));
  // The ca file supplies the client's own identity, certificates together with a key, and adds
  // nothing to the trust anchors; those come from root_certificates.
  if (request.ca) {
    auto text = read_file(*request.ca);
    if (!text) return std::unexpected(text.error());
    auto identity = split_identity(*text);
    if (!identity) return std::unexpected(identity.error());
    settings->identity_cert_pem = std::move(identity->first);
    settings->identity_key_pem = std::move(identity->second);
  }
  if (request.root_certificates) {
    std::string extra;
    for (const auto& path : *request.root_certificates) {
      // The ending alone decides how a file is read, and its case counts: "root.PEM" is refused.
      const bool pem = ends_with(path, ".pem");
      const bool der = ends_with(path, ".der");
      if (path.size() <= 3 || (!pem && !der))
        return std::unexpected(std::string("root certificate must end with .pem or .der"));
      auto bytes = read_file(path);
      if (!bytes) return std::unexpected(bytes.error());
      if (pem) {
        extra += *bytes;
        // A file may lack a final newline, and the next BEGIN line has to start on a line of its
        // own.
        extra += "\n";
      } else {
        auto converted = der_to_pem(*bytes);
        if (!converted) return std::unexpected(converted.error());
        extra += *converted;
      }
    }
    // This text takes the place of curl's default trust store, so the platform's roots are put in
    // with the extras.
    settings->trust_pem = platform_roots() + extra;
  }
  if (request.proxy) {
    auto url = proxy_url(*request.proxy);
    if (!url) return std::unexpected(url.error());
    settings->proxy = std::move(*url);
  }
  // The flag is inverted: true turns checking off. When it is absent, checking stays on.
  if (request.accept_invalid_certs) settings->verify_certificates = !*request.accept_invalid_certs;
  return HttpClient(std::move(settings));
}

HttpClient default_http_client() {
  static const HttpClient client = std::make_shared<const HttpClientSettings>();
  return client;
}

std::size_t cached_client_count() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.clients.size();
}

std::expected<ClientSelection, std::string> select_http_client(const config::HttpRequest& request,
                                                               std::chrono::nanoseconds timeout) {
  if (request.timeout) {
    auto parsed = parse_duration(*request.timeout, http_durations);
    if (!parsed) return std::unexpected(parsed.error());
    timeout = parsed->to_chrono();
  }
  std::optional<std::chrono::nanoseconds> connect_timeout;
  if (request.connect_timeout) {
    auto parsed = parse_duration(*request.connect_timeout, http_durations);
    if (!parsed) return std::unexpected(parsed.error());
    connect_timeout = parsed->to_chrono();
  }
  // This tests whether a connect time-out was given, not its size, so one of zero counts too.
  const bool network = connect_timeout || request.proxy;
  const bool trust = request.ca || request.root_certificates;
  const bool accept_invalid = request.accept_invalid_certs.value_or(false);
  // HttpClientKey holds neither identity nor trust anchors, so a cached client could reach a
  // request that named other files. These clients therefore bypass the cache, and their files are
  // read again for each request.
  if (trust) {
    auto client = build_http_client(request, connect_timeout);
    if (!client) return std::unexpected(client.error());
    return ClientSelection{std::move(*client), timeout};
  }
  // An explicit false for accept_invalid_certs counts as absent, so such a request still shares
  // the default client.
  if (!network && !accept_invalid) return ClientSelection{default_http_client(), timeout};
  HttpClientKey key;
  if (connect_timeout) key.connect_timeout_ms = whole_ms(*connect_timeout);
  key.proxy = request.proxy;
  key.accept_invalid = accept_invalid;
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.clients.find(key); it != c.clients.end())
      return ClientSelection{it->second, timeout};
  }
  // Built without the lock: the build reads files and must not stall other requests.
  auto client = build_http_client(request, connect_timeout);
  if (!client) return std::unexpected(client.error());
  {
    std::lock_guard lock(c.mutex);
    // Two requests may both miss and build at the same time; the later one replaces the entry. The
    // earlier request keeps its own client through its shared pointer, and both were built for an
    // equal key.
    c.clients[key] = *client;
  }
  return ClientSelection{std::move(*client), timeout};
}

}  // namespace corvane::http_client
