// What one request of each road of scripts/load/http_server.yaml costs the server, in counts that
// do not move with the machine's load: heap allocations (every malloc and operator new of the
// process, counted by the replacements below, which hand on to mimalloc) and, in a build
// configured with -DCORVANE_COUNT_SHARED=ON, the atomic reference-count operations of shared
// handles (bench/shared_counts/ext/atomicity.h). The real `corvane server` runs in this process;
// one kept-alive connection sends the requests one after the other, as wrk's connections do, and
// the client and the relay's upstream (a fixed answer) are forked children, so neither their
// allocations nor their instructions count. Run under `valgrind --tool=callgrind`,
// each road's measured requests are dumped on their own (scripts/load/request_costs.sh reads
// them).
//   request_costs [--requests N] [--warmup N] [--lanes N] [--config http_server.yaml]

#include <arpa/inet.h>
#include <mimalloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/entry.hpp"

// Allocation counts: relaxed atomics, read between the measured requests.
namespace {
// Constant-initialized, so counting already works for allocations made before any constructor of
// the process has run.
std::atomic<std::uint64_t> g_allocations{0};
// Adds up the sizes asked for, not what mimalloc reserves, and frees are never subtracted.
std::atomic<std::uint64_t> g_allocated_bytes{0};

// Runs inside malloc itself, so it must never allocate. Relaxed order is enough because only the
// totals matter, not their order against other memory.
inline void note_allocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
}
}  // namespace

// The C allocator of every library of the process (the executable's definitions come first).
extern "C" {
// The functions of this block belong together: whatever hands out memory must take it from
// mimalloc, because free() passes its pointer to mi_free.
void* malloc(std::size_t size) {
  note_allocation(size);
  return mi_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  // The product serves only the tally and may wrap around; mi_calloc makes its own overflow check
  // before allocating.
  note_allocation(count * size);
  return mi_calloc(count, size);
}
// Counts as one allocation of the full new size, even when the block grows in place: going from
// 100 to 200 bytes adds 200.
void* realloc(void* p, std::size_t size) {
  note_allocation(size);
  return mi_realloc(p, size);
}
void* reallocarray(void* p, std::size_t count, std::size_t size) {
  note_allocation(count * size);
  return mi_reallocarray(p, count, size);
}
void free(void* p) { mi_free(p); }
// Reports failure through its return value and leaves the block in *out, unlike its neighbours, so
// mimalloc's result is passed on unchanged.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation(size);
  return mi_posix_memalign(out, alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation(size);
  return mi_aligned_alloc(alignment, size);
}
// The older aligned forms are replaced as well, so that a library using them does not bring blocks
// of another allocator to free().
void* memalign(std::size_t alignment, std::size_t size) {
  note_allocation(size);
  return mi_memalign(alignment, size);
}
void* valloc(std::size_t size) {
  note_allocation(size);
  return mi_valloc(size);
}
void* pvalloc(std::size_t size) {
  note_allocation(size);
  return mi_pvalloc(size);
}
}

// The C++ allocator.
void* operator new(std::size_t size) {
  // Calls mi_new and not malloc, so the allocation is counted once. mi_new also keeps the contract
  // of operator new: it throws when memory runs out instead of returning null.
  note_allocation(size);
  return mi_new(size);
}
void* operator new[](std::size_t size) {
  note_allocation(size);
  return mi_new(size);
}
// The nothrow forms must return null on failure, hence the separate mimalloc function.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return mi_new_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return mi_new_nothrow(size);
}
// Used for types whose alignment exceeds the default of operator new; the alignment arrives as a
// scoped enum and needs the cast.
void* operator new(std::size_t size, std::align_val_t alignment) {
  note_allocation(size);
  return mi_new_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  note_allocation(size);
  return mi_new_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  note_allocation(size);
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(alignment));
}
// All forms of delete end in mi_free, which finds the block's size and alignment from the pointer,
// so the extra arguments go unused.
void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }

