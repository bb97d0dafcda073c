#include "http_server/docs_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "http_server/docs_assets.hpp"
#include "http_server/docs_document.hpp"
#include "http_server/responses.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view target = "corvane_http_server";

std::shared_ptr<const DocsStore::Document> make_document(boost::json::value value) {
  auto document = std::make_shared<DocsStore::Document>();
  document->text = json::to_text(value);
  document->value = std::move(value);
  return document;
}

}  // namespace

DocsStore::DocsStore() : current_(make_document(boost::json::object())) {}

std::shared_ptr<const DocsStore::Document> DocsStore::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void DocsStore::replace(boost::json::value document) {
  // The text is written before the lock: readers only ever wait for a pointer swap.
  auto next = make_document(std::move(document));
  std::unique_lock lock(mutex_);
  current_.swap(next);
}

std::shared_ptr<DocsStore> DocsStore::process_wide() {
  static const std::shared_ptr<DocsStore> store = std::make_shared<DocsStore>();
  return store;
}

std::shared_ptr<DocsBuilder> DocsBuilder::spawn(boost::asio::io_context& io,
                                                DocsBuilderOptions options) {
  std::shared_ptr<DocsBuilder> builder(new DocsBuilder());
  if (!options.store) options.store = DocsStore::process_wide();
  builder->options_ = std::move(options);
  builder->post_ = [&io](std::function<void()> job) { boost::asio::post(io, std::move(job)); };
  std::weak_ptr<DocsBuilder> weak = builder;
  builder->receiver_ = loading::SignalReceiver([weak] {
    if (auto self = weak.lock()) self->request_rebuild();
  });
  // The signal is filled before the first build reads the configurations, so a change that
  // lands meanwhile is either in the first document or gives a rebuild of its own.
  if (builder->options_.signal) builder->options_.signal->install(builder->receiver_);
  builder->rebuild();
  return builder;
}

void DocsBuilder::request_rebuild() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
    if (draining_) return;
    draining_ = true;
  }
  post_([self = shared_from_this()] { self->drain(); });
}

void DocsBuilder::drain() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ == 0) {
        draining_ = false;
        return;
      }
      // The receiver's count is only the channel's bookkeeping; the builder keeps its own.
      --pending_;
    }
    receiver_.try_receive();
    rebuild();
  }
}

void DocsBuilder::rebuild() {
  if (options_.listen_address.empty() || !options_.configs) return;
  try {
    // Every configuration, in the order the route table reads them: an undocumented one that
    // answers a route keeps a documented one that never answers it off the page.
    std::vector<std::shared_ptr<const config::IntegrationConfig>> configs;
    for (auto& config : options_.configs()) {
      if (config) configs.push_back(std::move(config));
    }
    // The registry keeps no order of its own; name order keeps the document stable.
    std::stable_sort(configs.begin(), configs.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    auto document = build_openapi_document(
        configs, "http://" + options_.listen_address,
        options_.title ? std::string_view(*options_.title) : kDefaultDocsTitle,
        options_.description ? std::string_view(*options_.description) : std::string_view(),
        [](const config::IntegrationConfig& config) { return config.docs.value_or(false); });
    options_.store->replace(std::move(document));
  } catch (const std::exception& e) {
    // Only memory can run out here; the last complete document stays.
    CORVANE_ERROR(target, "failed to build the API documentation",
                  {"error", std::string(e.what())});
    return;
  }
  std::lock_guard lock(mutex_);
  ++builds_;
}

std::size_t DocsBuilder::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::shared_ptr<DocsBuilder> spawn_docs_builder(boost::asio::io_context& io,
                                                DocsBuilderOptions options) {
  static std::mutex mutex;
  static std::shared_ptr<DocsBuilder> process_builder;
  std::lock_guard lock(mutex);
  if (process_builder) {
    process_builder->rebuild();
    return process_builder;
  }
  process_builder = DocsBuilder::spawn(io, std::move(options));
  return process_builder;
}

std::optional<HttpResponse> docs_answer(const DocsStore& store, std::string_view route_key) {
  if (route_key == "docs.json") {
    // The product headers with content-type second, after x-powered-by.
    HeaderList headers = product_headers();
    auto content_type = std::find_if(headers.begin(), headers.end(), [](const HttpHeader& h) {
      return h.name == "content-type";
    });
    if (content_type != headers.end() && content_type != headers.begin()) {
      std::rotate(headers.begin() + 1, content_type, content_type + 1);
    }
    return HttpResponse{200, std::move(headers), store.current()->text};
  }
  if (route_key == "documentation") {
    return HttpResponse{
        200, {{"content-type", "text/html; charset=utf-8"}}, std::string(docs_page_html())};
  }
  if (auto asset = serve_docs_asset(route_key)) return HttpResponse{200, {}, std::string(*asset)};
  return std::nullopt;
}

}  // namespace corvane::http_server
