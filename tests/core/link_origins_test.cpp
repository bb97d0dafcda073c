// Where a link inside the process comes from: the listener that accepts a link the process filed
// finds its client's address and the token filed with it, whether the link was filed once it had
// connected (the proxy's links to the broker) or before, from the port it was bound to (the
// WebSocket gateway's links to the proxy, so that the proxy counts them under their client from
// the accept on); a link nobody filed, or whose filing ended, carries nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/link_origins.hpp"

namespace corvane::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Carried final : LinkToken {};

TEST(LinkOrigins, TheAcceptedLinkCarriesWhatItsFilerFiled) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto token = std::make_shared<Carried>();
  enum class Filed { BeforeConnecting, OnceConnected, Not, Reset };
  struct Case {
    const char* label;
    Filed filed;
    std::optional<std::string> address;
    bool carries_token;
  };
  const Case cases[] = {
      {"filed before it connects", Filed::BeforeConnecting, "203.0.113.7", true},
      {"filed once connected", Filed::OnceConnected, "2001:db8::1", true},
      {"never filed", Filed::Not, std::nullopt, false},
      {"filed, then let go of", Filed::Reset, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tcp::socket link(io);
    LinkOrigin origin;
    const std::string client = c.address.value_or("198.51.100.1");
    if (c.filed == Filed::BeforeConnecting) {
      link.open(tcp::v4());
      link.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      origin = LinkOrigin(link.local_endpoint(), listener.local_endpoint(), client, token);
    }
    link.connect(listener.local_endpoint());
    if (c.filed == Filed::OnceConnected || c.filed == Filed::Reset) {
      origin = file_link_origin(link, client, token);
    }
    if (c.filed == Filed::Reset) origin.reset();
    tcp::socket accepted = listener.accept();
    EXPECT_EQ(accepted_link_origin(accepted), c.address);
    EXPECT_EQ(accepted_link_token(accepted) == token, c.carries_token);
  }
}

}  // namespace
}  // namespace corvane::core