namespace {

// The counter exists only in a counting build. In other builds this returns 0, so the differences
// taken in main print as 0.0.
std::uint64_t shared_count_ops() {
#if CORVANE_COUNT_SHARED
  return __atomic_load_n(&__gnu_cxx::__corvane_shared_count_ops, __ATOMIC_RELAXED);
#else
  return 0;
#endif
}

// Leaves through _Exit, so no exit handlers or static destructors run while server threads may
// still be at work. The text of errno is added whatever the cause, so it helps mainly after a
// failed system call.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_costs: %s (%s)\n", what, std::strerror(errno));
  std::_Exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) fail("cannot read the configuration");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The port in the zeroed address is 0, which makes the kernel choose a free one; getsockname then
// tells which, and it goes out through the reference. The caller owns the returned descriptor.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd, 128) != 0) fail("listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Lets the kernel pick a port and closes the listener again. Nothing reserves the number
// afterwards; it is just one that was free a moment ago.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

// The relay's upstream, in a child process: every request (a head without a body) gets one fixed
// answer on its kept-alive connection.
[[noreturn]] void serve_upstream(int listener) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The Content-Length must match the body, which is 37 bytes long; change both together. The
  // terminating zero is left out when the answer is written.
  static const char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n"
      R"({"message":"hello","id":42,"ok":true})";
  // The listener sits at fds[0], so connection i uses fds[i + 1] but pending[i] and held[i]. The
  // three must stay in step.
  constexpr int kMax = 64;
  pollfd fds[kMax + 1];
  // Static because 64 buffers of 8192 bytes make 512 KiB, a lot for a stack.
  static char pending[kMax][8192];
  std::size_t held[kMax] = {};
  int count = 0;
  fds[0] = {listener, POLLIN, 0};
  for (;;) {
    if (::poll(fds, static_cast<nfds_t>(count + 1), -1) < 0) continue;
    // At the limit no connection is accepted; new ones wait in the listener's backlog until a slot
    // is free.
    if ((fds[0].revents & POLLIN) && count < kMax) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The zero in revents makes the loop below pass over the new connection until the next
        // poll has looked at it.
        fds[count + 1] = {fd, POLLIN, 0};
        held[count] = 0;
        ++count;
      }
    }
    for (int i = 0; i < count; ++i) {
      // Hang-ups and errors go on to the read as well, whose result then leads to the closing
      // branch.
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Appends to what is left of an unfinished head. A head that fills the whole buffer leaves
      // no room, so the read returns 0 and the connection is closed.
      ssize_t n = ::read(fds[i + 1].fd, pending[i] + held[i], sizeof pending[i] - held[i]);
      if (n <= 0) {
        ::close(fds[i + 1].fd);
        // The last connection moves into the freed slot, with its unread bytes: closing 0 of 3
        // moves connection 2 to slot 0. Stepping i back makes the loop visit the moved one in this
        // pass.
        fds[i + 1] = fds[count];
        std::memcpy(pending[i], pending[count - 1], held[count - 1]);
        held[i] = held[count - 1];
        --count;
        --i;
        continue;
      }
      held[i] += static_cast<std::size_t>(n);
      // One read may bring several requests or part of one, so each complete head gets an answer
      // and the remainder stays for the next read.
      for (;;) {
        void* end = ::memmem(pending[i], held[i], "\r\n\r\n", 4);
        if (end == nullptr) break;
        std::size_t used = static_cast<std::size_t>(static_cast<char*>(end) - pending[i]) + 4;
        (void)!::write(fds[i + 1].fd, kAnswer, sizeof kAnswer - 1);
        // The ranges may overlap, so this has to be memmove and not memcpy.
        std::memmove(pending[i], pending[i] + used, held[i] - used);
        held[i] -= used;
      }
    }
  }
}

