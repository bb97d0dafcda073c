// Documents read by `corvane server` through its document readers, each PDF in a fresh process
// of the executable: valid PDFs all read when 64 come at once, whatever the node's body limit
// (the reader's memory bound is 8 times it, counted from the reader's own start, not from what
// the server holds), a stopped server leaves no reader behind, and runs that time out end their
// readers, so that the readers at work never outnumber the pool. The probes of two shared
// structures (docs/architecture.md, "Shared structures"): one client's PDFs that keep their
// readers busy never make another client's small PDF wait, and one client's decompress bombs
// hold only its share of the decoded bytes in flight. A client is its network: 64 addresses of
// one IPv6 /64 hold one client's share of the readers.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/cpu_pool.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"
#include "transform_formats/compression.hpp"
#include "support/child_processes.hpp"
#include "support/loopback_connect.hpp"
#include "process_support.hpp"
#include "support/client_cases.hpp"
#include "support/own_network.hpp"
#include "transform_formats/document_files.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's red zones and its quarantine of freed blocks keep more memory resident.
constexpr long kBombsKb = 500 * 1024;
#else
constexpr long kBombsKb = 250 * 1024;
#endif

constexpr const char* kConfig = R"(name: documents
interfaces:
  pdf:
    method: POST
    route: /pdf
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_pdf:
              value: file
              key: text
          - extract_with_jq: .text
  hurried_pdf:
    method: POST
    route: /hurried-pdf
    actions:
      - name: Read
        hide_metrics: true
        timeout: 1000
        input: a|body|
        post_transforms:
          - parse_pdf:
              value: file
              key: text
  sheet:
    method: POST
    route: /sheet
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_xlsx:
              value: file
              key: rows
              limit: 1
  hurried_sheet:
    method: POST
    route: /hurried-sheet
    actions:
      - name: Read
        hide_metrics: true
        timeout: 1000
        input: a|body|
        post_transforms:
          - parse_xlsx:
              value: file
              key: rows
  early_pdf:
    method: POST
    route: /early-pdf
    respond: early
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_pdf:
              value: file
              key: text
  ws_pdf:
    ws: "on"
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_pdf:
              value: file
              key: text
  unpack:
    method: POST
    route: /unpack
    actions:
      - name: Unpack
        hide_metrics: true
        input: a|body|
        post_transforms:
          - decompress:
              value: packed
              key: text
)";

struct ReaderServer {
  // On `address`: "::" takes IPv6 clients, of a network namespace of the test's own, and IPv4 ones.
  explicit ReaderServer(std::vector<std::pair<std::string, std::string>> env = {},
                        const std::string& address = "127.0.0.1") {
    const auto configs = dir.path() / "configs";
    fs::create_directory(configs);
    std::ofstream(configs / "documents.yaml") << kConfig;
    port = free_server_port();
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 address, "--port", std::to_string(port), "--metrics-address",
                                 "off"},
        dir.path(), env);
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

std::string posted(const std::string& pdf) {
  return R"({"file":")" + base64::encode(pdf) + "\"}";
}

// Bombs as posted: a PDF that keeps its reader busy for a minute or more, and a workbook of a
// gigabyte of cells stating a thousand bytes, read until its bounds.
std::pair<std::string, std::string> bombs() {
  Deflated cells = sheet_of_cells(1024);
  cells.size = 1000;
  return {posted(make_pdf_busy(1024)), posted(xlsx_of_sheet(std::move(cells)))};
}

