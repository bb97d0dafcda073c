/*
 * Drives the client side of an SMTP session over a plain or TLS socket, written as coroutines that
 * return errors as values. SmtpConnection checks what the server offered in its latest EHLO reply,
 * then works through Impl, where command() pairs one write with one reply and read_line() takes
 * lines from a shared input buffer. The socket starts in `plain` and moves into `tls` at the
 * handshake; reads, writes and closing use whichever holds it. Calls on one connection must run
 * one after another, because they share that buffer and match replies to commands by order alone.
 */
#include "email/smtp_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/system_info.hpp"
#include "core/tls_policy.hpp"
#include "core/unicode_text.hpp"

namespace corvane::email {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Kind = SmtpError::Kind;

SmtpError error(Kind kind, std::string text, int code = 0) { return SmtpError{kind, code, std::move(text)}; }

// The kind follows the reply class: 450 gives Transient, 535 gives Permanent, and an unexpected
// code below 400, such as 250 in answer to DATA, gives Response.
SmtpError reply_error(const SmtpReply& reply) {
  std::string text;
  for (const auto& line : reply.lines) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  const Kind kind = reply.code >= 400 && reply.code < 500 ? Kind::Transient
                    : reply.code >= 500                   ? Kind::Permanent
                                                          : Kind::Response;
  return error(kind, std::move(text), reply.code);
}

// The cast matters where char is signed: byte 0xC3 would be negative there and pass the
// comparison. Empty text counts as ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The process's TLS client settings: peer verification against the default roots (which
// SSL_CERT_FILE and SSL_CERT_DIR may replace), the process's TLS policy. Built on first use.
std::expected<std::shared_ptr<ssl::context>, std::string> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> shared;
  // Held while the context is built, so concurrent first callers build it once and the others wait
  // for the result.
  std::lock_guard lock(mutex);
  if (shared) return shared;
  error_code ec;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds, ec);
  // Each step runs only while `ec` is clear, so the message names the first failure.
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected("cannot set up TLS: " + ec.message());
  if (auto policy = tls::apply_to_context(context->native_handle()); !policy) {
    return std::unexpected("cannot set up TLS: " + policy.error());
  }
  // Stored only when fully set up; after a failure `shared` stays null and the next call tries
  // again.
  shared = std::move(context);
  return shared;
}

// Dot-stuffing: every line that begins with "." gets another; the data ends with CRLF "." CRLF.
std::string stuffed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 64 + 8);
  // The first byte of the text starts a line too, so a leading dot is doubled.
  bool line_start = true;
  for (char c : bytes) {
    if (line_start && c == '.') out += '.';
    out += c;
    // A bare line feed also starts a new line here: "a\n.b" becomes "a\n..b".
    line_start = c == '\n';
  }
  // Text already ending in CRLF gets no second one, since that would add an empty line to the
  // message: "hi" and "hi\r\n" both end up as "hi\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The name sent with EHLO: the host name, or the local address in brackets when the host name is
// not a valid domain.
std::string ehlo_identity(const tcp::socket& socket) {
  const std::string& name = host_name();
  // Only ASCII letters, digits, '-' and '.' pass, up to the 253 characters a DNS name may have. A
  // name such as "my_host" fails on the underscore and the address is used.
  const bool valid =
      !name.empty() && name != "unknown" && name.size() <= 253 &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
      });
  if (valid) return name;
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return "[127.0.0.1]";
  // SMTP tags IPv6 literals, so ::1 is sent as "[IPv6:::1]" while IPv4 stands alone in its
  // brackets.
  if (local.address().is_v6()) return "[IPv6:" + local.address().to_string() + "]";
  return "[" + local.address().to_string() + "]";
}

}  // namespace

// The code is printed only for Transient and Permanent; for the other kinds the text alone carries
// the detail.
std::string SmtpError::describe() const {
  switch (kind) {
    case Kind::Network: return "network error: " + text;
    case Kind::Tls: return "TLS error: " + text;
    case Kind::Transient: return fmt::format("transient error ({}): {}", code, text);
    case Kind::Permanent: return fmt::format("permanent error ({}): {}", code, text);
    case Kind::Response: return "response error: " + text;
    case Kind::Client: return "client error: " + text;
  }
  return text;
}

