// The managed server run mode as a process: a bundle sealed here for the test PostgreSQL, an
// organization's deployed interface served on the managed API, its runs captured to a loopback
// log store, and every captured record delivered when SIGTERM comes right after the runs.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <boost/json.hpp>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "managed_node.hpp"
#include "program/managed_run.hpp"
#include "program/process_support.hpp"
#include "program/raw_client.hpp"
#include "program/sealed_bundle.hpp"
#include "support/service_env.hpp"
#include "support/tcp_relay.hpp"

namespace corvane::managed_mode {
namespace {

using testing::eventually;
using testing::ManagedNode;
using testing::ManagedPortLock;
using testing::LogStore;
using testing::hs256;
using testing::now_seconds;
using corvane::testing::Process;

// The fixture and the locals depend on their order, here and in the tests below. control_plane()
// makes the role, the tables and the configuration that the node needs. bundle() then seals that
// role and the port into the settings. Locals are destroyed in reverse, so the Process object goes
// first, then the port lock, and the log store last, which keeps the store up for as long as the
// node can send to it.
TEST_F(ManagedNode, ServesCapturesAndDeliversEverythingOnSigterm) {
  control_plane();
  LogStore store;
  const auto sealed = bundle(true);
  // flock blocks here until another test's node has given up port 8081, so the lock must be taken
  // before the process starts. Taking it after the bundle is sealed keeps that work outside the
  // locked time.
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());