// A POST sent from the loopback address `from` (another address is another client), its answer
// not read: the connection, or -1.
int send_post(int port, const char* from, const std::string& body, const std::string& target) {
  const int fd = connect_loopback(port, from);
  if (fd < 0) return fd;
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

// A text message as a client sends it: one frame, masked.
std::string masked_text_frame(const std::string& payload) {
  std::string frame(1, '\x81');
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// One POST from the loopback address `from`, its answer read to the close.
HttpAnswer post_from(int port, const char* from, const std::string& body,
                     const std::string& target = "/pdf") {
  HttpAnswer answer;
  const int fd = send_post(port, from, body, target);
  if (fd < 0) return answer;
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  answer.body = raw.substr(split + 4);
  return answer;
}

// The reader processes the server has started and not yet reaped.
std::set<pid_t> readers_of(pid_t server) { return children_of(server, "--isolated-work"); }

// The server's reader processes once there is one, or none after 30 s.
std::set<pid_t> first_readers_of(pid_t server) {
  std::set<pid_t> held;
  for (int i = 0; i < 600 && held.empty(); ++i) {
    held = readers_of(server);
    if (held.empty()) std::this_thread::sleep_for(50ms);
  }
  return held;
}

// Whether every one of `pids` is gone (or is no reader any more), waiting up to 30 s.
::testing::AssertionResult all_gone(const std::set<pid_t>& pids) {
  for (int i = 0; i < 300; ++i) {
    std::size_t left = 0;
    for (const pid_t pid : pids) {
      const fs::path proc = fs::path("/proc") / std::to_string(pid);
      if (fs::exists(proc) &&
          read_whole(proc / "cmdline").find("--isolated-work") != std::string::npos) {
        ++left;
      }
    }
    if (left == 0) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << "a reader outlived the server";
}

::testing::AssertionResult stops(Process& server) {
  server.signal(SIGINT);
  server.wait(std::chrono::seconds(60));
  if (server.running()) return ::testing::AssertionFailure() << "the server did not stop";
  return ::testing::AssertionSuccess();
}

TEST(DocumentReaders, ValidPdfsAllReadAtOnceUnderEveryBodyLimit) {
  for (const std::uint64_t limit : {1ull << 20, 4ull << 20, 16ull << 20}) {
    SCOPED_TRACE("body limit " + std::to_string(limit));
    ReaderServer served({{"CORVANE__MAX_BODY_SIZE_BYTES", std::to_string(limit)}});
    ASSERT_TRUE(wait_until_live(*served.server, served.port));
    const pid_t pid = served.server->pid();
    constexpr int kAtOnce = 64;
    std::vector<std::thread> clients;
    std::vector<HttpAnswer> answers(kAtOnce);
    std::atomic<bool> done{false};
    std::set<pid_t> seen;
    std::thread watcher([&] {
      while (!done) {
        for (const pid_t reader : readers_of(pid)) seen.insert(reader);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = http_request(served.port, "POST", "/pdf",
                                  posted(make_pdf({"Reader " + std::to_string(i)})));
      });
    }
    for (auto& client : clients) client.join();
    done = true;
    watcher.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    int read = 0;
    for (int i = 0; i < kAtOnce; ++i) {
      const bool ok = answers[i].status == 200 &&
                      answers[i].body.find("Reader " + std::to_string(i)) != std::string::npos;
      EXPECT_TRUE(ok) << i << ": " << answers[i].status << " " << answers[i].body.substr(0, 300);
      read += ok ? 1 : 0;
    }
    EXPECT_EQ(read, kAtOnce);
    std::cout << read << " of " << kAtOnce << " read at once in " << took.count()
              << " ms under a body limit of " << limit << " bytes; " << seen.size()
              << " readers seen\n";
    ASSERT_TRUE(stops(*served.server));
    EXPECT_TRUE(all_gone(seen));
  }
}

// Bombs whose runs end at their 1 s time-out (long enough for a reader to start on a loaded
// machine under the sanitizers), from one client and from four (the fourth
// sending workbooks, whose readers work in the server's own process and hold their places too):
// each time-out ends its reader, so the reader processes, counted from /proc every 100 ms while
// the bombs come, never pass the pool, which one client alone may take whole, and none is left
// once the runs have ended, although each PDF would keep its reader busy for a minute or more.
TEST(DocumentReaders, RunsThatTimeOutEndTheirReaders) {
  const std::size_t pool = core::document_reader_permits(std::thread::hardware_concurrency());
  ReaderServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const auto [pdf_bomb, sheet_bomb] = bombs();
  struct Case {
    const char* name;
    std::vector<const char*> pdf_clients;
    const char* sheet_client;
  };
  const Case cases[] = {
      {"one client", {"127.0.0.1"}, nullptr},
      {"four clients", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "127.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kSendersPerClient = 8;
    constexpr int kBombsPerSender = 3;
    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::set<pid_t> seen;
    std::thread watcher([&] {
      while (!done) {
        const auto readers = readers_of(pid);
        most = std::max(most, readers.size());
        seen.insert(readers.begin(), readers.end());
        std::this_thread::sleep_for(100ms);
      }
    });
    std::vector<std::thread> senders;
    std::atomic<int> bounded{0};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::string other;
    // A PDF's run ends at its time-out; a workbook's may be refused at its bound before that.
    const auto send = [&](const char* from, const std::string& bomb, const char* target,
                          const char* refusal) {
      for (int i = 0; i < kBombsPerSender; ++i) {
        const HttpAnswer answer = post_from(served.port, from, bomb, target);
        ++answered;
        if (answer.body.find("action timeout after 1000ms") != std::string::npos ||
            answer.body.find(refusal) != std::string::npos) {
          ++bounded;
        } else {
          std::lock_guard lock(mutex);
          other = std::to_string(answer.status) + " " + answer.body.substr(0, 300);
        }
      }
    };
    for (const char* from : c.pdf_clients) {
      for (int i = 0; i < kSendersPerClient; ++i) {
        senders.emplace_back([&, from] { send(from, pdf_bomb, "/hurried-pdf", "action timeout"); });
      }
    }
    if (c.sheet_client != nullptr) {
      for (int i = 0; i < kSendersPerClient; ++i) {
        senders.emplace_back([&] {
          send(c.sheet_client, sheet_bomb, "/hurried-sheet",
               "the cells and strings read take more than");
        });
      }
    }
    for (auto& sender : senders) sender.join();
    const auto ended = std::chrono::steady_clock::now();
    std::size_t left = readers_of(pid).size();
    for (int i = 0; i < 300 && left > 0; ++i) {
      std::this_thread::sleep_for(100ms);
      left = readers_of(pid).size();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ended);
    done = true;
    watcher.join();
    std::cout << c.name << ": " << answered << " bombs answered, " << bounded
              << " at their time-out or bound; " << seen.size() << " reader processes in all, at most "
              << most << " at once (pool " << pool << "); " << left
              << " left " << took.count() << " ms after the last answer\n";
    EXPECT_EQ(bounded, answered) << other;
    EXPECT_GT(most, 0u) << "no reader started for the bombs";
    EXPECT_LE(most, pool);
    EXPECT_EQ(left, 0u);
  }
  ASSERT_TRUE(stops(*served.server));
}

// The readers of runs whose callers are `callers` (connections), once `reading` of them have
// started: the callers close their connections a second later, and the reader processes are
// counted from /proc every 0.5 s until none is left. How many counts that took (over 120: some
// were left).
int counts_until_readers_end(pid_t server, std::vector<int> callers, std::size_t reading) {
  std::size_t started = first_readers_of(server).size();
  for (int i = 0; i < 600 && started < reading; ++i) {
    std::this_thread::sleep_for(50ms);
    started = readers_of(server).size();
  }
  EXPECT_EQ(started, reading) << "the readers did not start for the busy PDFs";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(readers_of(server).size(), reading) << "a busy PDF ended on its own";
  const auto left = std::chrono::steady_clock::now();
  for (const int fd : callers) ::close(fd);
  std::size_t counted = readers_of(server).size();
  int counts = 0;
  for (; counted > 0 && counts <= 120; ++counts) {
    std::this_thread::sleep_for(500ms);
    counted = readers_of(server).size();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - left);
  std::cout << reading << " readers of callers that left: " << counted << " left after " << counts
            << " counts every 0.5 s, " << took.count() << " ms after the callers left\n";
  EXPECT_EQ(counted, 0u);
  return counts;
}

// Callers that leave while their PDFs are read: four PDFs that keep a reader busy for a minute or
// more, from four clients that close their connections once the readers have started, and a
// WebSocket client that closes its connection while its frame's PDF is read. Their runs end as a
// time-out ends them: the reader processes, counted from /proc every 0.5 s, are gone at the first
// count or the next (a run whose caller stayed would read on for a minute). A detached run
// (`respond: early`), whose caller leaves with its 202, is no run of its caller's and keeps its
// reader.
TEST(DocumentReaders, RunsWhoseCallersLeaveEndTheirReaders) {
  const std::size_t pool = core::document_reader_permits(std::thread::hardware_concurrency());
  ReaderServer served({{"CORVANE__WS_MAX_FRAME_BYTES", std::to_string(4u << 20)}});
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const std::string bomb = posted(make_pdf_busy(1024));
  std::vector<int> callers;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    callers.push_back(send_post(served.port, from, bomb, "/pdf"));
    ASSERT_GE(callers.back(), 0) << from;
  }
  const std::size_t reading = std::min<std::size_t>(pool, callers.size());
  // Room for a loaded machine: the readers would read on for a minute or more.
  EXPECT_LE(counts_until_readers_end(pid, callers, reading), 20) << "HTTP callers";

  const int ws = connect_loopback(served.port, "127.0.0.6");
  ASSERT_GE(ws, 0);
  const std::string upgrade =
      "GET /ws/00000000-0000-0000-0000-000000000000/production/ws_pdf HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(ws, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(upgrade.size()));
  std::string head;
  for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(ws, &c, 1, 0) == 1;) head += c;
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  const std::string frame = masked_text_frame(bomb);
  for (std::size_t sent = 0; sent < frame.size();) {
    const auto n = ::send(ws, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LE(counts_until_readers_end(pid, {ws}, 1), 20) << "a WebSocket caller";

  const HttpAnswer early = post_from(served.port, "127.0.0.5", bomb, "/early-pdf");
  EXPECT_EQ(early.status, 202) << early.body.substr(0, 300);
  std::set<pid_t> detached = first_readers_of(pid);
  ASSERT_EQ(detached.size(), 1u) << "the detached run's reader did not start";
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(readers_of(pid), detached) << "count " << i + 1 << " after its caller left";
  }
  ASSERT_TRUE(stops(*served.server));
  EXPECT_TRUE(all_gone(detached));
}

// A kept-alive connection's later runs are watched as its first one is: its first PDF is read
// and answered, a second sent on the same connection keeps its reader busy, and the client's
// leaving ends that reader as it ends a first run's.
TEST(DocumentReaders, TheLaterRunsOfAKeptConnectionEndWhenItsCallerLeaves) {
  ReaderServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const int fd = connect_loopback(served.port, "127.0.0.7");
  ASSERT_GE(fd, 0);
  const auto send_kept = [fd](const std::string& body) {
    const std::string request =
        "POST /pdf HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (int first = 0; first < 2; ++first) {
    ASSERT_TRUE(send_kept(posted(make_pdf({"Kept " + std::to_string(first)}))));
    // The answer whole, by its length, the connection kept.
    std::string raw;
    char buffer[4096];
    std::size_t whole = std::string::npos;
    while (whole == std::string::npos || raw.size() < whole) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "the connection ended before its answer: " << raw.substr(0, 300);
      raw.append(buffer, static_cast<std::size_t>(n));
      const auto split = raw.find("\r\n\r\n");
      const auto length = raw.find("Content-Length: ");
      if (split != std::string::npos && length != std::string::npos && length < split) {
        whole = split + 4 + std::stoul(raw.substr(length + 16));
      }
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, 300);
    EXPECT_NE(raw.find("Kept " + std::to_string(first)), std::string::npos) << raw.substr(0, 300);
  }
  ASSERT_TRUE(send_kept(posted(make_pdf_busy(1024))));
  EXPECT_LE(counts_until_readers_end(served.server->pid(), {fd}, 1), 20);
  ASSERT_TRUE(stops(*served.server));
}

// On a managed node the readers are shared per organization first. A's configuration believes
// every name its callers put in X-Forwarded-For (its own `trusted_proxies` take loopback), and A
// sends PDFs that keep a reader busy for a minute or more under two names more than the node has
// readers, one PDF each, until every reader is A's; B's small PDF then takes one of A's readers
// at once and is read while A's still are. (Counted per client alone, none of A's clients would
// hold two readers more than B's, and B's PDF would wait a minute for one of them to end.)
TEST(DocumentReaders, AnOrganizationsClientsHoldOneOrganizationsReaders) {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object read{{"name", "Read"},
                        {"hide_metrics", true},
                        {"input", "a|body|"},
                        {"post_transforms",
                         bj::array{{{"parse_pdf", {{"value", "file"}, {"key", "text"}}}}}}};
  const bj::object believing{{"source", "client"}, {"trusted_proxies", bj::array{"127.0.0.0/8"}}};
  n.deploy(configuration("documents", {{"pdf", testing::posted("pdf", {read}, {{"network", believing}})}}),
           n.a.uuid);
  n.deploy(configuration("documents", {{"pdf", testing::posted("pdf", {read})}}), n.b.uuid);
  if (!n.start()) return;
  const pid_t pid = n.node->pid();
  const std::size_t pool = core::document_reader_permits(std::thread::hardware_concurrency());
  const std::string bomb = posted(make_pdf_busy(1024));
  std::atomic<int> bombs_answered{0};
  std::vector<std::thread> bombs;
  for (std::size_t i = 0; i < pool + 2; ++i) {
    bombs.emplace_back([&, i] {
      call("POST", "/" + n.a.uuid + "/production/pdf",
           {{"X-Forwarded-For", "10.8.0." + std::to_string(i + 1)}}, bomb, "127.0.0.2");
      ++bombs_answered;
    });
  }
  std::size_t busy = first_readers_of(pid).size();
  for (int i = 0; i < 600 && busy < pool; ++i) {
    std::this_thread::sleep_for(50ms);
    busy = readers_of(pid).size();
  }
  ASSERT_EQ(busy, pool) << "A's PDFs did not take every reader";

  const auto started = std::chrono::steady_clock::now();
  const Reply small = call("POST", "/" + n.b.uuid + "/production/pdf", {},
                           posted(make_pdf({"Small one"})), "127.0.0.3");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const int answered_by_then = bombs_answered;
  const std::size_t still_busy = readers_of(pid).size();
  std::cout << "B's small PDF was read in " << took.count() << " ms, with " << pool
            << " readers A's before it and " << still_busy << " after it\n";
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("Small one"), std::string::npos) << small.body.substr(0, 300);
  EXPECT_EQ(answered_by_then, 0) << "A's PDFs were no longer read";
  EXPECT_GT(still_busy, 0u);
  n.node->signal(SIGTERM);
  for (auto& thread : bombs) thread.join();
}

// A client is counted by its network: 64 addresses of one IPv6 /64 (in a network namespace of
// the test's own) each post a PDF that keeps its reader busy for seconds. As one client they may
// hold every reader while no other client asks, and a small PDF of a client of another /64 then
// takes one from them at once (64 clients holding one reader each would give none away), so it
// is read while theirs still wait. The server then stops with their readers at work.
TEST(ClientNetworks, OneIpv6NetworkHoldsOneShareOfTheDocumentReaders) {
  const auto addresses = one_ipv6_network(64);
  CORVANE_ENTER_OWN_NETWORK(network, on_loopback(addresses));
  ReaderServer served({}, "::");
  ASSERT_TRUE(wait_until_live(*served.server, served.port)) << served.server->err();
  const pid_t pid = served.server->pid();
  const std::size_t pool = core::document_reader_permits(std::thread::hardware_concurrency());
  const std::string busy = posted(make_pdf_busy(256));
  std::atomic<int> answered{0};
  std::vector<std::thread> posts;
  for (const auto& from : addresses) {
    posts.emplace_back([&, from] {
      post_from(served.port, from.c_str(), busy);
      ++answered;
    });
  }
  std::set<pid_t> held = first_readers_of(pid);
  ASSERT_FALSE(held.empty()) << "no reader started for the busy PDFs";
  std::size_t most = held.size();
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const auto now = readers_of(pid);
    most = std::max(most, now.size());
    held.insert(now.begin(), now.end());
  }
  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer small = post_from(served.port, kOtherIpv6Network, posted(make_pdf({"Small one"})));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const int answered_by_then = answered;
  std::cout << "the /64's busy PDFs held at most " << most << " readers at once, of a pool of "
            << pool << "; the other /64's small PDF was read in " << took.count() << " ms, with "
            << answered_by_then << " of the /64's 64 answered\n";
  EXPECT_LE(most, pool);
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("Small one"), std::string::npos) << small.body.substr(0, 300);
  // Counted as 64 clients of one reader each, the small PDF would wait behind the /64's waiting
  // PDFs for readers to come free.
  EXPECT_LT(answered_by_then, static_cast<int>(pool));
  for (const pid_t reader : readers_of(pid)) held.insert(reader);
  ASSERT_TRUE(stops(*served.server));
  EXPECT_TRUE(all_gone(held));
  for (auto& thread : posts) thread.join();
}