std::string SmtpReply::describe() const {
  std::string out = std::to_string(code);
  for (const auto& line : lines) out += " " + line;
  return out;
}

struct SmtpConnection::Impl {
  explicit Impl(tcp::socket s) : plain(std::move(s)) {}

  // Holds the socket until handshake() moves it into `tls`. socket() dereferences this whenever
  // `tls` is null, so one of the two must be set.
  std::optional<tcp::socket> plain;
  // Declared before `tls` so that it is destroyed after the stream built on it.
  std::shared_ptr<ssl::context> context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::string identity;
  // Bytes received but not yet taken as lines. One read may bring several lines or part of one,
  // and the rest waits here for the next read_line().
  std::string input;
  // Upper-case first words of the latest EHLO reply; the capability checks look names up in this
  // spelling.
  std::set<std::string> keywords;
  std::set<std::string> mechanisms;
  // Never cleared once set. The capability checks that fail before a command is sent leave it
  // false, so the session can go on after them.
  bool broken = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // Failures land in `ec` instead of being thrown, so the caller's `ec` and buffer must live until
  // the awaitable finishes.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, error_code& ec) {
    if (tls) co_return co_await tls->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await plain->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Sends all of `data` or fails. It is only a view, so the caller must keep the bytes alive until
  // the awaitable finishes.
  asio::awaitable<std::expected<void, SmtpError>> write(std::string_view data) {
    error_code ec;
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(*plain, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      broken = true;
      co_return std::unexpected(error(Kind::Network, ec.message()));
    }
    co_return std::expected<void, SmtpError>{};
  }

  // One line without its line end; a line longer than the bound breaks the session.
  asio::awaitable<std::expected<std::string, SmtpError>> read_line() {
    char chunk[4096];
    while (true) {
      // Buffered bytes come first: with a whole line already waiting, another read could hang for
      // data the server has no reason to send.
      const auto lf = input.find('\n');
      if (lf != std::string::npos) {
        std::string line = input.substr(0, lf);
        input.erase(0, lf + 1);
        if (line.ends_with('\r')) line.pop_back();
        if (line.size() > kMaxReplyLine) break;
        co_return line;
      }
      // Bounds a line whose end has not come yet. The extra byte leaves room for the carriage
      // return: 4097 buffered bytes may still be a legal line, 4098 without a line feed cannot.
      if (input.size() > kMaxReplyLine + 1) break;
      error_code ec;
      auto read = read_some(asio::buffer(chunk), ec);
      const std::size_t n = co_await std::move(read);
      if (ec) {
        broken = true;
        // stream_truncated means the peer dropped the connection without a TLS closing message; it
        // is reported like an ordinary close.
        const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        co_return std::unexpected(
            error(Kind::Network, closed ? "the server closed the connection" : ec.message()));
      }
      input.append(chunk, n);
    }
    broken = true;
    co_return std::unexpected(
        error(Kind::Response, fmt::format("reply line longer than {} bytes", kMaxReplyLine)));
  }

  // Collects lines until one without '-' after its code: "250-SIZE" continues, "250 OK" ends the
  // reply, and a bare "250" ends it with an empty text.
  asio::awaitable<std::expected<SmtpReply, SmtpError>> read_reply() {
    SmtpReply reply;
    while (true) {
      auto next = read_line();
      auto line = co_await std::move(next);
      if (!line) co_return std::unexpected(std::move(line.error()));
      // This check also guarantees that std::stoi below gets three digits and cannot throw.
      const bool digits = line->size() >= 3 && std::all_of(line->begin(), line->begin() + 3, [](char c) {
                            return c >= '0' && c <= '9';
                          });
      const char separator = line->size() > 3 ? (*line)[3] : ' ';
      if (!digits || (separator != ' ' && separator != '-')) {
        broken = true;
        co_return std::unexpected(error(Kind::Response, "malformed reply: " + line->substr(0, 80)));
      }
      const int code = std::stoi(line->substr(0, 3));
      // A code of 0 means no line has been accepted yet, so the first line sets the code that the
      // later ones must repeat.
      if (reply.code != 0 && code != reply.code) {
        broken = true;
        co_return std::unexpected(error(Kind::Response, "reply lines with different codes"));
      }
      reply.code = code;
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      if (separator == ' ') break;
      // Tested after the final-line check, so a reply of exactly 256 lines passes, while a 256th
      // line that announces more fails.
      if (reply.lines.size() >= kMaxReplyLines) {
        broken = true;
        co_return std::unexpected(
            error(Kind::Response, fmt::format("reply longer than {} lines", kMaxReplyLines)));
      }
    }
    co_return reply;
  }

