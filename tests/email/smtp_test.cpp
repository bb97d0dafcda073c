// SMTP transport and pool: the endpoint table and pool key, then delivery against the aiosmtpd
// peer (STARTTLS, implicit TLS, AUTH, refusals, reuse after NOOP, the idle bound, a managed
// node's egress policy) and scripted loopback servers for what the peer cannot show (an untrusted
// certificate, an endless reply line, a plain peer off this machine).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/egress.hpp"
#include "core/join_all.hpp"
#include "core/uuid.hpp"
#include "email/smtp_client.hpp"
#include "email/smtp_pool.hpp"
#include "smtp_peer.hpp"
#include "support/loopback_listener.hpp"
#include "support/peak_memory.hpp"
#include "support/tls_front.hpp"
#include "support/egress_policy_scope.hpp"

namespace corvane::email {
namespace {

using testing::runtime;
using testing::unique_address;
namespace asio = boost::asio;

// Waits on the shared test runtime until the send has ended. send_smtp_message reads the envelope
// and the bytes by reference, so the temporaries a test passes here stay alive for the whole send.
std::expected<void, std::string> send(SmtpPool& pool, const Envelope& envelope,
                                      std::string_view bytes) {
  return core::block_on(runtime(), send_smtp_message(pool, envelope, bytes));
}

// Builds the smallest message the tests need: three headers, the blank line, then the body exactly
// as given. The body gets no line end of its own here, which the dot-stuffing test relies on.
std::string message_to(const std::string& to, std::string_view body = "Hello there.\r\n") {
  return "From: sender@corvane.test\r\nTo: " + to + "\r\nSubject: test\r\n\r\n" + std::string(body);
}

// Folds a result into one string, so that a table can hold success and error texts in the same
// column and one comparison covers both.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

// Pins how tls and port decide together. With tls false the mode is Plain on every listed port.
// Otherwise 465 means implicit TLS, and 25 stays plain unless tls is true. The other rows use
// STARTTLS. Without a port, tls false gives 25 and the rest 587.
TEST(SmtpEndpoint, TransportTable) {
  struct Case {
    std::optional<bool> tls;
    std::optional<std::uint16_t> port;
    TlsMode mode;
    std::uint16_t effective;
  };
  const Case cases[] = {
      {false, std::nullopt, TlsMode::Plain, 25},      {false, 465, TlsMode::Plain, 465},
      {false, 587, TlsMode::Plain, 587},              {std::nullopt, 465, TlsMode::ImplicitTls, 465},
      {true, 465, TlsMode::ImplicitTls, 465},         {std::nullopt, 25, TlsMode::Plain, 25},
      {true, 25, TlsMode::StartTls, 25},              {std::nullopt, std::nullopt, TlsMode::StartTls, 587},
      {true, std::nullopt, TlsMode::StartTls, 587},   {std::nullopt, 2525, TlsMode::StartTls, 2525},
  };
  for (const auto& c : cases) {
    config::EmailSmtp s;
    s.server = "mail.test";
    s.tls = c.tls;
    s.port = c.port;
    const auto e = smtp_endpoint(s);
    // A row without a port shows as 0 in a failure message.
    EXPECT_EQ(e.security, c.mode) << c.port.value_or(0);
    EXPECT_EQ(e.port, c.effective) << c.port.value_or(0);
    EXPECT_EQ(e.host, "mail.test");
  }
}

// The key is made from the settings as written, not from the endpoint they resolve to: server,
// port, tls, user and a hash of the password, joined by bars. An unset port is written as 0 and an
// unset tls as "unset".
TEST(SmtpPoolKey, HashesThePasswordAndTellsSettingsApart) {
  config::EmailSmtp s;
  s.server = "mail.test";
  s.user = "u";
  // SipHash-1-3, zero keys, over the password and 0xFF.
  EXPECT_EQ(smtp_pool_key(s), "mail.test|0|unset|u|30406ea523c53def");
  s.pass = "secret";
  EXPECT_EQ(smtp_pool_key(s), "mail.test|0|unset|u|bc4be6b52c87eddd");
  // The key must not carry the password in readable form.
  EXPECT_EQ(smtp_pool_key(s).find("secret"), std::string::npos);
  // Same endpoint, different settings: different pools.
  auto with_port = s;
  with_port.port = 587;
  // Both settings resolve to port 587, one by default and one by name, yet their keys differ: the
  // port field is 0 in the first and 587 in the second.
  EXPECT_EQ(smtp_endpoint(s).port, smtp_endpoint(with_port).port);
  EXPECT_NE(smtp_pool_key(s), smtp_pool_key(with_port));
  auto with_tls = s;
  with_tls.tls = true;
  auto without_tls = s;
  without_tls.tls = false;
  EXPECT_NE(smtp_pool_key(with_tls), smtp_pool_key(s));
  EXPECT_NE(smtp_pool_key(with_tls), smtp_pool_key(without_tls));
  // The registry finds a pool by key and owner: the same pair gives the same pool object, even
  // when the two endpoints were built from different settings.
  EXPECT_EQ(get_smtp_pool(smtp_endpoint(s), smtp_pool_key(s), Owner::node()).get(),
            get_smtp_pool(smtp_endpoint(with_port), smtp_pool_key(s), Owner::node()).get());
  // Neither user nor password set means no credentials at all, so the client has nothing to log in
  // with.
  EXPECT_FALSE(smtp_credentials(smtp_endpoint(config::EmailSmtp{})));
  config::EmailSmtp only_pass;
  only_pass.pass = "p";
  // A password alone is enough to make credentials; the missing user then becomes an empty name.
  EXPECT_EQ(smtp_credentials(smtp_endpoint(only_pass))->first, "");
}

// Sends one message over each transport and asks the peer which listener took it. The listener's
// name in the delivered record shows that the intended road was used, which a plain "ok" could
// not.
TEST(SmtpDelivery, StartTlsImplicitTlsAndPlain) {
  REQUIRE_SMTP_PEER(peer);
  struct Case {
    const char* why;
    config::EmailSmtp smtp;
    const char* listener;
  };
  std::vector<Case> cases{
      {"tls absent: STARTTLS, then AUTH", peer.smtp(peer.starttls), "starttls"},
      {"tls false: plain, AUTH to a loopback peer", peer.smtp(peer.plain, false), "plain"},
      {"no login: no AUTH", peer.smtp(peer.plain, false, false), "plain"},
  };
  if (peer.implicit_host) {
    // No tls setting is given: port 465 alone selects implicit TLS. The host is replaced because
    // this listener has an address of its own, taken from the environment.
    auto implicit = peer.smtp(465);
    implicit.server = *peer.implicit_host;
    cases.push_back({"port 465: implicit TLS", implicit, "implicit"});
  } else if (corvane::testing::test_services_required()) {
    // A non-fatal failure, so the other transports are still tested. Where the services are not
    // required, the implicit case is simply left out.
    ADD_FAILURE() << "no implicit-TLS listener: smtp.sh needs root to bind port 465";
  }
  for (const auto& c : cases) {
    // Each case has a pool of its own, so no connection from an earlier case can be used for this
    // one.
    SmtpPool pool(smtp_endpoint(c.smtp));
    // The address doubles as the token by which the message is found again, so messages of other
    // tests in the same directory do not count.
    const auto to = unique_address("delivery");
    auto sent = send(pool, Envelope{"sender@corvane.test", {to}}, message_to(to));
    ASSERT_EQ(outcome(sent), "ok") << c.why;
    auto got = peer.delivered(to);
    ASSERT_EQ(got.size(), 1u) << c.why;
    EXPECT_EQ(got[0].at("listener").as_string(), c.listener) << c.why;
    EXPECT_EQ(got[0].at("mail_from").as_string(), "sender@corvane.test");
  }
}

// Each case fails at a different stage: login, the STARTTLS offer, the choice of a mechanism, the
// handshake. Besides the exact error text, nothing may be delivered and the connection may not go
// back to the pool.
TEST(SmtpDelivery, Refusals) {
  REQUIRE_SMTP_PEER(peer);
  // Only the password differs from a working setup, so the refusal can come from nothing but the
  // login.
  auto wrong = peer.smtp(peer.starttls);
  wrong.pass = "not-the-password";
  auto cram = peer.smtp(peer.cram, false);
  struct Case {
    const char* why;
    config::EmailSmtp smtp;
    std::string error;
  };
  // The second row leaves tls unset on a port that is neither 25 nor 465. That asks for STARTTLS,
  // and a server that does not offer it fails the send instead of being used in plain text.
  const Case cases[] = {
      {"wrong password", wrong,
       "smtp auth failed: permanent error (535): 5.7.8 Authentication credentials invalid"},
      {"no STARTTLS offered", peer.smtp(peer.plain),
       "client error: STARTTLS is not supported on this server"},
      {"only CRAM-MD5 offered", cram,
       "smtp auth failed: client error: No compatible authentication mechanism was found"},
      // The peer ends the connection when the handshake finds no suite it shares.
      {"STARTTLS to TLS 1.2 with AES128-SHA only", peer.smtp(peer.weak),
       "TLS error: stream truncated"},
  };
  for (const auto& c : cases) {
    SmtpPool pool(smtp_endpoint(c.smtp));
    const auto to = unique_address("refused");
    EXPECT_EQ(outcome(send(pool, Envelope{"sender@corvane.test", {to}}, message_to(to))), c.error)
        << c.why;
    EXPECT_TRUE(peer.delivered(to).empty()) << c.why;
    // A connection whose send failed is in an unknown state; kept idle, it would be handed to the
    // next message.
    EXPECT_EQ(pool.idle_count(), 0u) << c.why;
  }
}

// Covers what depends on the content: a refused recipient, lines that begin with a dot, and
// non-ASCII addresses and bodies against servers that do and do not announce the extensions for
// them.
TEST(SmtpDelivery, RecipientsEncodingsAndDotStuffing) {
  REQUIRE_SMTP_PEER(peer);
  SmtpPool pool(smtp_endpoint(peer.smtp(peer.starttls)));
  // A refused recipient fails the send; the connection is not kept.
  const auto rejected = "reject-" + unique_address("rcpt");
  EXPECT_EQ(outcome(send(pool, Envelope{"sender@corvane.test", {rejected}}, message_to(rejected))),
            "permanent error (550): 5.1.1 mailbox unavailable");
  EXPECT_EQ(pool.idle_count(), 0u);

  // Lines that begin with a dot arrive as written.
  const auto to = unique_address("dots");
  // The first line is a lone dot, which would end the message on the wire if it were not doubled.
  // The last line has no line end, so the end-of-data mark needs one put before it.
  const std::string body = ".\r\n..two\r\n.end\r\nlast";
  ASSERT_EQ(outcome(send(pool, Envelope{"sender@corvane.test", {to}}, message_to(to, body))), "ok");
  auto got = peer.delivered(to);
  ASSERT_EQ(got.size(), 1u);
  // The match starts at the blank line after the headers, so it covers the whole body: every dot
  // as written and nothing lost. The only addition is the line end after "last".
  EXPECT_TRUE(std::string_view(got[0].at("data").as_string()).ends_with("\r\n\r\n" + body + "\r\n"))
      << got[0].at("data").as_string();

  // A non-ASCII address needs SMTPUTF8.
  const auto utf8 = "zoë-" + unique_address("utf8");
  ASSERT_EQ(outcome(send(pool, Envelope{"sender@corvane.test", {utf8}}, message_to(utf8))), "ok");
  // The array is copied out, since the vector that delivered returns is gone at the end of this
  // statement and a reference into it would dangle.
  auto options = peer.delivered("zoë-")[0].at("mail_options").as_array();
  EXPECT_NE(std::find(options.begin(), options.end(), boost::json::value("SMTPUTF8")), options.end());

  // A listener that offers neither SMTPUTF8 nor 8BITMIME. The client has to notice this from the
  // server's greeting exchange and fail the send itself.
  SmtpPool legacy(smtp_endpoint(peer.smtp(peer.legacy)));
  EXPECT_EQ(outcome(send(legacy, Envelope{"sender@corvane.test", {utf8}}, message_to(utf8))),
            "client error: Envelope contains non-ascii chars but server does not support SMTPUTF8");
  const auto ascii = unique_address("8bit");
  // The recipient is plain ASCII here, so only the body can cause the refusal, and the error names
  // the other extension.
  EXPECT_EQ(outcome(send(legacy, Envelope{"sender@corvane.test", {ascii}}, message_to(ascii, "Grüße\r\n"))),
            "client error: Message contains non-ascii chars but server does not support 8BITMIME");
  EXPECT_EQ(legacy.idle_count(), 0u);
}

// Two sends in a row must share one connection. The pool's counters say so from the client's side,
// the peer's port and NOOP count from the server's.
TEST(SmtpPooling, SecondSendReusesTheConnectionAfterNoop) {
  REQUIRE_SMTP_PEER(peer);
  SmtpPool pool(smtp_endpoint(peer.smtp(peer.starttls)));
  const auto first = unique_address("reuse");
  const auto second = unique_address("reuse");
  ASSERT_EQ(outcome(send(pool, Envelope{"s@corvane.test", {first}}, message_to(first))), "ok");
  ASSERT_EQ(outcome(send(pool, Envelope{"s@corvane.test", {second}}, message_to(second))), "ok");
  EXPECT_EQ(pool.opened(), 1u);
  EXPECT_EQ(pool.reused(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  auto a = peer.delivered(first);
  auto b = peer.delivered(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The same client port on both records means the same TCP connection.
  EXPECT_EQ(a[0].at("peer_port"), b[0].at("peer_port"));
  EXPECT_EQ(a[0].at("noops_before").as_int64(), 0);
  // One NOOP came before the second message: the pool tests an idle connection before it reuses
  // it. The first message went over a fresh connection, which needs no such test.
  EXPECT_EQ(b[0].at("noops_before").as_int64(), 1);

  // A connection idle past the limit is closed and a new one opened.
  SmtpPool stale(smtp_endpoint(peer.smtp(peer.starttls)), SmtpPoolSettings{16, std::chrono::seconds(0)});
  // The two addresses are used again, so a search for either would now find two messages; the
  // records above were read before this point. With a limit of zero seconds, the first connection
  // is already too old when the second send asks for one.
  ASSERT_EQ(outcome(send(stale, Envelope{"s@corvane.test", {first}}, message_to(first))), "ok");
  ASSERT_EQ(outcome(send(stale, Envelope{"s@corvane.test", {second}}, message_to(second))), "ok");
  EXPECT_EQ(stale.opened(), 2u);
  EXPECT_EQ(stale.reused(), 0u);
}

// Twenty sends at once find no idle connection, so each opens its own. When they end the pool
// keeps 16 and closes the other four.
TEST(SmtpPooling, SimultaneousSendsOpenTheirOwnAndSixteenStayIdle) {
  REQUIRE_SMTP_PEER(peer);
  SmtpPool pool(smtp_endpoint(peer.smtp(peer.plain, false)));
  std::vector<std::string> recipients;
  for (int i = 0; i < 20; ++i) recipients.push_back(unique_address("burst"));
  // The coroutine uses the pool and the recipients through the lambda's references, so all of
  // them, and the lambda itself, must outlive it. They do, because block_on returns only when it
  // has ended.
  auto all = [&]() -> asio::awaitable<std::vector<std::expected<void, std::string>>> {
    std::vector<asio::awaitable<std::expected<void, std::string>>> sends;
    // The sends read their envelopes and bodies by reference until they end.
    std::vector<std::string> bodies;
    std::vector<Envelope> envelopes;
    for (const auto& to : recipients) {
      bodies.push_back(message_to(to));
      envelopes.push_back(Envelope{"s@corvane.test", {to}});
    }
    // A second loop, run only after both vectors are full. A push_back can move the elements to
    // new storage, which would leave sends created earlier with references to the old one.
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      // An awaitable does not run until it is awaited or spawned, so this only prepares the sends;
      // join_all is what starts them together.
      sends.push_back(send_smtp_message(pool, envelopes[i], bodies[i]));
    }
    auto executor = co_await asio::this_coro::executor;
    auto joined = core::join_all<std::expected<void, std::string>>(executor, std::move(sends));
    auto done = co_await std::move(joined);
    co_return std::move(done.results);
  };
  auto results = core::block_on(runtime(), all());
  for (const auto& r : results) EXPECT_EQ(outcome(r), "ok");
  EXPECT_EQ(pool.opened(), 20u);
  EXPECT_EQ(pool.idle_count(), 16u);
}

// The registry keeps a pool per owner and setting and an owner's idle connections within its
// share (the others are closed after their message); every use of it closes the connections idle
// past the limit and lets go of the pools left with nothing, and the places come back.
TEST(SmtpRegistry, EachOwnersPoolsWithinItsShareAndSwept) {
  REQUIRE_SMTP_PEER(peer);
  const auto endpoint = smtp_endpoint(peer.smtp(peer.plain, false));
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  // The registry lives as long as the process, so a fresh id keeps these pools apart from those of
  // other tests.
  const std::string key = "registry-" + to_string(new_uuid_v4());
  // The same key under two owners gives two pools: connections are not shared across
  // organizations.
  EXPECT_NE(get_smtp_pool(endpoint, key, a).get(), get_smtp_pool(endpoint, key, b).get());
  const auto to = unique_address("registry");
  auto send_as = [&](const Owner& owner, const std::string& pool_key) {
    // The local pointer keeps the pool alive during the send, whatever the registry lets go of
    // meanwhile.
    auto pool = get_smtp_pool(endpoint, pool_key, owner);
    return outcome(send(*pool, Envelope{"s@corvane.test", {to}}, message_to(to)));
  };
  // Every turn uses a new key and so a new pool, each with a single connection. The limit reached
  // here is therefore the owner's across all its pools, not that of one pool: eight connections
  // more than the share were opened.
  for (std::size_t i = 0; i < kSmtpIdlePerOwner + 8; ++i) {
    ASSERT_EQ(send_as(a, key + "-" + std::to_string(i)), "ok") << i;
  }
  EXPECT_EQ(smtp_idle_connections(a), kSmtpIdlePerOwner);
  ASSERT_EQ(send_as(b, key), "ok");
  EXPECT_EQ(smtp_idle_connections(b), 1u) << "A's full share leaves B its own";

  // Passes a time 61 seconds ahead instead of waiting, so that every idle connection counts as
  // past the limit.
  sweep_smtp_pools(std::chrono::steady_clock::now() + std::chrono::seconds(61));
  EXPECT_EQ(smtp_idle_connections(a), 0u);
  EXPECT_EQ(smtp_idle_connections(b), 0u);
  // B's pool had opened one connection, so a count of zero shows that the lookup made a new pool.
  EXPECT_EQ(get_smtp_pool(endpoint, key, b)->opened(), 0u) << "the swept pool was let go";
}

using corvane::testing::ManagedEgress;

// A run's SMTP connection goes only to addresses the egress policy lets it reach: the loopback
// peer is refused before anything is sent, unless the operator allows its port.
TEST(SmtpDelivery, ARunReachesOnlyWhatTheEgressPolicyAllows) {
  REQUIRE_SMTP_PEER(peer);
  // Builds the whole expected error, since the text has to tell an operator the address, the port,
  // the reason and the setting that changes it.
  auto refusal = [](int port) {
    const std::string p = std::to_string(port);
    return "smtp connect to 127.0.0.1:" + p + " failed: refused to connect to 127.0.0.1 port " +
           p + ": a loopback address, which a run on this node may not reach (CORVANE__EGRESS)";
  };
  struct Case {
    config::EmailSmtp smtp;
    std::string allow;
    std::string outcome;
  };
  // An entry with a port opens that port alone: with the STARTTLS port allowed, the plain port at
  // the same address is still refused. The bare address in the last row opens it for whatever port
  // is used.
  const Case cases[] = {
      {peer.smtp(peer.plain, false), "", refusal(peer.plain)},
      {peer.smtp(peer.starttls), "10.20.0.0/16", refusal(peer.starttls)},
      {peer.smtp(peer.plain, false), "127.0.0.1:" + std::to_string(peer.starttls),
       refusal(peer.plain)},
      {peer.smtp(peer.plain, false), "127.0.0.1:" + std::to_string(peer.plain), "ok"},
      // A network opens no address of the node itself; the address named one by one does.
      {peer.smtp(peer.starttls), "127.0.0.0/8", refusal(peer.starttls)},
      {peer.smtp(peer.starttls), "127.0.0.1", "ok"},
  };
  for (const auto& c : cases) {
    // Declared before the pool, so the policy is in force when the connection is made and is
    // lifted only after the pool is gone.
    ManagedEgress egress(c.allow);
    SmtpPool pool(smtp_endpoint(c.smtp));
    const auto to = unique_address("egress");
    EXPECT_EQ(outcome(send(pool, Envelope{"sender@corvane.test", {to}}, message_to(to))),
              c.outcome)
        << c.allow;
    EXPECT_EQ(peer.delivered(to).size(), c.outcome == "ok" ? 1u : 0u) << c.allow;
  }
}

// A loopback server that runs `script` on each accepted connection (blocking socket).
class ScriptedServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns;
  // until the accept the connection waits in the queue.
  explicit ScriptedServer(std::function<void(int)> script, in_addr_t address = htonl(INADDR_LOOPBACK))
      : script_(std::move(script)) {
    fd_ = corvane::testing::listen_tcp(port_, address);
    // Serves one connection and then ends. The poll gives up after ten seconds, so a test whose
    // client never connects does not hang in the destructor's join.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script_(c);
      ::close(c);
    });
  }
  // Joins first, because the thread still uses the listening socket until its accept is over.
  ~ScriptedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the test process.
  static void say(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads one byte at a time so that nothing after the line feed is taken. After STARTTLS the next
  // bytes belong to the TLS handshake and must still be in the socket. When the client closes, the
  // part read so far is returned, perhaps empty.
  static std::string line(int fd) {
    std::string out;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One message through a pool that ends with the call, so no connection outlives it.
std::expected<void, std::string> send_to(const config::EmailSmtp& smtp) {
  SmtpPool pool(smtp_endpoint(smtp));
  return send(pool, Envelope{"s@corvane.test", {"r@corvane.test"}}, message_to("r@corvane.test"));
}

// A reply without an end: a greeting line that never ends, and a multi-line greeting whose lines
// never stop. The server goes on sending (up to 64 MiB) while the client reads; the client fails
// the send at the bound, 4,096 bytes a line or 256 lines a reply, and closes the connection long
// before the 64 MiB have gone, its peak memory less than 100 MB higher.
TEST(SmtpScripted, EndlessRepliesAreRefusedAtTheirBound) {
  struct Case {
    std::string start, endless, outcome;
  };
  // The first row never sends a line feed and runs into the bound on a line's length. The second
  // sends short, complete lines that each announce another one, and runs into the bound on their
  // number.
  const Case cases[] = {
      {"220-", std::string(65'536, 'x'), "response error: reply line longer than 4096 bytes"},
      {"", "220-mail.example\r\n", "response error: reply longer than 256 lines"},
  };
  constexpr std::size_t kMost = 64u << 20;
  // A process's peak never falls, so the difference from here bounds what both cases added
  // together.
  const long peak_before = corvane::testing::own_peak_memory_kb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::size_t sent = 0;
    {
      ScriptedServer server([&](int fd) {
        ScriptedServer::say(fd, c.start);
        // Ends when the client closes the connection and send fails, or at the 64 MiB that a
        // client without a bound would let through.
        while (sent < kMost && ::send(fd, c.endless.data(), c.endless.size(), MSG_NOSIGNAL) > 0) {
          sent += c.endless.size();
        }
      });
      config::EmailSmtp smtp;
      smtp.server = "127.0.0.1";
      smtp.port = server.port();
      smtp.tls = false;
      EXPECT_EQ(outcome(send_to(smtp)), c.outcome);
    }
    // Read outside the block on purpose: the server's destructor has joined its thread, so the
    // count is final.
    EXPECT_LT(sent, kMost);
  }
  const long growth_kb = corvane::testing::own_peak_memory_kb() - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

TEST(SmtpScripted, UntrustedCertificateFailsStartTls) {
  // OpenSSL writes to the socket with no means to suppress the signal, and the client may already
  // have closed after rejecting the certificate. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  // Certificates of a CA this process does not trust.
  auto dir = std::filesystem::temp_directory_path() / ("cx-smtp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(corvane::testing::make_test_certificates(dir));
  // Speaks just enough SMTP in plain text to reach the handshake, then runs the TLS server side on
  // the same socket.
  ScriptedServer server([&](int fd) {
    ScriptedServer::say(fd, "220 fake\r\n");
    ScriptedServer::line(fd);  // EHLO
    ScriptedServer::say(fd, "250-fake\r\n250 STARTTLS\r\n");
    ScriptedServer::line(fd);  // STARTTLS
    ScriptedServer::say(fd, "220 go ahead\r\n");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, (dir / "server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The result is not looked at, because the handshake is meant to fail and the test judges the
    // client's error.
    SSL_accept(ssl);
    // SSL_set_fd leaves the descriptor open when the SSL object is freed; ScriptedServer closes it
    // after the script.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  config::EmailSmtp smtp;
  smtp.server = "127.0.0.1";
  smtp.port = server.port();
  auto result = send_to(smtp);
  // Before the assertions, so the directory is removed even when one of them leaves the test.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("TLS error: ")) << result.error();
  EXPECT_NE(result.error().find("certificate verify failed"), std::string::npos) << result.error();
}

// A local address other than loopback, when the machine has one.
std::optional<in_addr> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

// The server offers AUTH, so only the client's own rule can hold the password back. The plain
// loopback peer in StartTlsImplicitTlsAndPlain does get the login; the address is what makes the
// difference.
TEST(SmtpScripted, CredentialsNeverGoOverPlainTextToAnotherMachine) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address other than loopback on this machine";
  std::string seen;
  ScriptedServer server(
      [&](int fd) {
        ScriptedServer::say(fd, "220 fake\r\n");
        ScriptedServer::line(fd);
        ScriptedServer::say(fd, "250-fake\r\n250 AUTH PLAIN LOGIN\r\n");
        // The client's next line after the capabilities, where an AUTH command would appear; empty
        // if the client just closes.
        seen = ScriptedServer::line(fd);
      },
      address->s_addr);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &*address, text, sizeof text);
  config::EmailSmtp smtp;
  smtp.server = text;
  smtp.port = server.port();
  smtp.tls = false;
  smtp.user = "u";
  smtp.pass = "hunter2";
  EXPECT_EQ(outcome(send_to(smtp)),
            "smtp credentials are only sent over TLS: " + std::string(text) + ":" +
                std::to_string(server.port()) +
                " is a plain connection (set tls: true, or use port 465 or 587)");
  EXPECT_EQ(seen.find("AUTH"), std::string::npos) << seen;
}

}  // namespace
}  // namespace corvane::email