// Two clients send bombs without end, each with more senders than the readers (PDFs that keep a
// reader busy for a minute or more, and workbooks read to their bounds), until every reader is
// theirs; a third client's small PDF then takes a reader from the client holding the most, so it
// is read while the bombs still hold the others. (With two readers each of two clients would hold
// its only one, which no other client takes: one client bombs there.)
TEST(DocumentReaders, AThirdClientIsReadWhileTwoOthersSendBombs) {
  const std::size_t pool = core::document_reader_permits(std::thread::hardware_concurrency());
  const std::vector<const char*> bombers =
      pool >= 3 ? std::vector<const char*>{"127.0.0.1", "127.0.0.2"}
                : std::vector<const char*>{"127.0.0.1"};
  ReaderServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const auto [pdf_bomb, sheet_bomb] = bombs();
  std::atomic<bool> done{false};
  std::atomic<int> bombs_answered{0};
  std::vector<std::thread> senders;
  for (const char* from : bombers) {
    for (std::size_t i = 0; i < pool + 2; ++i) {
      const bool pdf = i % 4 != 3;
      senders.emplace_back([&, from, pdf] {
        while (!done) {
          const HttpAnswer answer = post_from(served.port, from, pdf ? pdf_bomb : sheet_bomb,
                                              pdf ? "/pdf" : "/sheet");
          if (answer.status == 0) break;  // the server has stopped
          ++bombs_answered;
        }
      });
    }
  }
  std::set<pid_t> readers;
  for (int i = 0; i < 600 && readers.size() < pool / 2; ++i) {
    std::this_thread::sleep_for(50ms);
    readers = readers_of(pid);
  }
  ASSERT_GE(readers.size(), pool / 2) << "the bombs did not take the readers";
  std::this_thread::sleep_for(1s);
  const std::size_t busy = readers_of(pid).size();

  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer small = post_from(served.port, "127.0.0.3", posted(make_pdf({"Small one"})));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::size_t still_busy = readers_of(pid).size();
  std::cout << "the third client's small PDF was read in " << took.count()
            << " ms (target 2000 ms), with " << busy << " bomb readers at work before it and "
            << still_busy << " after it (pool " << pool << "), " << bombs_answered
            << " bombs answered meanwhile\n";
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("Small one"), std::string::npos) << small.body.substr(0, 300);
  EXPECT_LT(took, 10s);
  EXPECT_GT(still_busy, 0u) << "the bombs were no longer read";

  done = true;
  ASSERT_TRUE(stops(*served.server));
  for (auto& sender : senders) sender.join();
}

