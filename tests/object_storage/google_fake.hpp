/*
 * Serves HTTP requests through one handler that picks a route by method and path and answers from
 * state kept in memory. The token, exchange and impersonation routes record each access token they
 * issue with its scopes, and the impersonation and upload routes look bearers up there, so a test
 * has to obtain a token from the same fake first. Signed PUTs need no bearer; their signature is
 * checked against a string rebuilt from the request. Both ways of uploading fill one object map,
 * which tests read back as a copy.
 */
#pragma once
// A loopback stand-in for Google's services (no storage or token server can be installed here).
// It checks what it receives: RS256 assertions and V4 URL signatures are verified with the public
// half of a key made for the test run, bearer tokens must be ones it issued with the storage
// scope, forms must carry the grant's fields. It plays the OAuth token endpoint (/token), the
// security token service (/sts), the IAM credentials service (/v1/projects/-/serviceAccounts/...),
// the JSON API's media upload (/upload/storage/v1/b/{bucket}/o) and signed-URL PUTs
// (/{bucket}/{object}?X-Goog-...).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/hmac.hpp"
#include "core/sigv4.hpp"
#include "support/loopback_server.hpp"

namespace corvane::object_storage::testing {

struct TestKey {
  std::string private_pem;
  std::string public_pem;
};

// The key pair is made on the first call and shared by the whole process, so anything signed with
// the private half verifies in every fake. Initialisation of a static local is thread-safe, so a
// test and a server handler may both ask first.
inline const TestKey& test_key() {
  static const TestKey key = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    auto pem_of = [&](bool is_private) {
      // The private half is written unencrypted. The public half is written in the form that
      // PEM_read_bio_PUBKEY in verify_rs256 expects.
      BIO* bio = BIO_new(BIO_s_mem());
      if (is_private) PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
      else PEM_write_bio_PUBKEY(bio, pkey);
      char* data = nullptr;
      // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
      const long n = BIO_get_mem_data(bio, &data);
      std::string out(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      return out;
    };
    TestKey k{pem_of(true), pem_of(false)};
    EVP_PKEY_free(pkey);
    return k;
  }();
  return key;
}

// Takes the raw message, not its digest, because OpenSSL hashes it here. With an RSA key the
// default padding is PKCS#1 v1.5, which together with SHA-256 is RS256. A PEM that can't be read
// gives false.
inline bool verify_rs256(std::string_view message, std::string_view signature,
                         const std::string& public_pem = test_key().public_pem) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 0 for a mismatch and may return a negative number for other errors, so only
  // exactly 1 counts as verified.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The decoded texts are kept beside the parsed objects because parsing loses details such as
// spacing.
struct Jwt {
  std::string header_text;
  std::string claims_text;
  boost::json::object header;
  boost::json::object claims;
};

// The JWT's parts when its RS256 signature verifies with the test key.
inline std::optional<Jwt> verified_jwt(std::string_view token) {
  // For "aa.bb.cc", a is 2 and b is 5: the header is the first two characters, the claims start at
  // 3 with length 2, and the signature starts at 6. Equal positions mean there is a single dot and
  // so no claims part.
  const auto a = token.find('.');
  const auto b = token.rfind('.');
  if (a == std::string_view::npos || a == b) return std::nullopt;
  auto header = base64::decode(token.substr(0, a), base64::url_safe_no_pad);
  auto claims = base64::decode(token.substr(a + 1, b - a - 1), base64::url_safe_no_pad);
  auto signature = base64::decode(token.substr(b + 1), base64::url_safe_no_pad);
  if (!header || !claims || !signature) return std::nullopt;
  // The signature covers the first two parts still encoded, with the dot between them, so the
  // received text is checked rather than the decoded JSON. Parsing comes after, so only verified
  // text reaches it.
  if (!verify_rs256(token.substr(0, b), *signature)) return std::nullopt;
  Jwt jwt{*header, *claims, boost::json::parse(*header).as_object(),
          boost::json::parse(*claims).as_object()};
  return jwt;
}

// Follows form rules: "a%2Fb+c" becomes "a/b c". A percent sign with fewer than two characters
// after it is kept as it is.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Names and values of a form or query, decoded, in order.
inline std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    // Splitting happens before decoding, so an escaped separator stays inside its value:
    // "a=1%262&b" gives a with "1&2" and b with an empty value.
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return out;
}