  // Sends a command and reads its reply; a reply outside `accept` fails (and breaks the session).
  asio::awaitable<std::expected<SmtpReply, SmtpError>> command(std::string line, int accept_class) {
    // `line` is a by-value parameter, so it lives in the coroutine frame for as long as write()
    // views it.
    line += "\r\n";
    auto sending = write(line);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    auto reading = read_reply();
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply;
    // Integer division leaves the first digit: 250 gives class 2 and 354 gives class 3.
    if (reply->code / 100 != accept_class) {
      broken = true;
      co_return std::unexpected(reply_error(*reply));
    }
    co_return reply;
  }

  // The server speaks first, so its greeting is read before EHLO is sent. `identity` must be set
  // by then.
  asio::awaitable<std::expected<void, SmtpError>> greeting_and_ehlo() {
    auto reading = read_reply();
    auto greeting = co_await std::move(reading);
    if (!greeting) co_return std::unexpected(std::move(greeting.error()));
    if (greeting->code != 220) {
      broken = true;
      co_return std::unexpected(reply_error(*greeting));
    }
    auto hello = ehlo();
    co_return co_await std::move(hello);
  }

  asio::awaitable<std::expected<void, SmtpError>> ehlo() {
    auto sending = command("EHLO " + identity, 2);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // What was offered before must not survive: after STARTTLS only the reply received over TLS
    // counts.
    keywords.clear();
    mechanisms.clear();
    for (std::size_t i = 1; i < reply->lines.size(); ++i) {
      std::string line = text::ascii_upper(reply->lines[i]);
      // "AUTH PLAIN LOGIN", and the old form "AUTH=PLAIN LOGIN"
      if (line.starts_with("AUTH=")) line[4] = ' ';
      const auto blank = line.find(' ');
      const std::string keyword = line.substr(0, blank);
      keywords.insert(keyword);
      if (keyword == "AUTH" && blank != std::string::npos) {
        std::size_t at = blank + 1;
        // Repeated blanks yield no empty names. Both AUTH forms feed the same set, so a server
        // that sends both gives each mechanism once.
        while (at < line.size()) {
          auto next = line.find(' ', at);
          if (next == std::string::npos) next = line.size();
          if (next > at) mechanisms.insert(line.substr(at, next - at));
          at = next + 1;
        }
      }
    }
    co_return std::expected<void, SmtpError>{};
  }