// Every reader kind ends at its bounds with the bound's refusal, and the node reads the next
// document of that kind: a sheet of 2 GiB of cells read in the server's own process, and a PDF
// that keeps its reader busy for a minute, under a time bound of one second; and an XLS workbook
// whose sheet states 65,536 rows of 256 cells, for which the library would allocate more than its
// reader's process may take.
TEST(DocumentReaders, EveryReaderKindEndsAtItsBoundsWithTheirRefusal) {
  const std::string time_bound =
      "reading it took longer than 1 second (CORVANE__DOCUMENT_READER_SECONDS)";
  const std::string xls = read_whole(source_dir() / "tests/transform_formats/data/people.xls");
  ASSERT_FALSE(xls.empty());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    const char* target;
    std::string document;
    std::string refusal;
    std::string valid;  // of the same kind, read afterwards
    const char* read;   // in what the valid one gives
  };
  const Case cases[] = {
      {"an XLSX past its time bound",
       {{"CORVANE__DOCUMENT_READER_SECONDS", "1"}, {"CORVANE__MAX_BODY_SIZE_BYTES", "1073741824"}},
       "/sheet",
       xlsx_of_sheet(sheet_of_cells(2048)),
       "sheet 'S' could not be read: " + time_bound,
       make_xlsx(),
       R"("name":"ann")"},
      {"a PDF past its time bound",
       {{"CORVANE__DOCUMENT_READER_SECONDS", "1"}},
       "/pdf",
       make_pdf_busy(1024),
       "the PDF could not be read: " + time_bound,
       make_pdf({"Read after"}),
       "Read after"},
      {"an XLS past its reader's memory",
       {},
       "/sheet",
       xls_stating_cells(xls, 65536, 256),
       "not a readable workbook: reading it needs more than 134217728 bytes (8 times the node's "
       "input bound, CORVANE__MAX_BODY_SIZE_BYTES)",
       xls,
       R"("name":"ann")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderServer served(c.env);
    ASSERT_TRUE(wait_until_live(*served.server, served.port));
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer refused = post_from(served.port, "127.0.0.1", posted(c.document), c.target);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << c.what << ": answered " << refused.status << " after " << took.count()
              << " ms\n";
    EXPECT_NE(refused.body.find(c.refusal), std::string::npos) << refused.body.substr(0, 400);
    // The valid one is read under the same bound, which a loaded machine may pass too: only a
    // second refusal after that says the node no longer reads.
    HttpAnswer valid = post_from(served.port, "127.0.0.1", posted(c.valid), c.target);
    for (int again = 0; again < 2 && valid.body.find(time_bound) != std::string::npos; ++again) {
      valid = post_from(served.port, "127.0.0.1", posted(c.valid), c.target);
    }
    EXPECT_EQ(valid.status, 200) << valid.body.substr(0, 300);
    EXPECT_NE(valid.body.find(c.read), std::string::npos) << valid.body.substr(0, 300);
    ASSERT_TRUE(stops(*served.server));
  }
}

}  // namespace

