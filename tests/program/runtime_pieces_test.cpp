/*
 * Checks small runtime parts of the program separately: time difference, interface lookup, UDP
 * bind, signal handling with its wind-down steps, and the control-plane database entry. The bind
 * test opens real loopback sockets. The signal tests run in child processes through EXPECT_EXIT,
 * because the handler ends its process, and the child's exit status carries the result back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/types/integration_config.hpp"
#include "loading/config_registry.hpp"
#include "program/cli_run.hpp"
#include "program/shutdown.hpp"
#include "program/udp_socket.hpp"

namespace {

using namespace corvane::program;

// Nanoseconds go in and whole milliseconds come out, rounded down: 99,999,999 gives 99. An end
// before the start gives 0, where an unsigned subtraction would wrap to a huge value.
TEST(ElapsedMs, NeverNegative) {
  EXPECT_EQ(elapsed_ms(0, 99'999'999), 99u);
  EXPECT_EQ(elapsed_ms(1'000'000'000, 2'500'000'000), 1500u);
  EXPECT_EQ(elapsed_ms(5'000'000'000, 1'000'000'000), 0u);
}

// Of several configurations holding the interface, the cli runs the one first by name, then by
// path, whatever the order of the paths.
TEST(CliLookup, FindsTheInterfaceInTheFirstConfigurationByName) {
  corvane::loading::ConfigRegistry registry;
  const std::pair<const char*, const char*> files[] = {
      {"/cli/1.yaml", "zulu"}, {"/cli/2.yaml", "mike"}, {"/cli/3.yaml", "alpha"}};
  for (const auto& [path, name] : files) {
    // The name that sorts first, alpha, lacks the interface and must be passed over; mike then
    // beats zulu by name, although zulu has the first path.
    const bool holds = std::string_view(name) != "alpha";
    auto config = corvane::config::read_integration_config_yaml(
        std::string("name: ") + name + "\ninterfaces:\n  " + (holds ? "run" : "other") +
        ":\n    actions: [{name: A, input: \"x\"}]\n");
    ASSERT_TRUE(config) << config.error();
    corvane::loading::ConfigStore store;
    store.config = std::make_shared<const corvane::config::IntegrationConfig>(std::move(*config));
    store.path = path;
    registry.replace(path, std::make_shared<const corvane::loading::ConfigStore>(store));
  }
  auto found = find_interface(registry, "run");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->config->name, "mike");
  EXPECT_EQ(found->interface, found->config->interfaces.at("run"));
  EXPECT_FALSE(find_interface(registry, "missing"));
}

TEST(UdpBind, RefusesTakenAndInvalidPorts) {
  // Port 0 lets the system choose a free port, which getsockname reads back in network byte order.
  // The socket stays open so that the port is still taken at the second bind.
  auto first = bind_udp("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(*first, reinterpret_cast<sockaddr*>(&address), &size), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  auto taken = bind_udp("127.0.0.1", ntohs(address.sin_port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "Address already in use");
  // Bound to loopback alone, the port stays free on the other local addresses.
  auto beside = bind_udp("127.0.0.2", ntohs(address.sin_port));
  ASSERT_TRUE(beside.has_value()) << beside.error();
  ::close(*beside);
  ::close(*first);

  // Cut down to 16 bits, 65536 would become 0 and bind to some free port, and -1 would become
  // 65535, so the range must be judged on the wide value.
  for (std::int64_t port : {-1, 65536, 2147483647}) {
    auto invalid = bind_udp("127.0.0.1", port);
    ASSERT_FALSE(invalid.has_value()) << port;
    EXPECT_EQ(invalid.error(), "invalid socket address");
  }
}

TEST(CtrlC, InterruptAndTerminateEndTheProcessWithStatusZero) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          if (!install_ctrl_c_handler(CtrlCVariant::Cli)) std::_Exit(3);
          ::kill(::getpid(), signal_number);
          // The handler thread ends the process; this thread only waits for it.
          while (true) ::pause();
        },
        ::testing::ExitedWithCode(0), "")
        << signal_number;
  }
}

TEST(CtrlC, SecondInstallIsRefused) {
  // Status 5 means the second install was refused, 4 that it was accepted, and 3 that the first
  // one failed.
  EXPECT_EXIT(
      {
        if (!install_ctrl_c_handler(CtrlCVariant::Server)) std::_Exit(3);
        auto again = install_ctrl_c_handler(CtrlCVariant::Server);
        std::_Exit(again ? 4 : 5);
      },
      ::testing::ExitedWithCode(5), "");
}

// The wind-down steps run side by side: each waits for the other to have started, which only
// works when neither waits for the other to finish. Run in a child, whose steps stay its own.
TEST(CtrlC, WindDownStepsRunSideBySide) {
  EXPECT_EXIT(
      {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        std::atomic<int> met{0};
        auto step = [&] {
          std::unique_lock lock(mutex);
          ++started;
          changed.notify_all();
          // Waiting releases the mutex, which lets the other step count itself. Run in sequence,
          // the first step would time out with started at 1 and only the second would see 2, so
          // met would end at 1 and the child would exit with 1.
          if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; })) ++met;
        };
        add_ctrl_c_wind_down(step);
        add_ctrl_c_wind_down(step);
        run_wind_down_steps();
        std::_Exit(met.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include "program/housekeeping.hpp"

namespace {

using namespace corvane::program;

// The caller passes no pool sizes: the function sets 5 open and 3 idle connections itself, and
// leaves conn_string and timeout unset.
TEST(ControlPlaneDatabase, IsAPostgresEntryWithFixedPoolSizes) {
  const auto database = control_plane_database("db.internal", 5432, "u", "p", "control");
  EXPECT_EQ(database.driver, "postgres");
  EXPECT_EQ(database.host, "db.internal");
  EXPECT_EQ(database.port, 5432);
  EXPECT_EQ(database.user, "u");
  EXPECT_EQ(database.pass, "p");
  EXPECT_EQ(database.dbname, "control");
  EXPECT_EQ(database.max_open_conns, 5u);
  EXPECT_EQ(database.max_idle_conns, 3u);
  EXPECT_EQ(database.conn_string, std::nullopt);
  EXPECT_EQ(database.timeout, std::nullopt);
}

}  // namespace