  asio::awaitable<std::expected<void, SmtpError>> handshake(const std::string& host) {
    auto context_or = client_context();
    if (!context_or) co_return std::unexpected(error(Kind::Tls, context_or.error()));
    context = std::move(*context_or);
    // The stream takes over the connected socket; clearing `plain` afterwards leaves `tls` as its
    // only holder.
    tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*plain), *context);
    plain.reset();
    error_code not_an_address;
    // Only the error matters here: it is set when `host` is not a literal IP address, that is,
    // when it is a name.
    asio::ip::make_address(host, not_an_address);
    // Server name indication only for names; the certificate is checked for names and addresses.
    if (not_an_address && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
      broken = true;
      co_return std::unexpected(error(Kind::Tls, "cannot set the server name"));
    }
    error_code ec;
    // Must be in place before the handshake, as the certificate is checked during it. An error
    // here skips the handshake and is reported below.
    tls->set_verify_callback(ssl::host_name_verification(host), ec);
    if (!ec) {
      co_await tls->async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      broken = true;
      co_return std::unexpected(error(Kind::Tls, ec.message()));
    }
    co_return std::expected<void, SmtpError>{};
  }

  // Each round sends `line` and reads one reply: 2xx ends in success, 334 asks for another answer,
  // anything else breaks the session. PLAIN carries the credentials in the first line, LOGIN gives
  // them one per prompt.
  asio::awaitable<std::expected<void, SmtpError>> authenticate(const std::string& user,
                                                               const std::string& pass) {
    std::string mechanism;
    if (mechanisms.contains("PLAIN")) mechanism = "PLAIN";
    else if (mechanisms.contains("LOGIN")) mechanism = "LOGIN";
    else co_return std::unexpected(error(Kind::Client, "No compatible authentication mechanism was found"));
    // PLAIN joins an empty authorization identity, the user and the password with NUL bytes: "u"
    // and "p" become 00 75 00 70, sent as "AHUAcA==".
    const std::string plain_response = base64::encode(std::string(1, '\0') + user + '\0' + pass);
    std::string line = "AUTH " + mechanism;
    if (mechanism == "PLAIN") line += " " + plain_response;
    line += "\r\n";
    int logins_sent = 0;
    for (int challenges = 0;; ++challenges) {
      auto sending = write(line);
      if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
      auto reading = read_reply();
      auto reply = co_await std::move(reading);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      if (reply->code / 100 == 2) co_return std::expected<void, SmtpError>{};
      if (reply->code != 334) {
        broken = true;
        co_return std::unexpected(reply_error(*reply));
      }
      // Ten challenges are answered and the eleventh ends the exchange, so a server cannot keep
      // the loop running.
      if (challenges >= kMaxAuthChallenges) {
        broken = true;
        co_return std::unexpected(error(Kind::Client, "Unexpected number of challenges"));
      }
      // A server that answers 334 despite the response in the command gets the same response again
      // on its own line.
      if (mechanism == "PLAIN") {
        line = plain_response + "\r\n";
        continue;
      }
      // LOGIN asks for the user name, then the password; the prompts say which when readable.
      std::string prompt;
      if (auto decoded = base64::decode(reply->lines.empty() ? "" : reply->lines.front())) {
        prompt = text::ascii_upper(*decoded);
      }
      // "Password:" gets the password even as the first prompt, and "Username:" the user name even
      // as the second. When the prompt names neither, the order decides: user name first, password
      // afterwards.
      const bool wants_password =
          prompt.find("PASS") != std::string::npos ||
          (prompt.find("USER") == std::string::npos && logins_sent > 0);
      line = base64::encode(wants_password ? pass : user) + "\r\n";
      ++logins_sent;
    }
  }
};

SmtpConnection::SmtpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl must be complete to be destroyed. It sends no QUIT; close() does that.
SmtpConnection::~SmtpConnection() = default;

// A connection object exists only once EHLO has succeeded. On failure `impl` goes out of scope and
// closes the socket.
asio::awaitable<SmtpConnection::Opened> SmtpConnection::open(tcp::socket socket) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->identity = ehlo_identity(impl->socket());
  auto opening = impl->greeting_and_ehlo();
  if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::unique_ptr<SmtpConnection>(new SmtpConnection(std::move(impl)));
}

asio::awaitable<SmtpConnection::Opened> SmtpConnection::open_tls(tcp::socket socket,
                                                                 std::string host) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->identity = ehlo_identity(impl->socket());
  // handshake() takes `host` by reference; the by-value parameter in this frame keeps it alive
  // meanwhile.
  auto shaking = impl->handshake(host);
  if (auto done = co_await std::move(shaking); !done) co_return std::unexpected(std::move(done.error()));
  auto opening = impl->greeting_and_ehlo();
  if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::unique_ptr<SmtpConnection>(new SmtpConnection(std::move(impl)));
}

