#include "http_client/curl_engine.hpp"

#include <curl/curl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/egress_curl.hpp"
#include "core/io_lanes.hpp"
#include "core/tls_policy_curl.hpp"
#include "core/unicode_text.hpp"
#include "http_client/outbound_connections.hpp"
#include "http_client/plain_exchange.hpp"

namespace corvane::http_client::detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FailureClass classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureClass::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureClass::Connect;
    default: return FailureClass::Other;
  }
}

}  // namespace

class Engine;

struct TransferState {
  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  TransferSpec spec;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Signal signal;

  // Shared between the engine strand and the reading task.
  std::mutex mutex;
  ResponseHead head;
  bool head_ready = false;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;  // bytes in `chunks`
  // Bytes of the current response's body taken, and whether they passed spec.max_body_bytes.
  std::size_t body_bytes = 0;
  bool too_large = false;
  // Whether the body's delivery waits for the reader to take what is buffered.
  bool paused = false;
  // Whether the reader is woken for the head and each piece as they come (event streams, a reader
  // that wants the head alone), rather than once the answer is complete or a large part of it has
  // arrived: one hand-off per ordinary answer instead of one per step.
  bool eager = false;
  bool incremental = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure_text;
  // The egress checks of the transfer's sockets and their first refusal (set on the engine
  // strand by the socket callback, before the transfer ends), and whether they apply.
  core::CurlEgress egress;
  bool egress_applied = false;
  // Why a socket of the transfer was not opened: the node's bound, or no descriptor left.
  std::optional<std::string> refusal;
  // The bound refused it (the owner's share or the node's); the transfer ran once more for room.
  bool refused_at_bound = false;
  bool room_asked = false;
  // The reader's caller stopped the call (read and written on the reader's thread only).
  bool interrupted = false;

  explicit TransferState(asio::any_io_executor ex) : signal(ex, 1) {}
  ~TransferState();

  void notify() { signal.try_send(boost::system::error_code{}); }

  bool event_stream() const {
    for (const auto& [n, v] : head.headers)
      if (text::equals_ascii_nocase(n, "content-type"))
        return v.find("text/event-stream") != std::string::npos;
    return false;
  }

  // Whether curl answers this response itself (a redirect it follows, a digest challenge it
  // answers), in which case the reader waits for the next one.
  bool curl_continues() const {
    const long s = head.status;
    auto has = [&](std::string_view name) {
      for (const auto& [n, v] : head.headers)
        if (text::equals_ascii_nocase(n, name)) return true;
      return false;
    };
    if (spec.follow_redirects && is_redirect_status(s) && has("location"))
      return true;
    if (s == 401 && spec.digest && has("www-authenticate")) return true;
    return false;
  }

  HttpFailure failure() const {
    if (too_large) return body_too_large(*spec.max_body_bytes);
    HttpFailure f;
    f.message = failure_text;
    f.kind = spec.digest ? FailureClass::Other : classify(result);
    f.egress_refused = egress.refusal.has_value();
    return f;
  }
};

