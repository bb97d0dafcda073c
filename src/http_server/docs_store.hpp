#pragma once
// The API documentation of the running server: the store that holds the current document, the
// builder that fills it at start-up and again after every configuration change, and the answers
// to the documentation paths of requests that no interface takes.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"
#include "loading/change_signal.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::http_server {

// The current document, replaced whole by each build; an empty object until the first one.
class DocsStore {
 public:
  // A built document and its compact JSON text, written once per build.
  struct Document {
    boost::json::value value;
    std::string text;
  };

  DocsStore();

  // The document at this moment; a later build never changes it.
  std::shared_ptr<const Document> current() const;
  void replace(boost::json::value document);

  static std::shared_ptr<DocsStore> process_wide();

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Document> current_;
};

inline constexpr std::string_view kDefaultDocsTitle = "API Documentation";

struct DocsBuilderOptions {
  // The server's listen address (host:port); the document's server is "http://" and this.
  std::string listen_address;
  ConfigSnapshot configs;
  // None: "API Documentation" and the empty text; an empty text is kept as given.
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::shared_ptr<DocsStore> store;  // none: the process-wide store
  // The slot the configuration watcher signals after each change; null: no rebuilds on change.
  loading::ChangeSignalSlot* signal = &loading::docs_change_signal();
};

class DocsBuilder : public std::enable_shared_from_this<DocsBuilder> {
 public:
  // Fills the rebuild signal, then builds the first document before it returns. Every later
  // notification gives one rebuild on `io`, one after another.
  static std::shared_ptr<DocsBuilder> spawn(boost::asio::io_context& io,
                                            DocsBuilderOptions options);

  // One notification: a rebuild, run after the ones already asked for.
  void request_rebuild();
  // Builds the document of the configurations whose `docs` is true and stores it.
  void rebuild();
  // How many builds have finished.
  std::size_t builds() const;

  const std::shared_ptr<DocsStore>& store() const { return options_.store; }

 private:
  DocsBuilder() = default;
  void drain();

  DocsBuilderOptions options_;
  std::function<void(std::function<void()>)> post_;
  loading::SignalReceiver receiver_;
  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
  bool draining_ = false;
  std::size_t builds_ = 0;
};

// The process's builder: the first call starts it; later calls only rebuild and keep the first
// call's address, configurations and texts.
std::shared_ptr<DocsBuilder> spawn_docs_builder(boost::asio::io_context& io,
                                                DocsBuilderOptions options);

// The answer to a documentation path of a request that no interface took: "docs.json" (the
// current document), "documentation" (the page) or the name of a UI file; none for anything else.
std::optional<HttpResponse> docs_answer(const DocsStore& store, std::string_view route_key);

}  // namespace corvane::http_server