// One kept-alive client connection that reads whole answers into a fixed buffer.
class Client {
 public:
  // Does not throw: a failed connect leaves fd_ at -1 and connected() false, which the start-up
  // probe in main relies on to try again.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends the request and reads its answer; the status, or 0 when the connection failed.
  int exchange(const std::string& request) {
    // A partial write counts as a failed connection; the requests are small enough to go out in
    // one call.
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    std::size_t have = 0;
    // Zero means that the blank line has not been seen yet, so the length is looked up once, when
    // the head is complete.
    std::size_t head = 0;
    std::size_t length = 0;
    for (;;) {
      // An answer larger than the buffer ends with no room left, so the read returns 0 and the
      // exchange reports failure.
      ssize_t n = ::read(fd_, buffer_ + have, sizeof buffer_ - have);
      if (n <= 0) return 0;
      have += static_cast<std::size_t>(n);
      if (head == 0) {
        // Searches from the beginning each time, because the blank line may be split between two
        // reads.
        void* end = ::memmem(buffer_, have, "\r\n\r\n", 4);
        if (end == nullptr) continue;
        head = static_cast<std::size_t>(static_cast<char*>(end) - buffer_) + 4;
        length = content_length(head);
      }
      // With a head of 90 bytes and a length of 37, the answer is whole at 127 bytes.
      if (have >= head + length) break;
    }
    // A view into the buffer, valid only until the next exchange overwrites it.
    body_ = std::string_view(buffer_ + head, length);
    // "HTTP/1.1 " takes 9 characters, so the three status digits begin at offset 9.
    return std::atoi(buffer_ + 9);
  }
  std::string_view body() const { return body_; }

 private:
  // Expects a complete head. The name searched for begins with a line break, so it matches only at
  // the start of a header line, in any letter case. Without the header the length is 0 and the
  // answer ends with its head.
  std::size_t content_length(std::size_t head) const {
    static constexpr std::string_view kName = "\r\ncontent-length:";
    for (std::size_t i = 0; i + kName.size() < head; ++i) {
      if (strncasecmp(buffer_ + i, kName.data(), kName.size()) == 0) {
        return static_cast<std::size_t>(std::strtoul(buffer_ + i + kName.size(), nullptr, 10));
      }
    }
    return 0;
  }

  int fd_ = -1;
  char buffer_[1 << 16];
  std::string_view body_;
};

struct Road {
  const char* name;
  const char* method;
  const char* path;
  bool json_body;
};

// The roads of scripts/load/http_server.sh, the same requests wrk sends.
constexpr Road kRoads[] = {
    {"GET /livez", "GET", "/livez", false},
    {"interface without actions", "GET", "/bench/ping", false},
    {"POST JSON body (no actions)", "POST", "/bench/echo", true},
    {"unknown route (404)", "GET", "/no/such/route", false},
    {"constant interface", "GET", "/bench/constant", false},
    {"realistic interface", "POST", "/bench/order", true},
    {"outbound relay", "GET", "/bench/relay", false},
};

constexpr std::string_view kBody =
    R"({"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"})";

// Sends no Connection header, because HTTP/1.1 keeps the connection open by default. The
// Content-Length is computed from kBody, so that text can be changed freely.
std::string request_text(const Road& road, std::uint16_t port) {
  std::string text = std::string(road.method) + " " + road.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\n";
  if (road.json_body) {
    text += "Content-Length: " + std::to_string(kBody.size()) +
            "\r\nContent-Type: application/json\r\n\r\n";
    text += kBody;
  } else {
    text += "\r\n";
  }
  return text;
}

// The client, in a child process so that neither its allocations nor its instructions count:
// for each command on `commands` (a road's index, warm-up or measured) it sends that road's
// requests on one kept-alive connection and answers with the last status on `answers`.
struct Command {
  // Index into kRoads. The struct crosses the pipe as raw bytes, which works because both ends are
  // the same program after a fork.
  std::uint8_t road;
  bool measured;
};