// The last of several equal names wins. Handlers index the result with [], which yields an empty
// string for a missing field, so absent and empty fields are treated alike.
inline std::map<std::string, std::string> pair_map(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_pairs(text)) out[k] = v;
  return out;
}

// Serves both as the issuer that assertions must name and as the account in a signed URL's
// credential.
constexpr const char* kFakeEmail = "uploader@corvane-test.iam.gserviceaccount.com";

class FakeGoogle {
 public:
  FakeGoogle()
      : server_([this](const corvane::testing::SeenRequest& r, corvane::testing::Connection& c) {
          handle(r, c);
        }) {}

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::string token_url() const { return url("/token"); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<corvane::testing::SeenRequest> requests() { return server_.requests(); }

  // Seconds added to the fake's clock when it checks a signed URL.
  std::atomic<std::int64_t> clock_offset{0};

  // The service-account key document of the test key, with overrides.
  boost::json::object key_document() const {
    // The token address points back at this fake, so a client that follows the document asks here
    // for its tokens. The object is returned by value, and callers may change members freely.
    return {{"type", "service_account"},
            {"project_id", "corvane-test"},
            {"private_key_id", "kid-1"},
            {"private_key", test_key().private_pem},
            {"client_email", kFakeEmail},
            {"client_id", "1234"},
            {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
            {"token_uri", token_url()}};
  }

  std::map<std::string, std::string> stored() {
    std::lock_guard lock(mutex_);
    return objects_;
  }

  // The last assertion the token endpoint verified.
  std::optional<Jwt> last_assertion() {
    std::lock_guard lock(mutex_);
    return last_assertion_;
  }

 private:
  void json_reply(corvane::testing::Connection& c, int status, const boost::json::value& v) {
    c.reply(status, boost::json::serialize(v), {{"Content-Type", "application/json"}});
  }

  // One counter serves all prefixes, so tokens stay distinct: "sts-token-1" may be followed by
  // "imp-token-2". The function takes the mutex itself, and std::mutex is not recursive, so
  // callers must not hold it.
  std::string issue(const std::string& prefix, const std::string& scopes) {
    std::lock_guard lock(mutex_);
    const std::string token = prefix + std::to_string(++issued_);
    scopes_[token] = scopes;
    return token;
  }

  // The scope is searched for as a substring, so it may stand anywhere in a space-separated list.
  // A token from the refresh grant is recorded with the scope "user" and is refused here.
  bool bearer_has_storage_scope(const corvane::testing::SeenRequest& r) {
    const std::string auth = r.get("authorization");
    if (!auth.starts_with("Bearer ")) return false;
    std::lock_guard lock(mutex_);
    auto it = scopes_.find(auth.substr(7));
    return it != scopes_.end() &&
           it->second.find("auth/devstorage.full_control") != std::string::npos;
  }

  // Weaker than the storage check: any token this fake issued will do, whatever its scopes, since
  // impersonation starts from a source credential.
  bool bearer_known(const corvane::testing::SeenRequest& r) {
    const std::string auth = r.get("authorization");
    std::lock_guard lock(mutex_);
    return auth.starts_with("Bearer ") && scopes_.contains(auth.substr(7));
  }

  void handle(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c) {
    // Without a question mark find returns npos, and substr then keeps the whole target. The path
    // stays percent-encoded.
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string query =
        r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    if (r.method == "POST" && path == "/token") return token(r, c);
    if (r.method == "POST" && path == "/sts") return sts(r, c);
    if (r.method == "POST" && path.starts_with("/v1/projects/-/serviceAccounts/")) {
      return iam(r, c, path);
    }
    if (r.method == "POST" && path.starts_with("/upload/storage/v1/b/")) {
      return upload(r, c, path, query);
    }
    // Signed uploads have no fixed path prefix, as the path is the bucket and object, so the
    // signature parameter in the query identifies them.
    if (r.method == "PUT" && query.find("X-Goog-Signature=") != std::string::npos) {
      return signed_put(r, c, path, query);
    }
    c.reply(404, "no route");
  }

  void token(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c) {
    if (r.get("content-type") != "application/x-www-form-urlencoded") return c.reply(415, "");
    auto form = pair_map(r.body);
    if (form["grant_type"] == "refresh_token") {
      if (form["refresh_token"] != "refresh-1" || form["client_secret"] != "user-secret") {
        return json_reply(c, 400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      }
      return json_reply(c, 200, {{"access_token", issue("user-token-", "user")},
                                 {"id_token", "user-id-token"}, {"expires_in", 3599}});
    }
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return json_reply(c, 400, {{"error", "unsupported_grant_type"}, {"error_description", ""}});
    }
    auto jwt = verified_jwt(form["assertion"]);
    if (!jwt) {
      return json_reply(c, 400, {{"error", "invalid_grant"},
                                 {"error_description", "Invalid JWT Signature."}});
    }
    {
      // The inner block releases the mutex before issue() takes it again further down. The
      // assertion is stored before its claims are checked, so a test can also inspect one that is
      // then refused for its issuer or lifetime.
      std::lock_guard lock(mutex_);
      last_assertion_ = jwt;
    }
    const auto& claims = jwt->claims;
    // The lifetime must be exactly one hour: iat 1700000000 needs exp 1700003600, and one second
    // more or less is refused.
    const bool timed = claims.contains("iat") && claims.contains("exp") &&
                       claims.at("exp").as_int64() == claims.at("iat").as_int64() + 3600;
    if (claims.at("iss").as_string() != kFakeEmail || !timed) {
      return json_reply(c, 400, {{"error", "invalid_grant"},
                                 {"error_description", "Invalid issuer or lifetime"}});
    }
    // An assertion with a target audience gets only an ID token. Nothing is recorded for it, so it
    // is no use as a bearer on the other routes.
    if (claims.contains("target_audience")) {
      return json_reply(c, 200, {{"id_token", "id-token-for-" +
                                                  std::string(claims.at("target_audience").as_string())}});
    }
    // A missing scope still yields a token, recorded with empty scopes: impersonation accepts it,
    // upload does not.
    const std::string scope = claims.contains("scope") ? std::string(claims.at("scope").as_string()) : "";
    boost::json::object answer{{"access_token", issue("ya29.fake-", scope)}};
    // The raw grant's answer may lack token_type and expires_in.
    if (!scope.empty()) {
      answer["token_type"] = "Bearer";
      answer["expires_in"] = 3599;
    }
    json_reply(c, 200, answer);
  }

  void sts(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c) {
    auto form = pair_map(r.body);
    // These checks apply to both kinds of subject token; the branch below only decides whether the
    // subject itself is acceptable.
    const bool grant_ok =
        form["grant_type"] == "urn:ietf:params:oauth:grant-type:token-exchange" &&
        form["requested_token_type"] == "urn:ietf:params:oauth:token-type:access_token" &&
        form["audience"].starts_with("//iam.googleapis.com/");
    std::string subject = form["subject_token"];
    bool subject_ok = subject == "subject-ok";
    // pair_map has already removed the form's encoding, and the JSON inside is encoded once more.
    // A brace therefore arrives as %257B, is %7B in the subject, and becomes a brace with the
    // second decoding.
    if (form["subject_token_type"] == "urn:ietf:params:aws:token-type:aws4_request") {
      // The AWS form: a signed GetCallerIdentity request, serialised and URL-encoded.
      auto request = boost::json::parse(percent_decode(subject)).as_object();
      std::string auth, target;
      for (const auto& h : request.at("headers").as_array()) {
        const auto& o = h.as_object();
        if (o.at("key").as_string() == "Authorization") auth = std::string(o.at("value").as_string());
        if (o.at("key").as_string() == "x-goog-cloud-target-resource") {
          target = std::string(o.at("value").as_string());
        }
      }
      // The target header must repeat the form's audience, which ties the request to this
      // exchange. Of the authorization only the key id, region and service are compared; the
      // signature is not recomputed.
      subject_ok = request.at("method").as_string() == "POST" && target == form["audience"] &&
                   auth.starts_with("AWS4-HMAC-SHA256 Credential=AWSKEY/") &&
                   auth.find("/eu-west-2/sts/aws4_request") != std::string::npos &&
                   request.at("url").as_string() ==
                       "https://sts.eu-west-2.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15";
    }
    if (!grant_ok || !subject_ok) {
      return json_reply(c, 400, {{"error", "invalid_grant"},
                                 {"error_description", "The subject token is invalid."}});
    }
    json_reply(c, 200, {{"access_token", issue("sts-token-", form["scope"])},
                        {"issued_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                        {"token_type", "Bearer"}, {"expires_in", 3600}});
  }

  void iam(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c,
           const std::string& path) {
    if (!bearer_known(r)) return c.reply(401, "unknown bearer");
    // An account whose name ends in "refused" selects the denied answer. The bearer is checked
    // first, so a test needs a known token to get this 403 rather than a 401.
    if (path.find("refused@") != std::string::npos) {
      return c.reply(403, R"({"error":{"code":403,"message":"Permission iam.serviceAccounts.getAccessToken denied"}})");
    }
    auto body = boost::json::parse(r.body).as_object();
    if (path.ends_with(":generateIdToken")) {
      return json_reply(c, 200, {{"token", "imp-id-" + std::string(body.at("audience").as_string())}});
    }
    if (!path.ends_with(":generateAccessToken") || !body.contains("lifetime")) {
      return c.reply(400, "bad impersonation request");
    }
    // Joined with spaces into one text, as in the other grants, so the same storage scope check
    // works. The trailing space does no harm to a substring search.
    std::string scopes;
    for (const auto& s : body.at("scope").as_array()) scopes += std::string(s.as_string()) + " ";
    // Unlike /token, this service answers in camelCase and gives an absolute expiry time instead
    // of a number of seconds.
    json_reply(c, 200, {{"accessToken", issue("imp-token-", scopes)},
                        {"expireTime", "2030-01-01T00:00:00Z"}});
  }

  void upload(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c,
              const std::string& path, const std::string& query) {
    const std::string bucket = path.substr(21, path.find("/o") - 21);
    // Authorisation comes before the special buckets, so "denied" and "broken" give their errors
    // only to a caller with a storage token.
    if (!bearer_has_storage_scope(r)) {
      return json_reply(c, 401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
    }
    if (bucket == "denied") {
      return json_reply(c, 403, {{"error", {{"code", 403},
                                            {"message", "caller does not have storage.objects.create access"}}}});
    }
    // The body is plain text on purpose of the route: a client can't count on a JSON error here.
    if (bucket == "broken") return c.reply(502, "bad gateway");
    auto q = pair_map(query);
    if (q["uploadType"] != "media" || r.get("content-type") != "application/octet-stream") {
      return c.reply(400, "not a media upload");
    }
    {
      // The name was decoded by pair_map, so "a%2Fb" is stored as bucket/a/b. A second upload
      // under the same name replaces the first.
      std::lock_guard lock(mutex_);
      objects_[bucket + "/" + q["name"]] = r.body;
    }
    // The service's member order differs from the action's; numbers come as texts.
    json_reply(c, 200,
               boost::json::object{
                   {"kind", "storage#object"},
                   {"id", bucket + "/" + q["name"] + "/1700000000000000"},
                   {"name", q["name"]},
                   {"bucket", bucket},
                   {"generation", "1700000000000000"},
                   {"metageneration", "1"},
                   {"contentType", "application/octet-stream"},
                   {"storageClass", "STANDARD"},
                   {"size", std::to_string(r.body.size())},
                   {"md5Hash", "XrY7u+Ae7tCTyyK7j1rNww=="},
                   {"crc32c", "yZRlqg=="},
                   {"etag", "CICAgICAgICAgIA="},
                   {"timeCreated", "2024-01-02T03:04:05.678Z"},
                   {"updated", "2024-01-02T03:04:05.678Z"},
                   {"timeStorageClassUpdated", "2024-01-02T03:04:05.678Z"},
                   {"selfLink", "http://fake/storage/v1/b/" + bucket + "/o/x"},
                   {"mediaLink", ""},
                   {"metadata", {{"a", "1"}}},
                   {"owner", {{"entityId", "id-1"}, {"entity", "user-x"}}},
               });
  }

  void signed_put(const corvane::testing::SeenRequest& r, corvane::testing::Connection& c,
                  const std::string& path, const std::string& query) {
    // The signature has to be the last parameter, because everything before it is taken as the
    // signed query. The 18 added below is the length of "&X-Goog-Signature=".
    const auto at = query.find("&X-Goog-Signature=");
    const std::string unsigned_query = query.substr(0, at);
    auto signature = decode_hex(query.substr(at + 18));
    auto q = pair_map(unsigned_query);
    // The canonical request rebuilt from what arrived.
    const auto canonical = sigv4::canonical_request(
        "PUT", path, sigv4::canonical_query(parse_pairs(unsigned_query)),
        {{"host", r.get("host")}}, sigv4::kUnsignedPayload);
    // The scope's date is the first eight characters of the timestamp: 20240102T030405Z gives
    // 20240102/auto/storage/goog4_request.
    const std::string scope = q["X-Goog-Date"].substr(0, 8) + "/auto/storage/goog4_request";
    const std::string to_sign = "GOOG4-RSA-SHA256\n" + q["X-Goog-Date"] + "\n" + scope + "\n" +
                                crypto::sha256_hex(canonical.request);
    // A wrong key, host, path or query changes the signed string or breaks verification. The body
    // isn't part of it, so changed content alone doesn't cause a refusal.
    if (!signature || !verify_rs256(to_sign, *signature) ||
        q["X-Goog-Credential"] != std::string(kFakeEmail) + "/" + scope) {
      return c.reply(403, "SignatureDoesNotMatch");
    }
    std::tm tm{};
    strptime(q["X-Goog-Date"].c_str(), "%Y%m%dT%H%M%SZ", &tm);
    // timegm reads the fields as UTC, as the trailing Z demands; mktime would shift them by the
    // local time zone.
    const std::int64_t signed_at = timegm(&tm);
    const std::int64_t now = std::time(nullptr) + clock_offset.load();
    // The last second still counts: signed at 1000 with 60 seconds, 1060 passes and 1061 is
    // refused. Raising the clock offset lets a test expire a URL without waiting.
    if (now > signed_at + std::stoll(q["X-Goog-Expires"])) return c.reply(400, "ExpiredToken");
    {
      std::lock_guard lock(mutex_);
      // The key is the path without its leading slash and still percent-encoded, unlike the
      // decoded name that the media upload stores.
      objects_[path.substr(1)] = r.body;
    }
    c.reply(200, "");
  }

  corvane::testing::FakeServer server_;
  // Guards the four members below, which server handlers change and tests read.
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  // Maps each issued access token to the scopes it was granted, as one text.
  std::map<std::string, std::string> scopes_;
  std::optional<Jwt> last_assertion_;
  int issued_ = 0;
};

}  // namespace corvane::object_storage::testing