// Client A (127.0.0.1) posts 16 PDFs whose pages keep a reader busy for seconds each; once they
// hold readers, client B (127.0.0.2) posts a small one, answered while A's are still held. Then
// the server stops with A's readers at work, and none of them outlives it.
CORVANE_OWNER_SHARE_PROBE(document_readers, "Document readers") {
  ReaderServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const std::string bomb = posted(make_pdf_busy(256));
  constexpr int kBombs = 16;
  std::atomic<int> bombs_answered{0};
  std::vector<std::thread> bombs;
  for (int i = 0; i < kBombs; ++i) {
    bombs.emplace_back([&] {
      post_from(served.port, "127.0.0.1", bomb);
      ++bombs_answered;
    });
  }
  std::set<pid_t> held = first_readers_of(pid);
  ASSERT_FALSE(held.empty()) << "no reader started for the busy PDFs";
  std::this_thread::sleep_for(500ms);
  held = readers_of(pid);

  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer small = post_from(served.port, "127.0.0.2", posted(make_pdf({"Small one"})));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const int answered_by_then = bombs_answered;
  std::cout << "the other client's small PDF was read in " << took.count() << " ms, with "
            << held.size() << " readers busy for the first client and " << answered_by_then
            << " of its " << kBombs << " PDFs answered\n";
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("Small one"), std::string::npos) << small.body.substr(0, 300);
  EXPECT_LT(answered_by_then, kBombs);

  for (const pid_t reader : readers_of(pid)) held.insert(reader);
  ASSERT_TRUE(stops(*served.server));
  EXPECT_TRUE(all_gone(held));
  for (auto& thread : bombs) thread.join();
}