namespace {

// An answer read whole wakes its reader once this much of its body is waiting.
constexpr std::size_t kWakeAfterBytes = 64 * 1024;
// A body arriving faster than its reader takes it waits once this much is buffered: what one
// transfer holds unread is bounded, an event stream's included.
constexpr std::size_t kPauseAfterBytes = 1024 * 1024;

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(st->mutex);
  if (st->head_ready) return len;  // trailers and anything after the final head
  if (line.starts_with("HTTP/")) {
    // A new response replaces one that curl answered itself, body included.
    st->head = ResponseHead{};
    st->chunks.clear();
    st->buffered = 0;
    st->body_bytes = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      st->head.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (st->head.status >= 200 && !st->curl_continues()) {
      st->head_ready = true;
      st->incremental = st->eager || st->event_stream();
      if (st->incremental) st->notify();
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const std::size_t len = size * n;
  std::lock_guard lock(st->mutex);
  // An event stream is read as it comes and bounded by what its reader assembles; any other body
  // ends the exchange once it passes the bound (zero taken: curl fails the transfer).
  const bool stream = st->head_ready && st->incremental && st->event_stream();
  const auto bound = st->spec.max_body_bytes;
  if (bound && !stream && len > *bound - std::min(st->body_bytes, *bound)) {
    st->too_large = true;
    return 0;
  }
  if (st->head_ready && st->buffered >= kPauseAfterBytes) {
    st->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  st->body_bytes += len;
  // Until the head is final the body is only kept: curl may still answer this response itself
  // (a redirect, a challenge), and a new status line then drops it.
  st->chunks.emplace_back(data, len);
  st->buffered += len;
  if (st->head_ready && (st->incremental || st->buffered >= kWakeAfterBytes)) st->notify();
  return len;
}

}  // namespace

// One multi handle (with its connection and DNS caches) and its socket and timer waits. All of
// its work runs on its strand; the engines of an I/O context run side by side.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // `max_connections`: the connections the cache keeps, at most (0: libcurl's default).
  Engine(asio::io_context& ioc, Owner owner, long max_connections = 0)
      : strand_(asio::make_strand(ioc)), timer_(strand_), owner_(std::move(owner)) {
    global_init();
    multi_ = curl_multi_init();
    if (max_connections > 0) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    drop_spare_handles();
    curl_multi_cleanup(multi_);
  }

  // An easy handle for a new transfer: a spare one of an earlier transfer (its options reset,
  // its buffers kept), else a new one.
  CURL* take_handle() {
    {
      std::lock_guard lock(spare_mutex_);
      if (!spare_.empty()) {
        CURL* easy = spare_.back();
        spare_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Takes back the handle of a finished transfer, which no multi handle holds any more.
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(spare_mutex_);
      if (!stopped_spares_ && spare_.size() < kSpareHandles) {
        spare_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Transfers started on this engine and not yet finished or dropped.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // Connections open, in use or idle in the engine's cache.
  std::size_t open_connections() const { return open_.load(std::memory_order_relaxed); }
  // When a transfer last started or ended here.
  IdleClock::time_point last_used() const {
    return IdleClock::time_point(IdleClock::duration(last_used_.load(std::memory_order_relaxed)));
  }

  // The socket of a transfer's connection, counted among the node's outbound connections; none
  // (the transfer fails with the reason) past the bound or with no descriptor left.
  curl_socket_t open_socket(TransferState& st, const curl_sockaddr& address) {
    auto place = OutboundConnections::node().open(owner_);
    if (!place) {
      st.refusal = std::move(place.error());
      st.refused_at_bound = true;
      return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE) {
        const auto [host, port] = address_text(address);
        st.refusal = out_of_descriptors_text(host, port, error);
      }
      return CURL_SOCKET_BAD;
    }
    // A descriptor libcurl closed without this engine knowing gives its place back now.
    auto [slot, added] = slots_.try_emplace(fd);
    slot->second = std::move(*place);
    if (added) open_.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }

  // libcurl closes each socket through here, the engine's as long as a connection of its lives.
  static int close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(user);
    const int closed = ::close(fd);
    if (self->slots_.erase(fd) > 0) self->open_.fetch_sub(1, std::memory_order_relaxed);
    return closed;
  }

  void add(std::shared_ptr<TransferState> st) {
    load_.fetch_add(1, std::memory_order_relaxed);
    touch();
    asio::dispatch(strand_, [self = shared_from_this(), st = std::move(st)] {
      if (self->stopped_) {
        self->transfer_left();
        std::lock_guard lock(st->mutex);
        st->done = true;
        st->result = CURLE_ABORTED_BY_CALLBACK;
        st->failure_text = "the HTTP runtime is shutting down";
        st->notify();
        return;
      }
      self->active_[st->easy] = st;
      self->unlimit_total();
      curl_multi_add_handle(self->multi_, st->easy);
      self->run_kicks();
    });
  }

  // Lets a paused body come again, once its reader has taken what was buffered.
  // Posted, never run inline: the reader may hold the transfer's lock.
  void resume(std::shared_ptr<TransferState> st) {
    asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
      if (self->stopped_ || !self->active_.contains(st->easy)) return;
      curl_easy_pause(st->easy, CURLPAUSE_CONT);
      self->collect();
      self->run_kicks();
    });
  }

  void abort(std::shared_ptr<TransferState> st) {
    asio::dispatch(strand_, [self = shared_from_this(), st = std::move(st)] {
      if (self->active_.erase(st->easy)) {
        self->transfer_left();
        curl_multi_remove_handle(self->multi_, st->easy);
        self->run_kicks();
      }
    });
  }

  // Called when the runtime shuts down: no wait may outlive the reactor.
  void stop() {
    stopped_ = true;
    for (auto& [easy, st] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    for (auto& [fd, sock] : sockets_) sock->descriptor.release();
    sockets_.clear();
    timer_.cancel();
    drop_spare_handles();
  }

 private:
  // The total limit a transfer set to make room (again_for_room) applies to it alone: it has
  // opened its connection before any other transfer is added. On the strand.
  void unlimit_total() {
    if (total_limit_ == 0) return;
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    total_limit_ = 0;
  }

  // A transfer refused a place among the node's connections while this engine holds idle ones of
  // its own (which nothing outside can close while the engine is in use) runs once more, with the
  // total limit at what the engine holds: libcurl then closes its oldest idle connection first.
  // Nothing of the transfer went out: its connection was never opened. On the strand.
  bool again_for_room(TransferState& st) {
    const std::size_t open = open_connections();
    // The other transfers hold one connection each at the least.
    if (!st.refused_at_bound || st.room_asked || open < active_.size()) return false;
    st.room_asked = true;
    st.refused_at_bound = false;
    st.refusal.reset();
    st.error_buffer[0] = '\0';
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(open));
    total_limit_ = static_cast<long>(open);
    curl_multi_add_handle(multi_, st.easy);
    return true;
  }

  void touch() {
    last_used_.store(IdleClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // A transfer left the engine.
  void transfer_left() {
    load_.fetch_sub(1, std::memory_order_relaxed);
    touch();
  }

  // The numeric host and port of a socket's address, for messages.
  static std::pair<std::string, std::string> address_text(const curl_sockaddr& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address.addr);
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      port = ntohs(in.sin_port);
    } else if (address.family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      port = ntohs(in6.sin6_port);
    } else if (address.family == AF_UNIX) {
      const auto& un = reinterpret_cast<const sockaddr_un&>(address.addr);
      return {std::string(un.sun_path, ::strnlen(un.sun_path, sizeof un.sun_path)), ""};
    }
    return {host, std::to_string(port)};
  }

  struct Socket {
    explicit Socket(asio::strand<asio::io_context::executor_type>& s, curl_socket_t fd)
        : descriptor(s, fd) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
        // curl closes the socket itself; release keeps Asio from closing it again.
        it->second->descriptor.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& sock = self->sockets_[fd];
    if (!sock) sock = std::make_unique<Socket>(self->strand_, fd);
    sock->want = what;
    self->arm(fd);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (self->stopped_) return 0;  // the multi handle's clean-up, after the reactor has gone
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      // "As soon as possible": curl is not to be called back from inside its own callback, and
      // every call into curl happens in one of the engine's handlers, which runs the kick before
      // it returns.
      self->kick_ = true;
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(asio::bind_executor(
        self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
          auto engine = weak.lock();
          if (!ec && engine) engine->on_timeout();
        }));
    return 0;
  }

