#pragma once
// The configuration poller of the self-hosted server: a thread of its own that ticks every 30
// seconds and runs each poll on the server's runtime. Configurations come from the local files
// and the directory watcher; a poll has work only for the hosted configurations that
// --config-ids names, which this build does not fetch: the first poll says so once.

#include <expected>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace corvane::loading {

// Logs "starting config poller" and starts the detached poller thread, whose polls run on `io`
// until the process ends or `io` shuts down, whichever comes first. Fails when the thread cannot
// be made.
std::expected<void, std::string> start_config_poller(boost::asio::io_context& io,
                                                     std::optional<std::string> config_ids);

}  // namespace corvane::loading
