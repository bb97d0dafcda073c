// JWT verification with keys made by `openssl genpkey`, JWK Sets served on the loopback address
// and fetched once per 300 seconds, and the MCP token revocation check.

#include <gtest/gtest.h>

#include <cctype>

#include "assertions/assert_runner.hpp"
#include "assertions/jwks_cache.hpp"
#include "assertions/jwt_verify.hpp"
#include "assertions/jwt_support.hpp"
#include "config/types/test.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"

namespace corvane::assertions {
namespace {

namespace bj = boost::json;
using testing::make_key;
using testing::sign_token;
using testing::TestKey;

// Tokens and verifier share this fixed time, so expiry results do not depend on the real clock.
constexpr std::int64_t now_s = 1'700'000'000;

// By default the token has ten minutes left, well clear of the leeway at the edges.
bj::object claims(std::int64_t exp = now_s + 600) {
  return bj::object{{"sub", "user-1"}, {"exp", exp}};
}

// Wraps the detailed form of the setting; the tests build the other form, a bare secret, straight
// from a string.
config::JwtConfig with(config::JwtVerifyConfig c) { return config::JwtConfig(std::move(c)); }

// `alg` can be left empty because a public key without an algorithm is itself a case to test.
config::JwtVerifyConfig pem(const std::string& public_key, std::optional<std::string> alg) {
  config::JwtVerifyConfig c;
  c.public_key = public_key;
  c.alg = std::move(alg);
  return c;
}

// The keys are made once for the suite, since each one starts two openssl processes. The tests
// only read them.
class Jwt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestKey(make_key("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa"));
    ec256_ = new TestKey(make_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ec256"));
    ec384_ = new TestKey(make_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ec384"));
    ed_ = new TestKey(make_key("-algorithm ED25519", "ed25519"));
    runtime_ = std::move(*core::Runtime::create({.worker_threads = 2}));
  }
  static void TearDownTestSuite() {
    runtime_.reset();
    // TestKey has no destructor that releases the handle, so it is freed before the struct that
    // holds it.
    for (auto* k : {rsa_, ec256_, ec384_, ed_}) {
      EVP_PKEY_free(k->pkey);
      delete k;
    }
  }
  // These are static because gtest builds a new fixture object for each test, while the keys have
  // to outlive them.
  static inline TestKey* rsa_ = nullptr;
  static inline TestKey* ec256_ = nullptr;
  static inline TestKey* ec384_ = nullptr;
  static inline TestKey* ed_ = nullptr;
  static inline std::unique_ptr<core::Runtime> runtime_;
};

TEST_F(Jwt, EveryAsymmetricAlgorithmVerifiesWithItsPemKey) {
  struct Row {
    const char* alg;
    TestKey* key;
  };
  // One RSA key serves both paddings and all three digests. The ES algorithms are tied to a curve,
  // so ES256 and ES384 need keys of their own.
  for (const Row& row : {Row{"RS256", rsa_}, Row{"RS384", rsa_}, Row{"RS512", rsa_},
                         Row{"PS256", rsa_}, Row{"PS384", rsa_}, Row{"PS512", rsa_},
                         Row{"ES256", ec256_}, Row{"ES384", ec384_}, Row{"EdDSA", ed_}}) {
    SCOPED_TRACE(row.alg);
    const auto token = sign_token(row.alg, claims(), row.key->pkey);
    // The null argument stands where a JWKS source would go; a PEM key needs none.
    auto result = verify_jwt_token(token, with(pem(row.key->public_pem, row.alg)), nullptr, now_s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("sub").as_string(), "user-1");
  }
}

TEST_F(Jwt, FailuresAreWordedAndAlgorithmsBoundToKeys) {
  const auto rs256 = sign_token("RS256", claims(), rsa_->pkey);
  // The public key's PEM text used as an HMAC secret: the classic algorithm confusion.
  const auto confused = sign_token("HS256", claims(), nullptr, rsa_->public_pem);
  // The token ends in a dot, so it still has three parts, the last one empty. It is refused for
  // its header, not for its shape.
  const auto none =
      testing::b64url(R"({"alg":"none"})") + "." + testing::b64url(json::to_text(claims())) + ".";
  config::JwtVerifyConfig secret;
  secret.secret = "s3cret";
  // The variants copy `secret` at this point, so the shared secret has to be set before them and
  // each changes just what its row is about.
  config::JwtVerifyConfig secret_rs = secret;
  secret_rs.alg = "RS256";
  config::JwtVerifyConfig secret_hs512 = secret;
  secret_hs512.alg = "HS512";
  config::JwtVerifyConfig with_iss = secret;
  // Both are configured, so a token with a wrong issuer and no audience shows that the issuer
  // check works alone.
  with_iss.iss = "issuer-a";
  with_iss.aud = "aud-a";
  config::JwtVerifyConfig nothing;

  auto iss_claims = claims();
  iss_claims["iss"] = "issuer-b";
  auto aud_claims = claims();
  aud_claims["aud"] = bj::array{"x", "y"};
  auto no_exp = claims();
  no_exp.erase("exp");
  auto later = claims();
  later["nbf"] = now_s + 3600;
  // 59 and 61 seconds lie on either side of the 60-second leeway, so a change of the limit by a
  // few seconds shows up in one of the two rows.
  auto nbf_in_leeway = claims();
  nbf_in_leeway["nbf"] = now_s + 59;
  auto nbf_past_leeway = claims();
  nbf_past_leeway["nbf"] = now_s + 61;
  auto nbf_passed = claims();
  // A float is accepted for `nbf`, unlike for `exp`: the row with a float expiry below is expected
  // to report the claim as missing.
  nbf_passed["nbf"] = static_cast<double>(now_s - 10);
  // A claim of the wrong type is an error, not a claim to skip, although "0" read as a number
  // would have passed.
  auto nbf_text = claims();
  nbf_text["nbf"] = "0";
  // The issuer may be a list too, and one entry in common with the configured issuer is enough.
  auto iss_list = claims();
  iss_list["iss"] = bj::array{"issuer-x", "issuer-a"};
  iss_list["aud"] = "aud-a";
  auto float_exp = claims();
  float_exp["exp"] = static_cast<double>(now_s + 600);
  config::JwtVerifyConfig secret_hs384 = secret;
  secret_hs384.alg = "HS384";
  config::JwtVerifyConfig empty_secret;
  empty_secret.secret = "";
  // The algorithm is cleared as well, so this configuration has two things to refuse. The expected
  // text shows that the empty secret is reported before the missing `alg`.
  config::JwtVerifyConfig empty_secret_and_pem = pem(rsa_->public_pem, "RS256");
  empty_secret_and_pem.secret = "";
  empty_secret_and_pem.alg = std::nullopt;
  config::JwtVerifyConfig empty_secret_hs512 = empty_secret;
  empty_secret_hs512.alg = "HS512";

  struct Row {
    std::string name;
    std::string token;
    config::JwtConfig config;
    std::string error;  // empty: verifies
  };
  // Rows with an empty error must verify. A configured issuer or audience is compared only if the
  // token carries that claim, while `exp` is required. In the tampered row, a 32-byte HMAC takes
  // 43 Base64 characters; the added `A` makes 44, which decode to 33 bytes and no longer match.
  // Rows that sign with RS256 but expect a configuration error show that the settings are judged
  // before the signature.
  const std::vector<Row> rows = {
      {"plain secret", sign_token("HS256", claims(), nullptr, "s3cret"),
       config::JwtConfig("s3cret"), ""},
      {"plain secret refuses HS384", sign_token("HS384", claims(), nullptr, "s3cret"),
       config::JwtConfig("s3cret"), "InvalidAlgorithm"},
      {"wrong secret", sign_token("HS256", claims(), nullptr, "other"), config::JwtConfig("s3cret"),
       "InvalidSignature"},
      {"secret with RS256", rs256, with(secret_rs), "secret requires an HS* algorithm"},
      {"HS512 configured, HS256 token", sign_token("HS256", claims(), nullptr, "s3cret"),
       with(secret_hs512), "InvalidAlgorithm"},
      {"public key without alg", rs256, with(pem(rsa_->public_pem, std::nullopt)),
       "alg is required with public_key"},
      {"public key with HS256", rs256, with(pem(rsa_->public_pem, "HS256")),
       "public_key requires an RS*/PS*/ES*/EdDSA algorithm"},
      {"ES512", rs256, with(pem(rsa_->public_pem, "ES512")), "unsupported jwt alg: ES512"},
      {"lower-case alg", rs256, with(pem(rsa_->public_pem, "rs256")), "unsupported jwt alg: rs256"},
      {"HMAC over the public key", confused, with(pem(rsa_->public_pem, "RS256")),
       "InvalidAlgorithm"},
      {"alg none", none, with(pem(rsa_->public_pem, "RS256")),
       "JSON error: unknown variant `none`"},
      {"header RS512 against RS256", sign_token("RS512", claims(), rsa_->pkey),
       with(pem(rsa_->public_pem, "RS256")), "InvalidAlgorithm"},
      {"EC key of the other curve", sign_token("ES256", claims(), ec256_->pkey),
       with(pem(ec384_->public_pem, "ES256")), "InvalidAlgorithm"},
      {"RSA key text for EdDSA", sign_token("EdDSA", claims(), ed_->pkey),
       with(pem(rsa_->public_pem, "EdDSA")), "invalid public_key: InvalidKeyFormat"},
      {"not PEM", rs256, with(pem("hello", "RS256")), "invalid public_key: InvalidKeyFormat"},
      {"expired 59 s ago", sign_token("HS256", claims(now_s - 59), nullptr, "s3cret"), with(secret),
       ""},
      {"expired 61 s ago", sign_token("HS256", claims(now_s - 61), nullptr, "s3cret"), with(secret),
       "ExpiredSignature"},
      {"no exp", sign_token("HS256", no_exp, nullptr, "s3cret"), with(secret),
       "Missing required claim: exp"},
      {"no iss or aud in the token", sign_token("HS256", claims(), nullptr, "s3cret"),
       with(with_iss), ""},
      {"other issuer", sign_token("HS256", iss_claims, nullptr, "s3cret"), with(with_iss),
       "Issuer invalid"},
      {"other audiences", sign_token("HS256", aud_claims, nullptr, "s3cret"), with(with_iss),
       "Audience invalid"},
      {"any audience when none is configured", sign_token("HS256", aud_claims, nullptr, "s3cret"),
       with(secret), ""},
      {"two parts", "abc.def", with(secret), "Invalid token"},
      {"HS384 configured and used", sign_token("HS384", claims(), nullptr, "s3cret"),
       with(secret_hs384), ""},
      {"HS512 configured and used", sign_token("HS512", claims(), nullptr, "s3cret"),
       with(secret_hs512), ""},
      // Not valid yet: refused past the same leeway as an expiry, for every key source.
      {"nbf an hour ahead", sign_token("HS256", later, nullptr, "s3cret"), with(secret),
       "ImmatureSignature"},
      {"nbf an hour ahead, public key", sign_token("RS256", later, rsa_->pkey),
       with(pem(rsa_->public_pem, "RS256")), "ImmatureSignature"},
      {"nbf an hour ahead, plain secret", sign_token("HS256", later, nullptr, "s3cret"),
       config::JwtConfig("s3cret"), "ImmatureSignature"},
      {"nbf 59 s ahead", sign_token("HS256", nbf_in_leeway, nullptr, "s3cret"), with(secret), ""},
      {"nbf 61 s ahead", sign_token("HS256", nbf_past_leeway, nullptr, "s3cret"), with(secret),
       "ImmatureSignature"},
      {"nbf passed, as a float", sign_token("HS256", nbf_passed, nullptr, "s3cret"), with(secret),
       ""},
      {"nbf not a number", sign_token("HS256", nbf_text, nullptr, "s3cret"), with(secret),
       "Invalid claim: nbf"},
      {"issuer list sharing the issuer", sign_token("HS256", iss_list, nullptr, "s3cret"),
       with(with_iss), ""},
      {"exp written as a float", sign_token("HS256", float_exp, nullptr, "s3cret"), with(secret),
       "Missing required claim: exp"},
      {"signature tampered", sign_token("HS256", claims(), nullptr, "s3cret") + "A", with(secret),
       "InvalidSignature"},
      {"no key source", rs256, with(nothing),
       "is_valid_jwt requires one of: secret, public_key, or jwks_url"},
      // A token signed with the empty key is one anyone can make: an empty secret lets none in.
      {"empty plain secret", sign_token("HS256", claims(), nullptr, ""), config::JwtConfig(""),
       "the key `is_valid_jwt` is empty, and no token verifies under an empty key"},
      {"empty secret", sign_token("HS256", claims(), nullptr, ""), with(empty_secret),
       "the key `is_valid_jwt.secret` is empty, and no token verifies under an empty key"},
      {"empty secret wins over a public key", rs256, with(empty_secret_and_pem),
       "the key `is_valid_jwt.secret` is empty, and no token verifies under an empty key"},
      {"empty secret under HS512", sign_token("HS512", claims(), nullptr, ""),
       with(empty_secret_hs512),
       "the key `is_valid_jwt.secret` is empty, and no token verifies under an empty key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No row here uses a JWKS address, so there is no source to pass.
    auto result = verify_jwt_token(row.token, row.config, nullptr, now_s);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // Reading `error()` of a result that holds a value is undefined, so an unexpected success
      // has to stop the test here.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

// A steady clock the test moves by hand.
struct ManualClock {
  // The time sits behind a shared pointer so that the copy of the clock inside the cache sees it
  // move.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // The function captures the pointer by value and so keeps the time alive even after this object
  // is gone.
  JwksCache::Clock fn() const {
    return [now = now] { return *now; };
  }
};

// `value` is the path of the checked field: the tests put the token under `token` in the data, and
// that path also opens the result texts.
config::Test jwks_test(const std::string& url) {
  config::Test t;
  t.value = "token";
  config::JwtVerifyConfig c;
  c.jwks_url = url;
  t.is_valid_jwt = config::JwtConfig(c);
  return t;
}

TEST_F(Jwt, JwksIsFetchedOncePer300Seconds) {
  testing::LoopbackServer server;
  // One set holds an RSA, an EC and an Ed25519 key, so the token's `kid` has to select the right
  // one.
  bj::array keys{testing::public_jwk(rsa_->pkey, "rsa-1"),
                 testing::public_jwk(ec256_->pkey, "ec-1"), testing::public_jwk(ed_->pkey, "ed-1")};
  server.answer("200 OK", json::to_text(bj::object{{"keys", keys}}));
  ManualClock clock;
  AssertServices services;
  // Only the age of cached sets follows the manual clock. Token times come from `now_millis`, so
  // moving the clock forward cannot expire a token.
  services.jwks_cache = std::make_shared<JwksCache>(clock.fn());
  services.jwks_fetcher = make_curl_jwks_fetcher();
  services.now_millis = [] { return now_s * 1000; };
  const auto url = server.url("/jwks.json");
  const auto test = jwks_test(url);

  // Goes through the whole assertion instead of calling the verifier directly, so results are the
  // texts a test run reports.
  auto evaluate = [&](const std::string& token) {
    const bj::value data{{"token", token}};
    auto outcome = core::block_on(
        *runtime_, evaluate_assert(std::nullopt, std::nullopt, data, test, nullptr, services,
                                   Owner::node()));
    EXPECT_TRUE(outcome.has_value());
    return *outcome;
  };
  for (const auto& [alg, key, kid] :
       {std::tuple{"RS256", rsa_, "rsa-1"}, std::tuple{"ES256", ec256_, "ec-1"},
        std::tuple{"EdDSA", ed_, "ed-1"}}) {
    SCOPED_TRACE(alg);
    auto outcome = evaluate(sign_token(alg, claims(), key->pkey, {}, kid));
    EXPECT_EQ(outcome.passed, std::vector<std::string>{"token::is_valid_jwt"});
    EXPECT_TRUE(outcome.failed.empty()) << outcome.failed.front();
  }
  // Three tokens with three different keys were checked against one fetched set.
  EXPECT_EQ(server.requests(), 1);

  // An unknown `kid` does not cause a new fetch: the count is still 1 when it is next compared,
  // after this check and the two that follow.
  auto unknown = evaluate(sign_token("RS256", claims(), rsa_->pkey, {}, "nope"));
  EXPECT_EQ(unknown.failed,
            std::vector<std::string>{"token::is_valid_jwt: no JWKS key for kid nope"});
  // No key is tried by guesswork when the token names none, even though the set holds a matching
  // RSA key.
  auto no_kid = evaluate(sign_token("RS256", claims(), rsa_->pkey));
  EXPECT_EQ(no_kid.failed, std::vector<std::string>{
                               "token::is_valid_jwt: token has no kid; cannot select a JWKS key"});
  // The `kid` exists in the set, but an HMAC token is refused before that matters: published keys
  // are not secrets.
  auto hs = evaluate(sign_token("HS256", claims(), nullptr, "k", "rsa-1"));
  EXPECT_EQ(hs.failed, std::vector<std::string>{
                           "token::is_valid_jwt: jwks_url requires an asymmetric algorithm"});

  *clock.now += std::chrono::seconds(299);
  // One second before the limit the cached set is still used.
  evaluate(sign_token("RS256", claims(), rsa_->pkey, {}, "rsa-1"));
  EXPECT_EQ(server.requests(), 1);
  *clock.now += std::chrono::seconds(1);
  // The limit is inclusive: at exactly 300 seconds the set counts as old and is fetched again.
  evaluate(sign_token("RS256", claims(), rsa_->pkey, {}, "rsa-1"));
  EXPECT_EQ(server.requests(), 2);
}

// Each owner's key sets are its own: another owner's check of the same address fetches it for
// itself, and an owner that checks against more addresses than its share pushes out its own
// oldest sets, never another owner's.
TEST_F(Jwt, JwksAreEachOwnersOwnWithinItsShare) {
  testing::LoopbackServer server;
  server.answer("200 OK", json::to_text(bj::object{
                              {"keys", bj::array{testing::public_jwk(rsa_->pkey, "rsa-1")}}}));
  AssertServices services;
  services.jwks_cache = std::make_shared<JwksCache>();
  services.jwks_fetcher = make_curl_jwks_fetcher();
  services.now_millis = [] { return now_s * 1000; };
  // Random ids make two distinct organizations, both separate from the node owner used in the
  // other tests.
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  const auto token = sign_token("RS256", claims(), rsa_->pkey, {}, "rsa-1");
  // The server gives the same key set for every path, so a different path is a new address to the
  // cache without changing whether the token verifies. True means that the check ran and nothing
  // failed.
  auto check = [&](const Owner& owner, const std::string& path) {
    const bj::value data{{"token", token}};
    auto outcome = core::block_on(
        *runtime_, evaluate_assert(std::nullopt, std::nullopt, data, jwks_test(server.url(path)),
                                   nullptr, services, owner));
    return outcome && outcome->failed.empty();
  };
  // B goes first, so its set is older than those of A and would be the first to go if the limit
  // were shared.
  ASSERT_TRUE(check(b, "/b"));
  ASSERT_TRUE(check(a, "/b"));
  EXPECT_EQ(server.requests(), 2) << "A fetched B's address for itself";
  // A already holds the set for `/b`. These addresses bring it to the share plus 7, so seven of
  // its sets have to go.
  for (std::size_t i = 0; i < JwksCache::kSetsPerOwner + 6; ++i) {
    ASSERT_TRUE(check(a, "/a/" + std::to_string(i))) << i;
  }
  EXPECT_EQ(services.jwks_cache->held(a), JwksCache::kSetsPerOwner);
  // The count is taken after the evictions, so the next checks show whether each one caused a
  // fetch.
  const int fetched = server.requests();
  ASSERT_TRUE(check(b, "/b"));
  EXPECT_EQ(server.requests(), fetched) << "B's set stayed";
  // `/b` was the first address A used and so the first to be dropped, which is why this check
  // fetches again.
  ASSERT_TRUE(check(a, "/b"));
  EXPECT_EQ(server.requests(), fetched + 1) << "A's oldest set went first";
}

TEST_F(Jwt, JwksFetchFailuresEndTheTest) {
  testing::LoopbackServer server;
  AssertServices services;
  services.jwks_cache = std::make_shared<JwksCache>();
  services.jwks_fetcher = make_curl_jwks_fetcher();
  auto test = jwks_test(server.url("/k"));
  // The token is a string, so this operator would fail and add a second entry. The single expected
  // failure shows that it did not run.
  test.is_null = true;  // never reached: a failed fetch ends the test
  // The configured code has to reach the outcome even if the failure comes from the fetch and not
  // from the token.
  test.http_code_on_error = 401;
  // These parts are not a readable token, yet the expected text is about the fetch: the key set is
  // obtained before the token is judged.
  const bj::value data{{"token", "x.y.z"}};
  auto run = [&] {
    return *core::block_on(
        *runtime_, evaluate_assert(std::nullopt, std::nullopt, data, test, nullptr, services,
                                   Owner::node()));
  };
  server.answer("404 Not Found", "{}");
  auto missing = run();
  // The failure names the address and the full status, so a configuration mistake can be found
  // from the text alone.
  EXPECT_EQ(missing.failed,
            std::vector<std::string>{"token::is_valid_jwt: GET " + server.url("/k") +
                                     " returned status 404 Not Found"});
  EXPECT_EQ(missing.http_code, 401);
  EXPECT_TRUE(missing.passed.empty());
  // The RSA key has no exponent, which makes the whole set invalid. This answer is also seen right
  // after the 404, so a failed fetch is not kept in the cache.
  server.answer("200 OK", R"({"keys": [{"kty": "RSA", "n": "AQAB"}]})");
  auto invalid = run();
  ASSERT_EQ(invalid.failed.size(), 1u);
  // Only the start is compared, because the rest is the detailed reason and its wording is left
  // open.
  EXPECT_TRUE(invalid.failed[0].starts_with("token::is_valid_jwt: invalid JWKS from " +
                                            server.url("/k") + ": "))
      << invalid.failed[0];
}

// Gives one prepared answer to each lookup and records what was asked and for whom. Tests keep
// their own shared pointer to it, so they can read the records after the services are gone.
class FakeTokens final : public McpTokenStore {
 public:
  // True means active and false revoked or expired; an error stands for a lookup that could not be
  // made.
  explicit FakeTokens(std::expected<bool, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<bool, std::string>> token_active(const Owner& owner,
                                                                       std::string jti) override {
    // The key is stored instead of the owner itself, so the record does not depend on how long the
    // caller's object lives.
    owners.push_back(owner.key());
    asked.push_back(std::move(jti));
    co_return answer_;
  }
  std::vector<std::string> asked;
  std::vector<std::string> owners;

 private:
  std::expected<bool, std::string> answer_;
};

TEST_F(Jwt, McpTokensAreLookedUpOnlyAfterTheirSignatureVerifies) {
  config::Test test;
  test.value = "token";
  test.is_valid_jwt = config::JwtConfig("s3cret");
  auto mcp = claims();
  // The marker is a claim named `typ` in the payload. The header has a `typ` too, which
  // `sign_token` sets to `JWT`.
  mcp["typ"] = "mcp";
  mcp["jti"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto bad_jti = mcp;
  // An id that is not a UUID is treated like a revoked token, even when there is no store to ask.
  bad_jti["jti"] = "not-a-uuid";
  const auto revoked = "token::is_valid_jwt: MCP token revoked or expired";

  // A null `tokens` stands for a setup without a store.
  auto run = [&](const std::string& token, std::shared_ptr<McpTokenStore> tokens) {
    AssertServices services;
    services.now_millis = [] { return now_s * 1000; };
    services.mcp_tokens = std::move(tokens);
    const bj::value data{{"token", token}};
    return *core::block_on(
        *runtime_, evaluate_assert(std::nullopt, std::nullopt, data, test, nullptr, services,
                                   Owner::node()));
  };
  const auto good = sign_token("HS256", mcp, nullptr, "s3cret");

  auto inactive = std::make_shared<FakeTokens>(false);
  EXPECT_EQ(run(good, inactive).failed, std::vector<std::string>{revoked});
  // The store is asked once, with the `jti` exactly as the token carries it.
  EXPECT_EQ(inactive->asked, std::vector<std::string>{"67e55044-10b1-426f-9247-bb680e5fe0c8"});

  auto active = std::make_shared<FakeTokens>(true);
  EXPECT_EQ(run(good, active).passed, std::vector<std::string>{"token::is_valid_jwt"});

  auto broken = std::make_shared<FakeTokens>(std::unexpected(std::string("db down")));
  // A lookup that fails, or a missing store, leaves the verdict to the signature and claims, so
  // the token passes. Only a definite "not active" refuses it.
  EXPECT_EQ(run(good, broken).passed, std::vector<std::string>{"token::is_valid_jwt"});
  EXPECT_EQ(run(good, nullptr).passed, std::vector<std::string>{"token::is_valid_jwt"});

  EXPECT_EQ(run(sign_token("HS256", bad_jti, nullptr, "s3cret"), nullptr).failed,
            std::vector<std::string>{revoked});

  // A forged token never reaches the lookup; the operator reports its signature.
  auto untouched = std::make_shared<FakeTokens>(false);
  EXPECT_EQ(run(sign_token("HS256", mcp, nullptr, "forged"), untouched).failed,
            std::vector<std::string>{"token::is_valid_jwt: InvalidSignature"});
  EXPECT_TRUE(untouched->asked.empty());
}

// A managed tool refuses an MCP token that names another organization (by `org`, or by an `aud`
// of organizations that leaves the tool's own out) and one that names none, and its verdict is
// asked for, and kept, as the tool's organization, never as one the token names.
TEST_F(Jwt, ManagedToolsRefuseMcpTokensNamingAnotherOrganizationOrNone) {
  const std::string own = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string other = "1c7a1a2e-5b7e-4d2e-9f3a-0d9d2c6b8e11";
  std::string shouted = other;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values. Digits
  // and hyphens stay as they are, so the result is the same UUID in capitals.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Owner tool = Owner::organization(*parse_uuid(own));
  config::Test test;
  test.value = "token";
  // The secret is the right one in every case, so a refusal comes from the organization claims and
  // not from the signature.
  test.is_valid_jwt = config::JwtConfig("s3cret");
  const std::string another = "token::is_valid_jwt: MCP token names another organization";
  const std::string none = "token::is_valid_jwt: MCP token names no organization";
  struct Case {
    const char* name;
    // These claims are added on top of the common ones, so a case lists only what it is about.
    bj::object extra;
    bool managed;
    std::string refusal;  // empty: the token passes
  };
  const Case cases[] = {
      {"no organization named", {}, true, none},
      {"its own org", {{"org", own}}, true, ""},
      {"another org", {{"org", other}}, true, another},
      {"another org in another spelling", {{"org", shouted}}, true, another},
      {"an audience of another organization", {{"aud", other}}, true, another},
      {"an audience list with its own", {{"aud", bj::array{other, own}}}, true, ""},
      {"an audience list without it", {{"aud", bj::array{other, "api://tools"}}}, true, another},
      {"an audience that names no organization", {{"aud", "api://tools"}}, true, none},
      {"an org that is no UUID", {{"org", "acme"}}, true, none},
      {"its own aud but another org", {{"org", other}, {"aud", own}}, true, another},
      {"outside the managed modes", {{"org", other}}, false, ""},
      {"no organization outside the managed modes", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mcp = claims();
    mcp["typ"] = "mcp";
    // Any UUID will do here. Using the other organization's id also shows that `jti` is not read
    // as naming an organization.
    mcp["jti"] = other;
    for (const auto& [key, value] : c.extra) mcp[key] = value;
    // The store would accept the token, so a refusal cannot come from it.
    auto tokens = std::make_shared<FakeTokens>(true);
    AssertServices services;
    services.now_millis = [] { return now_s * 1000; };
    services.managed_mode = c.managed;
    services.mcp_tokens = tokens;
    const bj::value data{{"token", sign_token("HS256", mcp, nullptr, "s3cret")}};
    auto outcome = *core::block_on(
        *runtime_,
        evaluate_assert(std::nullopt, std::nullopt, data, test, nullptr, services, tool));
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome.passed, std::vector<std::string>{"token::is_valid_jwt"});
      ASSERT_EQ(tokens->owners.size(), 1u);
      // The owner asked about is the tool's even when the audience list names the other
      // organization first.
      EXPECT_EQ(tokens->owners.front(), tool.key());
    } else {
      EXPECT_EQ(outcome.failed, std::vector<std::string>{c.refusal});
      // A refusal is decided before the lookup, so the store hears nothing of the token.
      EXPECT_TRUE(tokens->asked.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::assertions
