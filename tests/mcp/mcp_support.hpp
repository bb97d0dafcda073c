#pragma once
// Shared pieces of the MCP tests: configurations from YAML, a scripted interface runner that
// records every run and answers per interface name; the runtime and the capturing logger are the
// loading tests' ones.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "http_server/run_input.hpp"
#include "loading/support.hpp"
#include "mcp/servers.hpp"

namespace corvane::mcp::testing {

inline std::shared_ptr<const config::IntegrationConfig> config_from_yaml(std::string_view yaml) {
  auto parsed = config::read_integration_config_yaml(yaml);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed) return nullptr;
  return std::make_shared<const config::IntegrationConfig>(std::move(*parsed));
}

using loading::testing::LogLines;
using loading::testing::run;
using loading::testing::runtime;

// Answers each run with the reply scripted for its interface, else {"ran": name} without status.
class ScriptedRunner {
 public:
  void answer(std::string interface, std::optional<std::uint16_t> status,
              boost::json::value data = boost::json::object{}) {
    std::lock_guard lock(mutex_);
    replies_[std::move(interface)] = {std::nullopt, std::move(data), std::nullopt, status};
  }

  http_server::InterfaceRunner runner() {
    return [this](http_server::RunRequest request)
               -> boost::asio::awaitable<http_server::InterfaceReply> {
      std::lock_guard lock(mutex_);
      runs_.push_back(request);
      if (auto found = replies_.find(request.interface_name); found != replies_.end()) {
        co_return found->second;
      }
      http_server::InterfaceReply reply;
      reply.data = boost::json::object{{"ran", request.interface_name}};
      co_return reply;
    };
  }

  std::vector<http_server::RunRequest> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : runs()) out.push_back(r.interface_name);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, http_server::InterfaceReply> replies_;
  std::vector<http_server::RunRequest> runs_;
};

inline boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

}  // namespace corvane::mcp::testing