asio::awaitable<std::expected<void, SmtpError>> SmtpConnection::starttls(std::string host) {
  Impl& s = *impl_;
  if (!s.keywords.contains("STARTTLS")) {
    co_return std::unexpected(error(Kind::Client, "STARTTLS is not supported on this server"));
  }
  auto sending = s.command("STARTTLS", 2);
  if (auto reply = co_await std::move(sending); !reply) co_return std::unexpected(std::move(reply.error()));
  // Anything the server sent before the handshake would be read as if it came over TLS.
  if (!s.input.empty()) {
    s.broken = true;
    co_return std::unexpected(error(Kind::Response, "data received before the TLS handshake"));
  }
  auto shaking = s.handshake(host);
  if (auto done = co_await std::move(shaking); !done) co_return std::unexpected(std::move(done.error()));
  // The server starts afresh after the upgrade, so the capabilities, AUTH among them, are asked
  // for again.
  auto hello = s.ehlo();
  co_return co_await std::move(hello);
}

asio::awaitable<std::expected<void, SmtpError>> SmtpConnection::authenticate(std::string user,
                                                                             std::string pass) {
  // Impl takes both strings by reference; they stay alive in this frame until the exchange ends.
  auto op = impl_->authenticate(user, pass);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, SmtpError>> SmtpConnection::noop() {
  auto op = impl_->command("NOOP", 2);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, SmtpError>{};
}

asio::awaitable<std::expected<SmtpReply, SmtpError>> SmtpConnection::send(const Envelope& envelope,
                                                                          std::string_view bytes) {
  Impl& s = *impl_;
  // One non-ASCII address, sender or recipient, is enough to need SMTPUTF8 for the whole
  // transaction. Both capability checks come before MAIL FROM, so a refusal here sends nothing.
  bool ascii_envelope = is_ascii(envelope.from);
  for (const auto& to : envelope.to) ascii_envelope = ascii_envelope && is_ascii(to);
  // An empty sender gives "MAIL FROM:<>", the null sender used for bounces.
  std::string mail = "MAIL FROM:<" + envelope.from + ">";
  if (!ascii_envelope) {
    if (!s.keywords.contains("SMTPUTF8")) {
      co_return std::unexpected(error(
          Kind::Client, "Envelope contains non-ascii chars but server does not support SMTPUTF8"));
    }
    mail += " SMTPUTF8";
  }
  if (!is_ascii(bytes)) {
    if (!s.keywords.contains("8BITMIME")) {
      co_return std::unexpected(error(
          Kind::Client, "Message contains non-ascii chars but server does not support 8BITMIME"));
    }
    mail += " BODY=8BITMIME";
  }
  auto from = s.command(std::move(mail), 2);
  if (auto r = co_await std::move(from); !r) co_return std::unexpected(std::move(r.error()));
  for (const auto& to : envelope.to) {
    // One refused recipient, say with 550, ends the send and breaks the session before DATA, so
    // the recipients accepted earlier get no message either.
    auto rcpt = s.command("RCPT TO:<" + to + ">", 2);
    if (auto r = co_await std::move(rcpt); !r) co_return std::unexpected(std::move(r.error()));
  }
  // The go-ahead is 354, hence class 3; the text may follow only after it.
  auto data = s.command("DATA", 3);
  if (auto r = co_await std::move(data); !r) co_return std::unexpected(std::move(r.error()));
  // The text must outlive the write: the coroutine reads it after this statement.
  const std::string body = stuffed(bytes);
  auto writing = s.write(body);
  if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));
  // Read directly rather than through command(), so a 4xx or 5xx verdict on the message comes back
  // as a value and leaves the session unbroken. The caller must check positive().
  auto reading = s.read_reply();
  co_return co_await std::move(reading);
}

asio::awaitable<void> SmtpConnection::close() {
  Impl& s = *impl_;
  if (!s.broken) {
    // The reply is not waited for: a server that went quiet must not hold the caller.
    s.broken = true;
    auto quitting = s.write("QUIT\r\n");
    co_await std::move(quitting);
  }
  // Errors from both calls are ignored, since the peer may already have dropped the connection.
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
}

bool SmtpConnection::broken() const { return impl_->broken; }
bool SmtpConnection::encrypted() const { return impl_->tls != nullptr; }
// False also when the peer address cannot be read, for instance after close().
bool SmtpConnection::peer_is_loopback() const {
  error_code ec;
  auto peer = impl_->socket().remote_endpoint(ec);
  return !ec && peer.address().is_loopback();
}

}  // namespace corvane::email