// Runs until the parent's end of the command pipe closes, when the read returns 0. Each command
// gets exactly one status in reply, which keeps the two processes in step.
[[noreturn]] void serve_client(int commands, int answers, std::uint16_t port, int warmup,
                               int requests) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> texts;
  // The texts are built once, before the first command, so sending involves no formatting.
  for (const Road& road : kRoads) texts.push_back(request_text(road, port));
  // One connection per road, opened by that road's first command. That is the warm-up, which main
  // sends even for a count of 0, so accepting the connection stays out of the measured figures.
  static Client* clients[std::size(kRoads)] = {};
  Command command{};
  while (::read(commands, &command, sizeof command) == sizeof command) {
    Client*& client = clients[command.road];
    if (client == nullptr) client = new Client(port);
    int status = 0;
    const int count = command.measured ? requests : warmup;
    // A failed connect skips the loop, and the status sent back stays 0.
    for (int i = 0; i < count && client->connected(); ++i) {
      status = client->exchange(texts[command.road]);
    }
    if (command.measured && std::getenv("REQUEST_COSTS_SHOW_BODY") != nullptr) {
      std::printf("  %.*s\n", static_cast<int>(client->body().size()), client->body().data());
      std::fflush(stdout);
    }
    (void)!::write(answers, &status, sizeof status);
  }
  // Skips the exit handlers and the stdio buffers that the child inherited from its parent.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  int warmup = 2000;
  std::string lanes = "2";
  std::string config_path = CORVANE_SOURCE_DIR "/scripts/load/http_server.yaml";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    // At least 1, because the figures are divided by this number.
    if (flag == "--requests") requests = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--warmup") warmup = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--lanes") lanes = argv[i + 1];
    else if (flag == "--config") config_path = argv[i + 1];
  }

  // The peers first, before any thread of the server exists.
  std::uint16_t upstream_port = 0;
  // Opened before the fork so that the child inherits the socket and the parent knows its port.
  // Connections can queue on it even before the child first polls.
  int upstream = listen_loopback(upstream_port);
  if (::fork() == 0) serve_upstream(upstream);
  ::close(upstream);
  // Chosen before the client is forked, because the child receives the port by value and has no
  // later way to learn it.
  const std::uint16_t port = free_port();
  const std::uint16_t metrics_port = free_port();
  int to_client[2];
  int from_client[2];
  if (::pipe(to_client) != 0 || ::pipe(from_client) != 0) fail("pipe");
  // Each side closes the ends it does not use. If the child kept its copy of the command pipe's
  // write end, it would never see the end of the input.
  if (::fork() == 0) {
    ::close(to_client[1]);
    ::close(from_client[0]);
    serve_client(to_client[0], from_client[1], port, warmup, requests);
  }
  ::close(to_client[0]);
  ::close(from_client[1]);

  std::string config = read_file(config_path);
  const std::string marker = "@UPSTREAM_PORT@";
  // Searching again from the start terminates because the replacement is only digits and cannot
  // contain the marker.
  for (auto at = config.find(marker); at != std::string::npos; at = config.find(marker)) {
    config.replace(at, marker.size(), std::to_string(upstream_port));
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/request_costs.XXXXXX";
  if (::mkdtemp(directory) == nullptr) fail("mkdtemp");
  const std::string config_file = std::string(directory) + "/http_server.yaml";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the server reads it.
  std::ofstream(config_file) << config;

  ::setenv("CORVANE_WORKER_THREADS", lanes.c_str(), 1);
  // The MQTT system starts with the server: its listeners go where nothing else listens.
  for (const char* name :
       {"CX_MQTT_V4_PORT", "CX_MQTT_V5_PORT", "CX_MQTT_V4_BACKEND_PORT", "CX_MQTT_V5_BACKEND_PORT"}) {
    // A port already set by the user is kept. The environment is changed only here, before the
    // server thread starts, because setenv must not run beside readers in other threads.
    if (std::getenv(name) == nullptr) ::setenv(name, std::to_string(free_port()).c_str(), 1);
  }
  if (std::getenv("CORVANE_LOG_LVL") == nullptr) ::setenv("CORVANE_LOG_LVL", "ERROR", 1);
  std::vector<std::string> args = {"corvane",   "server",
                                   "--address", "127.0.0.1",
                                   "--port",    std::to_string(port),
                                   "--config",  config_file,
                                   "--metrics-address", "127.0.0.1:" + std::to_string(metrics_port)};
  // The thread owns a copy of the arguments, so argv stays valid for as long as the server runs.
  // The lambda is mutable because argv needs pointers to non-const characters.
  std::thread server([args]() mutable {
    std::vector<char*> argv_server;
    for (auto& a : args) argv_server.push_back(a.data());
    // If the server returns, for example after a start-up error, the whole process ends with its
    // status instead of probing on.
    std::exit(corvane::program::run_main(static_cast<int>(argv_server.size()), argv_server.data()));
  });
  server.detach();

  const std::string probe = request_text({"", "GET", "/livez", false}, port);
  bool up = false;
  // Up to 600 attempts with 50 ms between them allow about 30 s. Each attempt makes a new Client,
  // since one that failed to connect does not retry.
  for (int attempt = 0; attempt < 600 && !up; ++attempt) {
    Client client(port);
    up = client.connected() && client.exchange(probe) == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) fail("the server did not come up");
  ::unlink(config_file.c_str());
  ::rmdir(directory);

  // Blocks until the client has received the road's last answer, so the counters read before and
  // after a call enclose that road's requests.
  const auto ask = [&](std::size_t road, bool measured) {
    const Command command{static_cast<std::uint8_t>(road), measured};
    int status = 0;
    if (::write(to_client[1], &command, sizeof command) != sizeof command ||
        ::read(from_client[0], &status, sizeof status) != sizeof status) {
      fail("the client ended");
    }
    return status;
  };
  std::printf("%-30s %8s %14s %12s %16s\n", "road", "status", "allocations", "bytes",
              "shared-count ops");
  std::printf("%-30s %8s %14s %12s %16s\n", "", "", "per request", "per request", "per request");
  // With REQUEST_COSTS_SHOW_BODY set, the client child prints to the same stdout; flushing keeps
  // the headings ahead of its lines.
  std::fflush(stdout);
  for (std::size_t k = 0; k < std::size(kRoads); ++k) {
    // The warm-up opens the road's connection and lets first-use costs happen before the baseline
    // below is read.
    ask(k, false);
    // The counters are never reset, so each road is the difference from its own baseline. They
    // cover the whole process, so background work during the run is averaged in too.
    const auto allocations = g_allocations.load();
    const auto bytes = g_allocated_bytes.load();
    const auto counted = shared_count_ops();
    // Zeroed just before and dumped just after the measured requests, under the road's name.
    // Outside Valgrind these macros do nothing.
    CALLGRIND_ZERO_STATS;
    const int status = ask(k, true);
    CALLGRIND_DUMP_STATS_AT(kRoads[k].name);
    // With 20,000 requests, 240,000 allocations print as 12.0 per request.
    const double n = requests;
    std::printf("%-30s %8d %14.1f %12.0f %16.1f\n", kRoads[k].name, status,
                static_cast<double>(g_allocations.load() - allocations) / n,
                static_cast<double>(g_allocated_bytes.load() - bytes) / n,
                static_cast<double>(shared_count_ops() - counted) / n);
    std::fflush(stdout);
  }
#if !CORVANE_COUNT_SHARED
  std::printf("(shared-count ops need a build configured with -DCORVANE_COUNT_SHARED=ON)\n");
#endif
  std::fflush(stdout);
  // The detached server thread is still running, so static destructors must not run beneath it.
  // _Exit does not flush stdio, hence the flush before it; the kernel kills the children when
  // their parent ends.
  std::_Exit(0);
}