  void on_timeout() {
    if (stopped_) return;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
    run_kicks();
  }

  // The timeouts curl asked to have handled at once while it was being called.
  void run_kicks() {
    while (kick_ && !stopped_) {
      kick_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    }
  }

  void arm(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto& sock = *it->second;
    if ((sock.want & CURL_POLL_IN) && !sock.reading) {
      sock.reading = true;
      sock.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::bind_executor(strand_, [self = shared_from_this(),
                                                               fd](boost::system::error_code ec) {
                                   self->ready(fd, ec, CURL_CSELECT_IN, true);
                                 }));
    }
    if ((sock.want & CURL_POLL_OUT) && !sock.writing) {
      sock.writing = true;
      sock.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 asio::bind_executor(strand_, [self = shared_from_this(),
                                                               fd](boost::system::error_code ec) {
                                   self->ready(fd, ec, CURL_CSELECT_OUT, false);
                                 }));
    }
  }

  void ready(curl_socket_t fd, boost::system::error_code ec, int flag, bool read) {
    // A released descriptor cancels its waits; the socket may be gone or reused by then.
    if (ec == asio::error::operation_aborted || stopped_) return;
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    (read ? it->second->reading : it->second->writing) = false;
    if (!(it->second->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : flag, &running);
    collect();
    run_kicks();
    arm(fd);
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == active_.end()) continue;
      if (code == CURLE_COULDNT_CONNECT && again_for_room(*it->second)) continue;
      auto st = std::move(it->second);
      active_.erase(it);
      transfer_left();
      std::lock_guard lock(st->mutex);
      st->done = true;
      st->result = code;
      if (code != CURLE_OK && st->refusal && !st->egress.refusal) {
        st->failure_text = *st->refusal;
      } else if (code != CURLE_OK) {
        st->failure_text = core::egress_failure_text(
            st->egress, st->error_buffer[0] ? std::string(st->error_buffer)
                                            : std::string(curl_easy_strerror(code)));
      }
      st->notify();
    }
  }

  // At most as many spare handles as transfers an engine commonly runs at once.
  static constexpr std::size_t kSpareHandles = 64;

  void drop_spare_handles() {
    std::vector<CURL*> spare;
    {
      std::lock_guard lock(spare_mutex_);
      stopped_spares_ = true;
      spare.swap(spare_);
    }
    for (CURL* easy : spare) curl_easy_cleanup(easy);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_;
  bool stopped_spares_ = false;
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  bool kick_ = false;
  std::atomic<std::size_t> load_{0};
  const Owner owner_;
  // The places of the open sockets, by descriptor: touched inside libcurl's calls only, which run
  // one at a time (on the strand, at stop, at clean-up).
  std::unordered_map<curl_socket_t, OutboundSlot> slots_;
  std::atomic<std::size_t> open_{0};
  long total_limit_ = 0;  // CURLMOPT_MAX_TOTAL_CONNECTIONS as last set (0: none)
  std::atomic<IdleClock::rep> last_used_{IdleClock::now().time_since_epoch().count()};
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;
};