// Client A (127.0.0.1) posts twelve `decompress` bombs at once, each inflating to its 32 MiB
// bound; client B (127.0.0.2) decompresses a small text meanwhile and gets it. A's bombs hold at
// most A's share of the decoded bytes in flight together, so the server's peak memory grows by
// far less than twelve outputs (about 0.4 GB without the share).
CORVANE_OWNER_SHARE_PROBE(decoded_bytes_in_flight, "Decoded bytes in flight") {
  ReaderServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const auto bomb_bytes = transform_formats::compress_bytes(std::string(256u << 20, 'b'), "gzip", 9);
  ASSERT_TRUE(bomb_bytes);
  const std::string bomb = R"({"packed":")" + base64::encode(*bomb_bytes) + "\"}";
  const auto small_bytes = transform_formats::compress_bytes("small and whole", "gzip", 9);
  ASSERT_TRUE(small_bytes);
  const long before_kb = status_kb(pid, "VmRSS");
  std::vector<std::thread> bombs;
  std::atomic<int> refused_in_flight{0};
  for (int i = 0; i < 12; ++i) {
    bombs.emplace_back([&] {
      const auto answer = post_from(served.port, "127.0.0.1", bomb, "/unpack");
      if (answer.body.find("decoding refused") != std::string::npos) ++refused_in_flight;
    });
  }
  const auto small = post_from(served.port, "127.0.0.2",
                               R"({"packed":")" + base64::encode(*small_bytes) + "\"}", "/unpack");
  for (auto& thread : bombs) thread.join();
  const long peak_kb = status_kb(pid, "VmHWM");
  std::cout << "twelve decompress bombs: resident " << before_kb << " kB before, peak " << peak_kb
            << " kB; " << refused_in_flight << " refused at the client's share\n";
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("small and whole"), std::string::npos) << small.body.substr(0, 300);
  EXPECT_LT(peak_kb - before_kb, kBombsKb);
}

}  // namespace corvane::testing
