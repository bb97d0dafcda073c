// A managed API server for load runs: creates the control-plane tables on the PostgreSQL at
// CORVANE_TEST_PG_URL, deploys one configuration (read from a YAML file) to production for a new
// organization, prints "ready <organization>" and serves on 127.0.0.1:<port> until killed. Run by
// scripts/load/managed.sh.
//   managed_server <port> <configuration.yaml> <control_plane.sql>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "runners/server_runs.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/server.hpp"
#include "postgres/pg_pool.hpp"
#include "program/connectors.hpp"
#include "runners/process_services.hpp"

namespace {

// A file that cannot be opened gives an empty string and no error here.
std::string read_file(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Never returns, which is why the code after each check can use the result without an else branch.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "managed_server: %s\n", message.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4) fail("usage: managed_server <port> <configuration.yaml> <control_plane.sql>");
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  if (url == nullptr) fail("CORVANE_TEST_PG_URL is not set");
  auto runtime = core::Runtime::create({});
  if (!runtime) fail("no runtime");
  auto& rt = **runtime;

  auto pool = core::block_on(rt, postgres::pg_pool_from_url(url));
  if (!pool) fail(pool.error());
  // The whole SQL file is sent as one text without parameters, before the inserts below that need
  // its tables.
  if (auto made = core::block_on(rt, postgres::pg_simple_query(*pool, read_file(argv[3]))); !made) {
    fail(made.error());
  }
  auto config = config::read_integration_config_yaml(read_file(argv[2]));
  if (!config) fail(config.error());
  std::string json;
  // The YAML is parsed and written out again as JSON because the insert casts its parameter to
  // jsonb.
  config::serialize_integration_config_to_json(*config, json);
  const std::string org = to_string(new_uuid_v4());
  const std::string revision = to_string(new_uuid_v4());
  // The third row names the uuids of the first two, so the order of the entries matters. The first
  // entry spells out its pair type because the list's type is deduced from it; the braced entries
  // after it convert to that type.
  for (auto [sql, params] : {
           std::pair<std::string, std::vector<boost::json::value>>{
               "INSERT INTO cx_organization (uuid) VALUES ($1::uuid)", {boost::json::value(org)}},
           {"INSERT INTO cx_configuration_revisions (uuid, config_json) VALUES ($1::uuid, $2::jsonb)",
            {boost::json::value(revision), boost::json::value(json)}},
           {"INSERT INTO cx_configurations (uuid, organization_uuid, production) VALUES ($1::uuid, "
            "$2::uuid, $3::uuid)",
            {boost::json::value(to_string(new_uuid_v4())), boost::json::value(org),
             boost::json::value(revision)}}}) {
    if (auto done = core::block_on(rt, postgres::pg_query_json(*pool, sql, params)); !done) {
      fail(done.error());
    }
  }
  // Handed over before the server starts, so the pool is in place for the first request.
  managed_api::set_control_plane_pool(*pool);

  runners::install_process_services(RunMode::ManagedServer);
  auto services = program::make_run_services(RunMode::ManagedServer);
  managed_api::ManagedServerOptions options;
  // The port argument is joined on as text, and the server listens on loopback only.
  options.address = std::string("127.0.0.1:") + argv[1];
  // The runner is built from the same services that the context carries, so both work on one set.
  options.context.runner = runners::interface_runner(services);
  options.context.services = services;
  auto server = managed_api::ManagedApiServer::start(rt.io_context(), std::move(options));
  if (!server) fail(server.error().text);
  // Printed only after a successful start, so a script can wait for this line. The flush is needed
  // because stdout to a pipe is block-buffered and the process never reaches a normal exit.
  std::printf("ready %s\n", org.c_str());
  std::fflush(stdout);
  // The runtime, the pool and the server are locals of main, so returning would destroy them while
  // requests are being served.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