  const std::string target = "/" + org + "/production/echo";
  // The node needs time to start, so the route is polled. The 200 that ends the wait is itself a
  // captured run, the one with n = 0, and has to be counted.
  ASSERT_TRUE(eventually(
      [&] {
        return corvane::testing::http_request(8081, "POST", target, R"({"n":0})").status == 200;
      },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  EXPECT_NE((node.out() + node.err()).find("running as managed server"), std::string::npos)
      << node.out() << node.err();

  // A detached run is captured when it ends.
  EXPECT_EQ(corvane::testing::http_request(8081, "POST", "/" + org + "/production/later", "{}").status,
            202);

  // 100 captured runs, paced under the organization's capture rate.
  int captured = 2;
  // i runs from 1 to 98. With the run that ended the wait and the detached one, that makes 98 + 2
  // = 100, the value `captured` must reach.
  for (int i = 1; i < 99; ++i) {
    // Credentials ride along in the headers (after the content type the helper writes).
    auto answer = corvane::testing::http_request(
        8081, "POST", target, "{\"n\":" + std::to_string(i) + "}",
        "application/json\r\nAuthorization: Bearer s3cr3t-token\r\nX-Api-Key: s3cr3t-key\r\n"
        "Cookie: sid=s3cr3t-cookie");
    // A fatal assertion, because a run that failed here would make the record count below
    // meaningless.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("\"n\":" + std::to_string(i)), std::string::npos) << answer.body;
    ++captured;
    // 40 ms between requests keeps the loop at 25 runs a second at most, so the 98 runs take about
    // four seconds or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // Nothing waits for the log store before the signal, so records the node still holds at this
  // moment have to be sent during its shutdown.
  node.signal(SIGTERM);
  // The exit must come before the records are counted: once the process has ended it can send
  // nothing more. The store notes a request before it replies 204, so a delivery the node saw
  // acknowledged is already in `seen`.
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
  // A request may carry several records, so newlines are counted over all bodies and not requests.
  // Equality fails on a lost record as well as on one delivered twice.
  EXPECT_EQ(store.lines(), static_cast<std::size_t>(captured)) << node.out();
  {
    // The server's handler writes `seen` under this mutex. The block ends before all_bodies() is
    // called, since that takes the same mutex, which is not recursive.
    std::lock_guard lock(store.mutex);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(store.seen.empty());
    // 77 is the vl_tenant_id that control_plane() inserts for the organization, so the header
    // shows that the tenant was read from the control plane.
    EXPECT_EQ(store.seen.front().get("accountid"), "77");
  }
  const auto bodies = store.all_bodies();
  EXPECT_NE(bodies.find("\"interface\":\"echo\""), std::string::npos);
  // The region comes from the REGION variable set in environment().
  EXPECT_NE(bodies.find("\"region\":\"test-region\""), std::string::npos);
  EXPECT_NE(bodies.find("\"interface\":\"later\""), std::string::npos) << bodies.substr(0, 2000);
  // The bearer token, the API key and the cookie share the prefix s3cr3t, so one search covers all
  // three.
  EXPECT_EQ(bodies.find("s3cr3t"), std::string::npos) << "no credential header value is captured";
  // The absence of the values would also hold if no headers were captured, so the mask must be
  // present too. The raw string looks for backslash-escaped quotes: the masked value sits in JSON
  // that is itself a string within the record.
  EXPECT_NE(bodies.find(R"(\"***\")"), std::string::npos) << bodies.substr(0, 2000);
}

// What the managed start-up connects, through the node: state actions on the control-plane
// database, MCP tokens checked against `cx_mcp_tokens`, configuration runs and validations of the
// console, and the start-up self-check.
TEST_F(ManagedNode, StateTokensAndConfigurationRunsReachTheControlPlane) {
  // Load depends on Save, so the read comes after the write of the same key; a body of {"n":5}
  // stores 5 under visits. The guarded route checks the token against the secret mcp-secret, which
  // is also the key the test signs its tokens with.
  control_plane(
      R"({"name":"wired","interfaces":{)"
      R"("remember":{"method":"POST","route":"remember","actions":[)"
      R"({"name":"Save","state":{"set":{"key":"visits","value":"a|body::n|"}}},)"
      R"({"name":"Load","depends_on":["Save"],"state":{"get":{"key":"visits"}}}]},)"
      R"("guarded":{"method":"POST","route":"guarded","actions":[)"
      R"({"name":"Check","input":"a|body|","assert":{"tests":[)"
      R"({"pointer":"/token","is_valid_jwt":"mcp-secret"}]}}]}}})");
  // The two token ids get rows that differ in revoked_at alone. Both expire in an hour, so a
  // refusal of the second comes from its revocation and not from its age.
  const std::string active = to_string(new_uuid_v4());
  const std::string revoked = to_string(new_uuid_v4());
  // This needs the schema and role that control_plane() made. The tables are created as the role
  // so that the node owns them, and the closing RESETs keep the role and search path from staying
  // on a pooled connection that later statements use.
  sql("SET ROLE " + role + "; SET search_path = " + role + ";" +
      "CREATE TABLE cx_state (org_uuid text not null, namespace text not null, key text not null, "
      "value text not null, version bigint not null default 1, expires_at bigint, updated_at "
      "bigint not null, primary key (org_uuid, namespace, key));"
      "CREATE TABLE cx_mcp_tokens (jti uuid PRIMARY KEY, revoked_at timestamptz, expires_at "
      "timestamptz NOT NULL);"
      "INSERT INTO cx_mcp_tokens VALUES ('" + active + "', NULL, now() + interval '1 hour'), ('" +
      revoked + "', now(), now() + interval '1 hour'); RESET search_path; RESET ROLE");
  LogStore store;
  const auto sealed = bundle(true);
  auto env = environment(sealed, store);
  // The level is already in the list, so its value is replaced through the reference and not
  // appended as a second entry of the same name.
  for (auto& [name, value] : env) {
    if (name == "CORVANE_LOG_LVL") value = "debug";
  }
  ManagedPortLock port_lock;
  Process node({}, dir.path(), env, in_dir());
  const std::string base = "/" + org + "/production/";
  corvane::testing::HttpAnswer remembered;
  // Any HTTP status ends this wait, not just 200. A node that is up but fails the run is then
  // reported at once by the check below with its body, not as a timeout.
  ASSERT_TRUE(eventually(
      [&] {
        remembered = corvane::testing::http_request(8081, "POST", base + "remember", R"({"n":5})");
        return remembered.status != 0;
      },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  // The state action runs on the control-plane database of the node.
  EXPECT_EQ(remembered.status, 200) << remembered.body;
  EXPECT_EQ(remembered.body.find("POSTGRESDB_MAIN"), std::string::npos) << remembered.body;
  // Load ran after Save in the same run, so its lookup has to find the key.
  EXPECT_NE(remembered.body.find(R"("found":true)"), std::string::npos) << remembered.body;
  query("SELECT 1 FROM " + role + ".cx_state WHERE key = 'visits' AND value = '5'", {});

  auto token = [&](const std::string& jti) {
    // Everything but the jti is the same for both tokens: organization, type, signing key and an
    // expiry an hour ahead. The answers can therefore differ only by what the table says of the
    // id.
    return hs256({{"typ", "mcp"}, {"jti", jti}, {"org", org}, {"exp", now_seconds() + 3600}},
                 "mcp-secret");
  };
  auto guarded = [&](const std::string& jti) {
    return corvane::testing::http_request(8081, "POST", base + "guarded",
                                          R"({"token":")" + token(jti) + R"("})");
  };
  const auto accepted = guarded(active);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  const auto refused = guarded(revoked);
  // The exact status is left open here; the message checked next is what ties the refusal to the
  // token table.
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("MCP token revoked or expired"), std::string::npos) << refused.body;
  // The same text must be missing from the accepted answer, which shows that it is not a fixed
  // part of the route's output.
  EXPECT_EQ(accepted.body.find("MCP token revoked or expired"), std::string::npos) << accepted.body;

  // The console's configuration run answers the run's result.
  const std::string console = hs256(
      {{"exp", now_seconds() + 600},
       {"email", "dev@example.com"},
       {"uuid", to_string(new_uuid_v4())},
       {"orgs", boost::json::object{{org, boost::json::object{{"roles", {"owner"}}}}}}},
      jwt_secret);
  // The interface has two actions, B depending on A, and the target is A. The run is expected to
  // stop there, with no result for B.
  const std::string payload = json::to_text(boost::json::object{
      {"yaml", "name: trial\ninterfaces:\n  flow:\n    actions:\n      - name: A\n"
               "        json_output: {a: 1}\n      - name: B\n        depends_on: [A]\n"
               "        json_output: {b: 2}\n"},
      {"organization_uuid", org},
      {"interface", "flow"},
      {"target", "A"}});
  // The helper writes its last argument after the content type header, so a line break in it adds
  // the corvane-jwt header. The token is signed with jwt_secret, the value sealed into the bundle,
  // which is how the node can verify it.
  const auto ran = corvane::testing::http_request(8081, "POST", "/v2/config/run", payload,
                                                  "application/json\r\ncorvane-jwt: " + console);
  // Fatal, because the lines below parse the body and walk its members, and both throw when the
  // answer has another form.
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto reply = boost::json::parse(ran.body);
  EXPECT_EQ(reply.at("success"), true);
  const auto& result = reply.at("result").as_object();
  // The outer `data` members belong to the run's answer, the inner one to action A. The YAML {a:
  // 1} comes back as the compact text {"a":1}.
  EXPECT_EQ(json::to_text(result.at("data").at("data").at("A").at("data")), R"({"a":1})");
  EXPECT_FALSE(result.at("data").at("data").as_object().contains("B")) << ran.body;
  EXPECT_EQ(result.at("interface"), "flow");
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_EQ(result.at("run_uuid").as_string().size(), 36u);

  // The console's validation names only what makes a text fail: not a second spelling that
  // loads, nor a key the control plane writes.
  const std::string broken = json::to_text(boost::json::object{
      {"yaml", "name: trial\ncx_uuid: " + org + "\ninterfaces:\n  flow:\n    actions:\n"
               "      - name: A\n        input_json: {a: 1}\n        retry: 5\n"}});
  const auto validated = corvane::testing::http_request(
      8081, "POST", "/v2/config/validate", broken, "application/json\r\ncorvane-jwt: " + console);
  EXPECT_EQ(validated.status, 400) << validated.body;
  // The whole array is compared, so one more error would fail the test. The sole entry is for
  // `retry: 5`, with the action counted from 0 in its path; cx_uuid and input_json in the same
  // text add nothing.
  EXPECT_EQ(boost::json::parse(validated.body).at("errors"),
            boost::json::parse(R"j(["5 is not of type \"object\" (at: /interfaces/flow/actions/0/retry)"])j"))
      << validated.body;
  // A module validates as it would load: one spelling of a field loads, both are the loader's
  // refusal, though the schema names both.
  const auto module = [&](const std::string& spec) {
    // `spec` is inserted as it stands, without quotes, so spec_json is sent as a JSON object and
    // not as a string. The argument must therefore be valid JSON itself.
    return corvane::testing::http_request(8081, "POST", "/v2/module/validate",
                                          R"({"type":"Action","spec_json":)" + spec + "}",
                                          "application/json\r\ncorvane-jwt: " + console);
  };
  EXPECT_EQ(module(R"({"name":"A","input_json":{"a":1}})").status, 202);
  const auto both = module(R"({"name":"A","input_json":{"a":1},"json_output":{"a":1}})");
  EXPECT_EQ(both.status, 400) << both.body;
  // The text gives input_json first and json_output second. They count as one field, so the pair
  // is a duplicate, and the message names json_output.
  EXPECT_EQ(both.body, R"({"success":false,"msg":"duplicate field `json_output`",)"
                       R"("errors":["duplicate field `json_output`"]})");

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.err();
  // Both streams are joined after the process has ended, so the searches do not depend on which of
  // them a log line went to.
  const auto output = node.out() + node.err();
  EXPECT_NE(output.find("start-up self-check: every seam is filled"), std::string::npos)
      << output.substr(0, 4000);
  // The two messages are opposites, and both are checked: the complete start-up must be reported
  // and the incomplete one must not.
  EXPECT_EQ(output.find("start-up self-check: seams left empty"), std::string::npos)
      << output.substr(0, 4000);
}

// The managed server answers the compact JSON text of a run's answer, also a text under a content
// type that is not JSON (the self-hosted server sends that text bare).
TEST_F(ManagedNode, AnswersTheCompactJsonOfTheRun) {
  control_plane();
  LogStore store;
  const auto sealed = bundle(true);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  const std::string target = "/" + org + "/production/greeting";
  corvane::testing::HttpAnswer answer;
  ASSERT_TRUE(eventually(
      [&] {
        // In the JSON the name is A"B, with its quote escaped, which makes the answer below show
        // whether the text is escaped again on the way out.
        answer = corvane::testing::http_request(8081, "POST", target, R"({"name":"A\"B"})");
        return answer.status == 200;
      },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  // The text hello A"B has 9 characters. As JSON it gains two outer quotes and one backslash, so
  // the body is 12 bytes although the content type is text/plain.
  EXPECT_EQ(answer.body, R"("hello A\"B")");
  std::string head = answer.head;
  // Header names have no fixed case in HTTP, so the head is lowered before the search. The lambda
  // takes unsigned char because std::tolower is undefined for negative values.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The line break belongs to the search: the type must end there, with no parameter such as a
  // charset after it.
  EXPECT_NE(head.find("content-type: text/plain\r\n"), std::string::npos) << answer.head;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// A run answering 204 reaches the client as its head alone, and the connection serves the next
// request.
TEST_F(ManagedNode, ANoContentAnswerKeepsTheConnection) {
  control_plane(
      R"({"name":"shop","interfaces":{"gone":{"method":"GET","route":"gone",)"
      R"("actions":[{"name":"Drop","json_output":{"dropped":true},)"
      R"("response_on_success":{"http_code":204}}]},)"
      R"("hello":{"method":"GET","route":"hello","actions":[{"name":"Hi",)"
      R"("hide_metrics":true,"json_output":{"hi":1}}]}}})");
  LogStore store;
  const auto sealed = bundle(true);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  const std::string base = "http://127.0.0.1:8081/" + org + "/production/";
  // /livez is polled and not one of the routes, so the first request to a route is the one made by
  // curl below.
  ASSERT_TRUE(eventually(
      [&] { return corvane::testing::http_request(8081, "GET", "/livez").status == 200; },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  // The order matters: the 204 comes first, so the second request shows whether the connection
  // survived it.
  const std::string out = corvane::testing::curl_in_turn({base + "gone", base + "hello"});
  // The summaries: status, body bytes, connections opened.
  EXPECT_NE(out.find("\r\n\r\n204 0 1\n"), std::string::npos) << out << node.err();
  // The second answer has the 33 bytes of {"data":{"Hi":{"data":{"hi":1}}}} and opened 0 new
  // connections, so it came over the one the 204 had used.
  EXPECT_NE(out.find("\r\n\r\n200 33 0\n"), std::string::npos) << out << node.err();
  // The text is cut before the first summary, because the head of the second answer may well carry
  // a Content-Length of its own.
  const std::string head = out.substr(0, out.find("204 0 1"));
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << out;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// HEAD to an organization's GET route is answered by it, with the GET answer's head and length
// and no body; a route that takes POST alone is still not found for HEAD.
TEST_F(ManagedNode, HeadIsAnsweredWhereverGetIs) {
  control_plane(
      R"({"name":"shop","interfaces":{"hello":{"method":"GET","route":"hello","actions":[)"
      R"({"name":"Hi","hide_metrics":true,"json_output":{"hi":1}}]},)"
      R"("take":{"method":"POST","route":"take","actions":[{"name":"Took","json_output":1}]}}})");
  LogStore store;
  const auto sealed = bundle(true);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  const std::string base = "/" + org + "/production/";
  // Kept outside the lambda: the answer of the last poll is the one that the HEAD answer is
  // compared with.
  corvane::testing::HttpAnswer get;
  ASSERT_TRUE(eventually(
      [&] {
        get = corvane::testing::http_request(8081, "GET", base + "hello");
        return get.status == 200;
      },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  const auto head = corvane::testing::http_request(8081, "HEAD", base + "hello");
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_EQ(head.body, "");
  // The whole head is compared, status line included, so a header that one method sends and the
  // other does not would fail here.
  EXPECT_EQ(head.head, get.head);
  // The length has to be that of the GET body although HEAD carries none, so it is taken from
  // `get` and not from `head`.
  EXPECT_NE(head.head.find("\r\nContent-Length: " + std::to_string(get.body.size())),
            std::string::npos)
      << head.head;
  EXPECT_EQ(corvane::testing::http_request(8081, "HEAD", base + "take").status, 404);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// A detached-run cap of 0 refuses every early answer of the node with 429.
TEST_F(ManagedNode, ZeroDetachedRunCapsRefuseEarlyAnswers) {
  // Called once, since both rounds below use the same organization and deployment. Store, bundle,
  // lock and node are made anew in each round.
  control_plane();
  const std::pair<const char*, const char*> cases[] = {
      {"CORVANE__MAX_DETACHED_RUNS", "organisation is at its limit of 0 concurrent"},
      {"CORVANE__MAX_DETACHED_RUNS_GLOBAL", "this node is at its limit of 0 concurrent"}};
  for (const auto& [setting, refusal] : cases) {
    LogStore store;
    const auto sealed = bundle(true);
    auto env = environment(sealed, store);
    // A single cap is set to 0 in each round and the other is left alone, so the refusal's text
    // shows which of the two applied.
    env.emplace_back(setting, "0");
    // The lock must stay inside the loop. flock treats two opens of a file as separate holders
    // even within one process, so a lock still held from the first round would block the second
    // for ever.
    ManagedPortLock port_lock;
    Process node({}, dir.path(), env, in_dir());
    corvane::testing::HttpAnswer answer;
    ASSERT_TRUE(eventually(
        [&] {
          answer = corvane::testing::http_request(8081, "POST", "/" + org + "/production/later",
                                                  "{}");
          // Besides no answer at all, a 404 is waited out. Any other status ends the wait, so a
          // wrong one is reported below with its body.
          return answer.status != 0 && answer.status != 404;
        },
        std::chrono::seconds(30)))
        << node.out() << node.err();
    EXPECT_EQ(answer.status, 429) << setting << ": " << answer.body;
    EXPECT_NE(answer.body.find(refusal), std::string::npos) << setting << ": " << answer.body;
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
  }
}

// A client that holds the node's connection cap with connections it sends nothing on, and opens
// each again as soon as it is closed, keeps no organization's clients out: each request sent at
// once on a new connection takes the place of a silent one and is answered.
TEST_F(ManagedNode, SilentConnectionsAtTheCapGiveWayToRequests) {
  control_plane(
      R"({"name":"shop","interfaces":{"hello":{"method":"GET","route":"hello","actions":[)"
      R"({"name":"Hi","hide_metrics":true,"json_output":{"hi":1}}]}}})");
  LogStore store;
  const auto sealed = bundle(true);
  auto env = environment(sealed, store);
  // The cap equals the number of silent sockets below, so they alone fill it and each request
  // comes as the 17th connection.
  env.emplace_back("CORVANE__HTTP_MAX_CONNECTIONS", "16");
  // With 60 seconds allowed for the headers, a silent connection is not soon closed for its age.
  // Room for a request has to come from the node giving one up.
  env.emplace_back("CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000");
  ManagedPortLock port_lock;
  Process node({}, dir.path(), env, in_dir());
  const std::string route = "/" + org + "/production/hello";
  ASSERT_TRUE(eventually(
      [&] { return corvane::testing::http_request(8081, "GET", route).status == 200; },
      std::chrono::seconds(30)))
      << node.out() << node.err();

  // -1 marks a place with no socket yet, so the first call of hold() opens all 16.
  std::vector<int> silent(16, -1);
  const auto hold = [&] {
    for (int& fd : silent) {
      char byte;
      // A non-blocking read that fails with EAGAIN means the connection is open with nothing to
      // read, so it is kept. A return of 0 means the node closed it; that or another error leads
      // to a new socket in its place.
      if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
      if (fd >= 0) ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // INADDR_LOOPBACK is in host byte order, hence htonl, whereas inet_pton above already wrote
      // network order.
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(8081);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
  };
  for (int i = 0; i < 10; ++i) {
    // Refilling before each request puts the node back at its cap, so each of the ten rounds needs
    // a silent connection to give way.
    hold();
    const auto answer = corvane::testing::http_request(8081, "GET", route);
    EXPECT_EQ(answer.status, 200) << i << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"data":{"Hi":{"data":{"hi":1}}}})") << i;
  }
  // The silent sockets are closed before the signal, so the exit checked below does not have to
  // deal with them.
  for (int fd : silent) ::close(fd);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// On the managed listener too, an organization's network policy believes an X-Forwarded-For
// chain only from the proxy it trusts: a chain forged by another peer is refused by the allow
// list and caught by the deny list, and the trusted proxy's client is believed, the run showing
// it as its client.
TEST_F(ManagedNode, ANetworkPolicyBelievesAForwardedChainOnlyFromATrustedProxy) {
  const std::string who =
      R"("actions":[{"name":"Who","hide_metrics":true,"json_output":"a|ip|"}])";
  const std::string trusting = R"("source":"client","trusted_proxies":["127.0.0.9/32"],)";
  control_plane(R"({"name":"shop","interfaces":{"allowed":{"method":"GET","route":"allowed",)"
                R"("network":{)" + trusting + R"("ip":{"allow":["9.9.9.9"]}},)" + who +
                R"(},"denied":{"method":"GET","route":"denied","network":{)" + trusting +
                R"("ip":{"deny":["127.0.0.2"]}},)" + who + "}}}");
  LogStore store;
  const auto sealed = bundle(true);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  const std::string base = "/" + org + "/production/";
  // Sends one request from the local address `peer` with the given chain. `Connection: close`
  // makes the node end the connection after its answer, so waiting for the close yields the
  // complete answer.
  const auto from = [&](const char* peer, const std::string& route, const char* forwarded) {
    corvane::testing::Client client(8081, peer);
    client.send_text("GET " + base + route +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + forwarded +
                     "\r\nConnection: close\r\n\r\n");
    client.wait_closed(std::chrono::seconds(30));
    return client.received();
  };
  ASSERT_TRUE(eventually(
      [&] { return from("127.0.0.9", "allowed", "9.9.9.9").starts_with("HTTP/1.1 200 "); },
      std::chrono::seconds(30)))
      << node.out() << node.err();
  struct Case {
    const char* label;
    const char* peer;
    const char* route;
    const char* forwarded;
    const char* status;
  };
  const Case cases[] = {
      {"a forged chain is refused by the allow list", "127.0.0.2", "allowed", "9.9.9.9", "403"},
      {"a forged chain is caught by the deny list", "127.0.0.2", "denied", "9.9.9.9", "403"},
      {"the trusted proxy's client is believed", "127.0.0.9", "allowed", "9.9.9.9", "200"},
      {"the trusted proxy's client is denied", "127.0.0.9", "denied", "127.0.0.2", "403"},
  };
  for (const auto& c : cases) {
    const std::string answer = from(c.peer, c.route, c.forwarded);
    // The space after the status makes the comparison cover the complete code.
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " "))
        << c.label << ": " << answer;
  }
  EXPECT_NE(from("127.0.0.9", "allowed", "9.9.9.9").find(R"("client":"9.9.9.9")"),
            std::string::npos);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// A tenant's S3 upload whose endpoint comes from the node's AWS settings (AWS_ENDPOINT_URL_S3, the
// test S3 service, opened by the allow list): the answer names the object at that endpoint, where
// it is read back, not at AWS.
TEST_F(ManagedNode, AnUploadAnswersTheObjectAtTheEndpointUsed) {
  REQUIRE_SERVICE_ENV(endpoint, "CORVANE_TEST_S3_ENDPOINT", "s3.sh");
  const std::string bucket = *corvane::testing::service_env("CORVANE_TEST_S3_BUCKET");
  // A new UUID in the key keeps runs apart, so the object read back at the end cannot be one left
  // by an earlier run.
  const std::string key = "managed/" + to_string(new_uuid_v4()) + ".txt";
  const boost::json::object credential{
      {"region", "eu-central-1"},
      {"access_key_id", *corvane::testing::service_env("CORVANE_TEST_S3_ACCESS_KEY_ID")},
      {"secret_access_key", *corvane::testing::service_env("CORVANE_TEST_S3_SECRET_ACCESS_KEY")}};
  const boost::json::object upload{{"bucket", bucket}, {"key", key}, {"base64_bytes", "aGk="}};
  // The credential is stored under the name `mine` in the global part, and the action refers to it
  // by that name.
  control_plane(json::to_text(boost::json::object{
      {"name", "store"},
      {"global", {{"aws_credentials", {{"mine", credential}}}}},
      {"interfaces",
       {{"put", {{"method", "POST"}, {"route", "put"},
                 {"actions", {{{"name", "Up"},
                               {"aws", {{"credential", "mine"}, {"upload_object", upload}}}}}}}}}}}));
  LogStore store;
  auto env = environment(bundle(true), store);
  // The port is what follows the last colon: an endpoint ending in :9000 gives 9000. This relies
  // on the endpoint having a port and no path after it.
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  env.emplace_back("AWS_ENDPOINT_URL_S3", endpoint);
  // The test service is on loopback, so its address and port are opened for the node's outgoing
  // requests.
  env.emplace_back("CORVANE__EGRESS_ALLOW", "127.0.0.1:" + port);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), env, in_dir());
  corvane::testing::HttpAnswer answer;
  ASSERT_TRUE(eventually(
      [&] {
        // A poll that has to be repeated writes to the same key, so retries leave one object.
        answer = corvane::testing::http_request(8081, "POST", "/" + org + "/production/put", "{}");
        return answer.status == 200;
      },
      std::chrono::seconds(30)))
      << answer.status << " " << answer.body << node.out() << node.err();
  // The bucket is expected in the path after the endpoint, not in the host name.
  const std::string url = endpoint + "/" + bucket + "/" + key;
  EXPECT_NE(answer.body.find(R"({"upload_object":{"url":")" + url + R"("}})"), std::string::npos)
      << answer.body;
  EXPECT_EQ(answer.body.find("amazonaws.com"), std::string::npos) << answer.body;
  // Cutting the endpoint off the URL leaves /bucket/key as the request path. The request carries
  // no credentials, so the bucket has to allow plain reads.
  const auto stored = corvane::testing::http_request(std::stoi(port), "GET", url.substr(endpoint.size()));
  EXPECT_EQ(stored.status, 200) << stored.head;
  // What is stored are the decoded bytes of base64_bytes, not the base64 text.
  EXPECT_EQ(stored.body, "hi");
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// The example of docs/managed.md: examples/hello.yaml deployed for the organization answers on
// its route under the organization and environment.
TEST_F(ManagedNode, ServesADeployedExample) {
  // This also deploys the default shop configuration, so the example below becomes a second
  // configuration of the same organization.
  control_plane();
  const auto tree = yaml::parse(source("examples/hello.yaml"));
  ASSERT_TRUE(tree);
  // The config_json column is jsonb, so the YAML tree is converted to JSON text before it is
  // deployed.
  deploy(json::to_text(yaml::to_json(*tree)));
  LogStore store;
  const auto sealed = bundle(true);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  corvane::testing::HttpAnswer answer;
  ASSERT_TRUE(eventually(
      [&] {
        answer = corvane::testing::http_request(8081, "GET", "/" + org + "/production/hello");
        return answer.status == 200;
      },
      std::chrono::seconds(30)))
      << answer.status << " " << answer.body << node.out() << node.err();
  EXPECT_EQ(answer.body, R"({"data":{"Greeting":{"data":{"message":"hello from corvane"}}}})");
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

// A route asked while the control plane does not answer: 503 with a text of the node's, the
// database's own (its address, the node's role) in the log only, whether the organization is
// named by a UUID not yet cached or by a custom path; the MCP endpoint's error the same.
TEST_F(ManagedNode, AControlPlaneOutageAnswers503WithoutTheDatabasesText) {
  control_plane();
  // The relay stands between the node and PostgreSQL. The test's own pool connects directly, so
  // TearDown can still drop the schema and role after the relay has stopped.
  corvane::testing::TcpRelay relay(static_cast<std::uint16_t>(std::stoi(pg_port)));
  LogStore store;
  // bundle() writes its extra members last, so this db_port replaces the server's real one and the
  // node connects through the relay.
  const auto sealed = bundle(true, {{"db_port", relay.port()}});
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  corvane::testing::HttpAnswer answer;
  ASSERT_TRUE(eventually(
      [&] {
        answer = corvane::testing::http_request(8081, "POST", "/" + org + "/production/echo",
                                                R"({"a":1})");
        return answer.status == 200;
      },
      std::chrono::seconds(30)))
      << answer.status << " " << answer.body << node.out() << node.err();
  // Stopped only after a 200, so the outage meets a node that had reached its control plane and
  // not one that is still starting.
  relay.stop();
  for (const std::string organization : {to_string(new_uuid_v4()), std::string("some-path")}) {
    const auto lost = corvane::testing::http_request(
        8081, "POST", "/" + organization + "/production/echo", R"({"a":1})");
    EXPECT_EQ(lost.status, 503) << lost.body;
    const auto body = boost::json::parse(lost.body).as_object();
    EXPECT_EQ(body.at("error").as_string(), "configuration store unavailable, try again later")
        << lost.body;
    EXPECT_EQ(body.at("uri").as_string(), "/" + organization + "/production/echo");
    // The environment's MCP endpoint lists its tools from the same store and says no more.
    const auto tools = corvane::testing::http_request(
        8081, "POST", "/" + organization + "/production/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const auto reply = boost::json::parse(tools.body).as_object();
    EXPECT_EQ(std::string(reply.at("error").at("message").as_string()),
              "failed to load configs: configuration store unavailable, try again later")
        << tools.body;
    // These are the details a database error could show: the role, the address and the port. The
    // port is the relay's, since that is the one the node was given.
    for (const std::string& secret : {role, std::to_string(relay.port()), std::string("127.0.0.1")}) {
      EXPECT_EQ(lost.body.find(secret), std::string::npos) << secret << ": " << lost.body;
      EXPECT_EQ(tools.body.find(secret), std::string::npos) << secret << ": " << tools.body;
    }
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
  const std::string log = node.out() + node.err();
  const auto logged = log.find("\"configuration store unavailable\"");
  ASSERT_NE(logged, std::string::npos) << log;
  // The search starts at the message found above, so the port must come after it and not just
  // somewhere earlier in the start-up output.
  EXPECT_NE(log.find(std::to_string(relay.port()), logged), std::string::npos)
      << "the database's text is in the log";
}

// control_plane() is not called: the node is expected to end on its settings alone, before it
// needs a table.
TEST_F(ManagedNode, BundleWithoutPortStopsBeforeServing) {
  LogStore store;
  const auto sealed = bundle(false);
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(sealed, store), in_dir());
  // No signal is sent, so the exit code 1 is the node's own decision.
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 1);
  const auto output = node.out() + node.err();
  EXPECT_NE(output.find("db_port"), std::string::npos) << output;
  // Status 0 means that nobody answered. The port lock is still held here, so no other test's node
  // can be the one answering on 8081.
  EXPECT_EQ(corvane::testing::http_request(8081, "GET", "/livez").status, 0);
}

// A plain TEST without the fixture: it parses JSON in memory and needs neither PostgreSQL nor a
// node.
TEST(ControlPlaneMembers, PortMustBeAPortNumber) {
  // An empty optional means the member must be refused. 0 and 65535 are the ends of the accepted
  // range; a string, a fraction and null are refused as well, and the empty text leaves db_port
  // out altogether.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {R"("db_port":5432)", 5432},  {R"("db_port":0)", 0},       {R"("db_port":65535)", 65535},
      {R"("db_port":70000)", {}},   {R"("db_port":-1)", {}},     {R"("db_port":"5432")", {}},
      {R"("db_port":5432.5)", {}},  {R"("db_port":null)", {}},   {"", {}},
  };
  for (const auto& [member, port] : cases) {
    std::string text = R"({"db_host":"h","db_user":"u","db_pass":"p")";
    if (!member.empty()) text += "," + member;
    text += "}";
    const auto read = program::control_plane_members(boost::json::parse(text));
    // Fatal, because the branches below read the value or the error, and each exists only when the
    // outcome matches the case.
    ASSERT_EQ(read.has_value(), port.has_value()) << text;
    if (port) {
      EXPECT_EQ(read->port, *port);
    } else {
      EXPECT_NE(read.error().find("db_port"), std::string::npos) << read.error();
    }
  }
  // A valid port is not enough: db_host is a number here, and the user and password are absent.
  EXPECT_FALSE(program::control_plane_members(boost::json::parse(R"({"db_host":1,"db_port":1})")));
}

}  // namespace
}  // namespace corvane::managed_mode