TransferState::~TransferState() {
  if (easy) {
    if (engine) {
      engine->give_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }
  if (header_list) curl_slist_free_all(header_list);
  if (mime) curl_mime_free(mime);
}

namespace {

// The engines of one I/O context, stopped when the context shuts down. A transfer goes to the
// first engine with room (fewer than kEngineShare transfers running), else to the least loaded:
// requests one after the other keep to the first engine and its kept-alive connections, while
// many at once spread over the engines and run on as many threads.
//
// An engine that nothing uses is the unit the node's bound of outbound connections lets go (a
// libcurl cache closes no one connection it is asked to): once it has been unused for the idle
// time-out, or to make room for another connection, an organization's engine goes and one of the
// node's shared engines is replaced by a fresh one, their connections closed with them.
class EngineService : public asio::execution_context::service, public IdleHolder {
 public:
  using key_type = EngineService;
  static inline asio::execution_context::id id;
  static constexpr std::size_t kEngineShare = 4;

  explicit EngineService(asio::execution_context& ctx)
      : service(ctx), ioc_(static_cast<asio::io_context&>(ctx)) {
    // A lane of the runtime has one thread, so one engine; a context of unknown thread count gets
    // one per processor.
    const std::size_t threads = core::threads_running(ctx);
    const std::size_t count =
        threads > 0 ? threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    for (std::size_t i = 0; i < count; ++i) shared_.push_back(shared_engine_made());
    link_ = OutboundConnections::node().add_holder(*this);
  }

  // The engine of the owner's request: the lane's own for the node, else the owner's.
  std::shared_ptr<Engine> engine(const Owner& owner) {
    std::lock_guard lock(mutex_);
    if (owner.kind() == Owner::Kind::Node) return shared_engine();
    auto& engine = owner_engines_[owner.key()];
    if (!engine)
      engine = std::make_shared<Engine>(ioc_, owner, static_cast<long>(kOwnerIdleConnections));
    return engine;
  }

  std::optional<IdleClock::time_point> oldest_idle(const std::string& owner) override {
    std::lock_guard lock(mutex_);
    std::optional<IdleClock::time_point> oldest;
    for (auto* engine : engines_of(owner))
      if (holds_idle(*engine) && (!oldest || (*engine)->last_used() < *oldest))
        oldest = (*engine)->last_used();
    return oldest;
  }

  bool close_oldest_idle(const std::string& owner) override {
    std::shared_ptr<Engine> leaving;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    std::shared_ptr<Engine>* oldest = nullptr;
    for (auto* engine : engines_of(owner))
      if (holds_idle(*engine) && (!oldest || (*engine)->last_used() < (*oldest)->last_used()))
        oldest = engine;
    if (!oldest) return false;
    leaving = let_go(owner, *oldest);
    return true;
  }

  void close_idle_before(IdleClock::time_point cutoff) override {
    std::vector<std::shared_ptr<Engine>> leaving;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    // An organization's engine goes once unused for the time-out, whatever it holds.
    for (auto it = owner_engines_.begin(); it != owner_engines_.end();) {
      if (!unused(it->second) || it->second->last_used() >= cutoff) {
        ++it;
        continue;
      }
      leaving.push_back(std::move(it->second));
      it = owner_engines_.erase(it);
    }
    for (auto& engine : shared_)
      if (holds_idle(engine) && engine->last_used() < cutoff)
        leaving.push_back(std::exchange(engine, shared_engine_made()));
  }

 private:
  std::shared_ptr<Engine> shared_engine_made() {
    return std::make_shared<Engine>(ioc_, Owner::node());
  }

  // Of the shared engines, under the lock.
  std::shared_ptr<Engine> shared_engine() {
    std::size_t best = 0;
    std::size_t best_load = SIZE_MAX;
    for (std::size_t i = 0; i < shared_.size(); ++i) {
      const std::size_t load = shared_[i]->load();
      if (load < kEngineShare) return shared_[i];
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    return shared_[best];
  }

  // Nothing runs on the engine and nothing but this service holds it: no transfer can start on
  // it before the lock is let go.
  static bool unused(const std::shared_ptr<Engine>& engine) {
    return engine.use_count() == 1 && engine->load() == 0;
  }
  static bool holds_idle(const std::shared_ptr<Engine>& engine) {
    return unused(engine) && engine->open_connections() > 0;
  }

  // The engines of an owner's key, under the lock.
  std::vector<std::shared_ptr<Engine>*> engines_of(const std::string& owner) {
    std::vector<std::shared_ptr<Engine>*> engines;
    if (owner == Owner::node().key()) {
      for (auto& engine : shared_) engines.push_back(&engine);
    } else if (auto it = owner_engines_.find(owner); it != owner_engines_.end()) {
      engines.push_back(&it->second);
    }
    return engines;
  }

  // Takes the engine out of the service, a shared one replaced; the caller lets it go.
  std::shared_ptr<Engine> let_go(const std::string& owner, std::shared_ptr<Engine>& engine) {
    if (owner == Owner::node().key()) return std::exchange(engine, shared_engine_made());
    auto leaving = std::move(engine);
    owner_engines_.erase(owner);
    return leaving;
  }

  void shutdown() override {
    // No call of the bound's comes into the service from here on.
    link_.reset();
    std::lock_guard lock(mutex_);
    for (const auto& engine : shared_) engine->stop();
    for (const auto& [owner, engine] : owner_engines_) engine->stop();
  }

  asio::io_context& ioc_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Engine>> shared_;
  std::unordered_map<std::string, std::shared_ptr<Engine>> owner_engines_;
  std::unique_ptr<IdleHolderLink> link_;
};

// Every socket of a transfer: past the egress policy when it applies, then counted among the
// node's outbound connections.
curl_socket_t open_transfer_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& st = *static_cast<TransferState*>(user);
  if (st.egress_applied && core::egress_refuses(st.egress, *address)) return CURL_SOCKET_BAD;
  return st.engine->open_socket(st, *address);
}

// A run's transfer under the egress policy (core/egress_curl.hpp); one that shares an engine with
// the node's transfers opens connections of its own and leaves none behind, so that it never
// rides a connection the policy did not see.
void configure_egress(TransferState& st) {
  st.egress.reach = st.spec.reach;
  st.egress_applied =
      core::apply_egress_to_transfer(st.easy, st.egress, st.spec.client->proxy.has_value());
  if (st.egress_applied && st.spec.owner.kind() == Owner::Kind::Node) {
    curl_easy_setopt(st.easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(st.easy, CURLOPT_FORBID_REUSE, 1L);
  }
}

void configure(TransferState& st) {
  auto& spec = st.spec;
  CURL* e = st.easy;
  auto set = [&](CURLoption opt, auto value) { curl_easy_setopt(e, opt, value); };
  set(CURLOPT_ERRORBUFFER, st.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_URL, spec.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  tls::apply_to_transfer(e);
  set(CURLOPT_FOLLOWLOCATION, spec.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  // A connection idle past the node's time-out is not used again, as the plain road's.
  const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(
      OutboundConnections::node().idle_timeout());
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(spec.max_idle_connection.count() > 0
                                                 ? spec.max_idle_connection.count()
                                                 : idle_seconds.count()));
  if (spec.unix_socket) set(CURLOPT_UNIX_SOCKET_PATH, spec.unix_socket->c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  configure_egress(st);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_transfer_socket);
  set(CURLOPT_OPENSOCKETDATA, &st);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, st.engine.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &st);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &st);
  // Zero would mean "no limit" to curl; the shortest limit it knows is one millisecond.
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::max<long>(
        1, static_cast<long>(std::min<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), LONG_MAX)));
  };
  set(CURLOPT_TIMEOUT_MS, ms(spec.timeout));
  const auto& client = *spec.client;
  set(CURLOPT_CONNECTTIMEOUT_MS, ms(client.connect_timeout));
  if (client.proxy) set(CURLOPT_PROXY, client.proxy->c_str());
  if (!client.verify_certificates) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!client.trust_pem.empty()) {
    curl_blob blob{const_cast<char*>(client.trust_pem.data()), client.trust_pem.size(),
                   CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!client.identity_cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(client.identity_cert_pem.data()),
                   client.identity_cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(client.identity_key_pem.data()), client.identity_key_pem.size(),
                  CURL_BLOB_COPY};
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
  }
  if (spec.digest) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    set(CURLOPT_USERNAME, spec.digest->first.c_str());
    set(CURLOPT_PASSWORD, spec.digest->second.c_str());
  }

  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : spec.headers) {
    if (text::equals_ascii_nocase(name, "content-type")) has_content_type = true;
    if (text::equals_ascii_nocase(name, "expect")) has_expect = true;
    // "name;" is curl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    st.header_list = curl_slist_append(st.header_list, line.c_str());
  }
  // curl would add a form content type to a plain body and an Expect to large ones.
  if (!has_content_type && !spec.form)
    st.header_list = curl_slist_append(st.header_list, "Content-Type:");
  if (!has_expect) st.header_list = curl_slist_append(st.header_list, "Expect:");
  set(CURLOPT_HTTPHEADER, st.header_list);

  const std::string& m = spec.method;
  if (spec.form) {
    st.mime = curl_mime_init(e);
    for (const auto& part : *spec.form) {
      curl_mimepart* p = curl_mime_addpart(st.mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.bytes.data(), part.bytes.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.media_type) curl_mime_type(p, part.media_type->c_str());
    }
    set(CURLOPT_MIMEPOST, st.mime);
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (spec.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    set(CURLOPT_POSTFIELDS, spec.body->data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

}  // namespace

Transfer::Transfer(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}
Transfer::Transfer(std::unique_ptr<PlainExchange> plain) : plain_(std::move(plain)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() {
  if (!state_ || !state_->engine) return;
  {
    // A finished exchange has already left its engine.
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
  }
  state_->engine->abort(state_);
}

std::expected<Transfer, HttpFailure> Transfer::start(asio::any_io_executor executor,
                                                     TransferSpec spec, Delivery delivery) {
  if (spec.unix_socket) {
    if (auto refused = core::unix_socket_refusal(*spec.unix_socket, spec.reach))
      return std::unexpected(HttpFailure{std::move(*refused), FailureClass::Connect, true});
  }
  if (auto plain = PlainExchange::start(executor, spec, delivery)) {
    return Transfer(std::move(plain));
  }
  return start_on_engine(std::move(executor), std::move(spec), delivery);
}

std::expected<Transfer, HttpFailure> Transfer::start_on_engine(asio::any_io_executor executor,
                                                               TransferSpec spec,
                                                               Delivery delivery) {
  // The engine's socket waits need the reactor of an io_context; every runtime of the program is
  // one.
  auto& ioc = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto engine = asio::use_service<EngineService>(ioc).engine(spec.owner);
  auto st = std::make_shared<TransferState>(executor);
  st->spec = std::move(spec);
  st->eager = delivery == Delivery::Eager;
  st->easy = engine->take_handle();
  if (!st->easy) return std::unexpected(other_failure("failed to create a curl handle"));
  st->engine = engine;
  configure(*st);
  engine->add(st);
  return Transfer(std::move(st));
}

namespace {

void throw_if_interrupted(const TransferState& state) {
  if (state.interrupted) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

void Transfer::interrupt() {
  if (plain_) return plain_->interrupt();
  state_->interrupted = true;
  state_->notify();
}

// Not a coroutine, as next_chunk.
asio::awaitable<std::expected<ResponseHead, HttpFailure>> Transfer::head() {
  if (plain_) return plain_->head();
  return engine_head();
}

asio::awaitable<std::expected<ResponseHead, HttpFailure>> Transfer::engine_head() {
  for (;;) {
    throw_if_interrupted(*state_);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->head_ready) co_return state_->head;
      if (state_->done) {
        if (state_->result != CURLE_OK) co_return std::unexpected(state_->failure());
        co_return state_->head;
      }
    }
    auto wait = state_->signal.async_receive(asio::use_awaitable);
    co_await std::move(wait);
  }
}

// Not a coroutine: a plain exchange's piece is awaited in its own frame, with none of this
// call's around it.
asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>> Transfer::next_chunk() {
  if (plain_) return plain_->next_chunk();
  return next_engine_chunk();
}

asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>>
Transfer::next_engine_chunk() {
  for (;;) {
    throw_if_interrupted(*state_);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->chunks.empty()) {
        std::string chunk = std::move(state_->chunks.front());
        state_->chunks.pop_front();
        state_->buffered -= chunk.size();
        if (state_->paused && state_->buffered < kPauseAfterBytes / 2) {
          state_->paused = false;
          state_->engine->resume(state_);
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (state_->done) {
        if (state_->result != CURLE_OK) co_return std::unexpected(state_->failure());
        co_return std::optional<std::string>();
      }
    }
    auto wait = state_->signal.async_receive(asio::use_awaitable);
    co_await std::move(wait);
  }
}

}  // namespace corvane::http_client::detail
