// Load figure of the SMTP pool: N messages from S concurrent senders through one pool to the
// aiosmtpd peer of scripts/services/smtp.sh (STARTTLS and AUTH), beside the same messages each on
// a connection of its own (a pool that keeps nothing idle). Run by scripts/load/email.sh, which
// starts the peer and exports its settings.
//   email_load [messages] [senders]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/block_on.hpp"
#include "core/join_all.hpp"
#include "core/runtime.hpp"
#include "email/smtp_pool.hpp"

namespace {

namespace asio = boost::asio;
using corvane::email::Envelope;
using corvane::email::SmtpPool;

// A missing variable ends the program with status 2, so callers can use the returned string
// without a check; a variable set to an empty value passes through as an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    std::fprintf(stderr, "email_load: %s is not set (run scripts/load/email.sh)\n", name);
    std::exit(2);
  }
  return v;
}

asio::awaitable<int> sender(SmtpPool& pool, int count, int id) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    Envelope envelope{"load@corvane.test", {"s" + std::to_string(id) + "-" + std::to_string(i) + "@corvane.test"}};
    const std::string bytes = "From: load@corvane.test\r\nTo: " + envelope.to[0] +
                              "\r\nSubject: load\r\n\r\nA short message body.\r\n";
    auto op = corvane::email::send_smtp_message(pool, envelope, bytes);
    auto sent = co_await std::move(op);
    if (!sent) {
      // The post-increment makes the test true for the first failure only, so four senders print
      // at most four lines however many sends fail.
      if (failures++ == 0) std::fprintf(stderr, "email_load: %s\n", sent.error().c_str());
    }
  }
  co_return failures;
}

asio::awaitable<int> run_senders(SmtpPool& pool, int messages, int senders) {
  std::vector<asio::awaitable<int>> all;
  for (int s = 0; s < senders; ++s) {
    // The remainder goes to the first senders: 10 messages over 4 senders become 3, 3, 2 and 2.
    // The awaitables are lazy, so no sender runs until they are joined.
    all.push_back(sender(pool, messages / senders + (s < messages % senders ? 1 : 0), s));
  }
  auto executor = co_await asio::this_coro::executor;
  auto joined = corvane::core::join_all<int>(executor, std::move(all));
  auto done = co_await std::move(joined);
  int failures = 0;
  for (int f : done.results) failures += f;
  co_return failures;
}

// The rate is taken over the messages asked for, failed ones included: 1000 messages in 2 s print
// 500.0 whatever the failure count.
void report(const char* label, SmtpPool& pool, int messages, int failures,
            std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::printf("%-26s %6d messages  %8.1f msg/s  opened %5llu  reused %5llu  idle %2zu  failed %d\n",
              label, messages, messages / seconds,
              static_cast<unsigned long long>(pool.opened()),
              static_cast<unsigned long long>(pool.reused()), pool.idle_count(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 4;
  // Set before the runtime exists, since OpenSSL takes its default CA file from this variable and
  // changing the environment is unsafe once other threads may read it.
  setenv("SSL_CERT_FILE", env("CORVANE_TEST_SMTP_CA").c_str(), 1);
  corvane::config::EmailSmtp smtp;
  smtp.server = "127.0.0.1";
  smtp.port = static_cast<std::uint16_t>(std::stoi(env("CORVANE_TEST_SMTP_STARTTLS_PORT")));
  smtp.user = env("CORVANE_TEST_SMTP_USER");
  smtp.pass = env("CORVANE_TEST_SMTP_PASS");
  auto runtime = std::move(*corvane::core::Runtime::create());

  SmtpPool pooled(corvane::email::smtp_endpoint(smtp));
  // The clock starts once the pool object is built, so its construction is not timed.
  auto start = std::chrono::steady_clock::now();
  int failed = corvane::core::block_on(*runtime, run_senders(pooled, messages, senders));
  report("pooled (16 idle, NOOP)", pooled, messages, failed, std::chrono::steady_clock::now() - start);

  // A second pool object, so the opened and reused figures of this phase are read from it and not
  // from the first.
  SmtpPool fresh(corvane::email::smtp_endpoint(smtp), corvane::email::SmtpPoolSettings{0});
  start = std::chrono::steady_clock::now();
  failed = corvane::core::block_on(*runtime, run_senders(fresh, messages, senders));
  report("fresh connection each", fresh, messages, failed, std::chrono::steady_clock::now() - start);
  return 0;
}
